# brenmoor_add_version_note(<target> [VERSION <a.b.c.d>])
#
# Gives an executable its file version: a small generated source puts an ELF
# note (owner "Brenmoor") into the program, where the file version reader
# (Platform/file_version) finds it without running the program. The version
# defaults to the project's; missing parts are 0, each part at most 65535.
include_guard(GLOBAL)

function(brenmoor_add_version_note target)
  cmake_parse_arguments(NOTE "" "VERSION" "" ${ARGN})
  if(NOT NOTE_VERSION)
    set(NOTE_VERSION ${CMAKE_PROJECT_VERSION})
  endif()
  if(NOT NOTE_VERSION MATCHES "^[0-9]+(\\.[0-9]+)?(\\.[0-9]+)?(\\.[0-9]+)?$")
    message(FATAL_ERROR "brenmoor_add_version_note(${target}): bad version '${NOTE_VERSION}'")
  endif()
  string(REPLACE "." ";" parts "${NOTE_VERSION}")
  list(LENGTH parts count)
  while(count LESS 4)
    list(APPEND parts 0)
    math(EXPR count "${count} + 1")
  endwhile()
  foreach(part IN LISTS parts)
    if(part GREATER 65535)
      message(FATAL_ERROR "brenmoor_add_version_note(${target}): '${NOTE_VERSION}' has a part above 65535")
    endif()
  endforeach()
  list(GET parts 0 major)
  list(GET parts 1 minor)
  list(GET parts 2 build)
  list(GET parts 3 revision)
  math(EXPR BRENMOOR_NOTE_MOST "(${major} << 16) | ${minor}" OUTPUT_FORMAT HEXADECIMAL)
  math(EXPR BRENMOOR_NOTE_LEAST "(${build} << 16) | ${revision}" OUTPUT_FORMAT HEXADECIMAL)
  set(BRENMOOR_NOTE_VERSION "${major}.${minor}.${build}.${revision}")

  set(source ${CMAKE_CURRENT_BINARY_DIR}/${target}_version_note.cpp)
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/version_note.cpp.in ${source} @ONLY)
  target_sources(${target} PRIVATE ${source})
endfunction()
