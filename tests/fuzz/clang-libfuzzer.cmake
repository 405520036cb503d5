# The fuzzing build: Debian 12's clang 16 with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer (packages clang-16 and libclang-rt-16-dev).
#
#   cmake -S . -B build-fuzz -G Ninja -DCMAKE_TOOLCHAIN_FILE=tests/fuzz/clang-libfuzzer.cmake
#
# Every library is built with coverage feedback for the engine; only the
# harnesses link the engine itself (QUILLET_FUZZ_ENGINE).
#
# libstdc++ 12 declares std::expected only when __cpp_concepts is at least
# 202002L. Clang 16 implements what that header relies on (constrained,
# conditionally trivial special members) yet still reports 201907L, so the
# build states the newer value.
set(CMAKE_CXX_COMPILER clang++-16)
set(CMAKE_CXX_FLAGS_INIT
    "-O1 -Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L -fsanitize=fuzzer-no-link")
set(CMAKE_BUILD_TYPE Debug CACHE STRING "Build type")
set(QUILLET_SANITIZE "address,undefined" CACHE STRING "Sanitizers to build with (empty for none)")
set(QUILLET_FUZZ ON CACHE BOOL "Link the fuzz harnesses with a fuzzing engine")
set(QUILLET_FUZZ_ENGINE "-fsanitize=fuzzer" CACHE STRING "Link options of the fuzzing engine")
