# quillet_test_binary(NAME <target> SOURCES <files...> LIBS <libs...> LABELS <labels...> [TIMEOUT <s>]
#                     [COST <n>])
#
# One GoogleTest executable whose cases are registered with CTest one by one.
# COST (default 0) ranks the binary's cases when CTest knows no times of its
# own yet, as in a fresh clone: cases that wait out real timeouts of tens of
# seconds start first, instead of last behind a thousand short ones.
# Binaries labelled "concurrency" also belong to the target
# quillet_concurrency_tests, which is all the thread-sanitizer tier builds.
add_custom_target(quillet_concurrency_tests)

# quillet_source_namespaces(<target>)
#
# A test source keeps all of its names in a namespace of its own
# (namespace { namespace QUILLET_SOURCE_ID { ... } }), so that its fixtures,
# cases and helpers may be named as it likes, whatever its batch mates name
# theirs. In a unity build the name differs from source to source; built
# alone, a source is a unit of its own and one name serves.
function(quillet_source_namespaces target)
  if(QUILLET_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD_UNIQUE_ID QUILLET_SOURCE_ID)
  else()
    target_compile_definitions(${target} PRIVATE QUILLET_SOURCE_ID=this_source)
  endif()
endfunction()

function(quillet_test_binary)
  cmake_parse_arguments(T "" "NAME;TIMEOUT;COST" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  if(NOT T_COST)
    set(T_COST 0)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  quillet_source_namespaces(${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} quillet_test_support GTest::gtest GTest::gmock
                                            GTest::gtest_main)
  if("concurrency" IN_LIST T_LABELS)
    add_dependencies(quillet_concurrency_tests ${T_NAME})
  endif()
  gtest_discover_tests(${T_NAME}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT} COST ${T_COST}
               ENVIRONMENT "QUILLET_SOURCE_DIR=${PROJECT_SOURCE_DIR};QUILLET_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()
