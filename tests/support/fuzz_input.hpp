#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

// What the fuzz harnesses share. Each harness defines the engine's entry
// point,
//
//   extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
//
// and nothing else, so the same source links with libFuzzer, with an AFL++
// driver or with tests/fuzz/replay_main.cpp.
namespace quillet::test_support {

// A broken invariant: says which, then aborts so that every engine records
// the input as a crash.
[[noreturn]] inline void fuzz_fail(std::string_view what) {
  std::fprintf(stderr, "fuzz invariant broken: %.*s\n", static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
  std::abort();
}

inline void fuzz_check(bool ok, std::string_view what) {
  if (!ok) fuzz_fail(what);
}

// The input as text, taken apart from the front. Harnesses frame their
// inputs as lines so that the seed files stay readable.
class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}

  bool empty() const { return rest_.empty(); }
  bool has(char separator) const { return rest_.find(separator) != std::string_view::npos; }

  // The first byte (0 when there is none).
  unsigned char byte() {
    if (rest_.empty()) return 0;
    const auto first = static_cast<unsigned char>(rest_.front());
    rest_.remove_prefix(1);
    return first;
  }

  // The text before the next `separator`, which is consumed; everything
  // that is left when there is none.
  std::string_view until(char separator) {
    const std::size_t end = rest_.find(separator);
    const std::string_view piece = rest_.substr(0, end);
    rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end + 1);
    return piece;
  }

  std::string_view rest() {
    const std::string_view all = rest_;
    rest_ = {};
    return all;
  }

 private:
  std::string_view rest_;
};

}  // namespace quillet::test_support
