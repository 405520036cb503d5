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
  # Listed for layering.test_sources_keep_their_namespace, which holds each
  # of these targets' sources to the rule.
  set_property(GLOBAL APPEND PROPERTY QUILLET_NAMESPACED_TARGETS ${target})
  if(QUILLET_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD_UNIQUE_ID QUILLET_SOURCE_ID)
  else()
    target_compile_definitions(${target} PRIVATE QUILLET_SOURCE_ID=this_source)
  endif()
endfunction()

# quillet_write_test_sources(<file>)
#
# Writes the sources of every target given to quillet_source_namespaces, one
# absolute path a line. Called once every directory has been read (deferred
# to the end of the top directory), when the list is whole.
function(quillet_write_test_sources file)
  get_property(targets GLOBAL PROPERTY QUILLET_NAMESPACED_TARGETS)
  set(lines "")
  foreach(target ${targets})
    get_target_property(sources ${target} SOURCES)
    get_target_property(dir ${target} SOURCE_DIR)
    foreach(source ${sources})
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${dir}" NORMALIZE OUTPUT_VARIABLE path)
      string(APPEND lines "${path}\n")
    endforeach()
  endforeach()
  file(WRITE "${file}" "${lines}")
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
