# quillet_headers(<target> <PUBLIC|PRIVATE> <headers...>)
#
# Makes `headers` (paths relative to the current source folder) reachable by
# their path from the repository root ("server/http/router.hpp") for
# `target` and, when PUBLIC, for every target that links it.
#
# The repository root itself is on no include path: each target gets an
# include folder of its own in the build tree that holds links to exactly
# the headers it lists. A source can therefore include only the headers of
# its own target and of the libraries it links, so an include across the
# layers (server/http including a handler, core including the server) fails
# to compile; tests/layering checks that it does.
function(quillet_headers target scope)
  set(stage ${PROJECT_BINARY_DIR}/include/${target})
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(header ${ARGN})
    set(link ${stage}/${folder}/${header})
    get_filename_component(link_folder ${link} DIRECTORY)
    file(MAKE_DIRECTORY ${link_folder})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${header} ${link} SYMBOLIC)
  endforeach()
  if(scope STREQUAL "PUBLIC")
    target_include_directories(${target} PUBLIC ${stage})
  else()
    target_include_directories(${target} PRIVATE ${stage})
  endif()
  target_sources(${target} PRIVATE ${ARGN})
endfunction()

# quillet_library(<target> SOURCES <sources...> HEADERS <headers...> LINKS <libraries...>)
#
# A static library of the sources and headers of the current folder, its
# headers public (see quillet_headers), linking `LINKS` publicly.
function(quillet_library target)
  cmake_parse_arguments(L "" "" "SOURCES;HEADERS;LINKS" ${ARGN})
  add_library(${target} STATIC ${L_SOURCES})
  quillet_headers(${target} PUBLIC ${L_HEADERS})
  target_link_libraries(${target} PUBLIC ${L_LINKS})
endfunction()
