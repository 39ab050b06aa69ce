# The standard headers that nearly every source of the service reads are
# parsed once, into one precompiled header that every static and object
# library of the service reuses: on a two-core machine that parsing was a
# large share of the build. Not under ccache, which does not cache
# compilations that use one unless told to be sloppy about it.
if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
  set(BRENMOOR_PRODUCT_PCH_DEFAULT OFF)
else()
  set(BRENMOOR_PRODUCT_PCH_DEFAULT ON)
endif()
option(BRENMOOR_PRODUCT_PCH "Precompile the standard headers the service's libraries read"
       ${BRENMOOR_PRODUCT_PCH_DEFAULT})

# Every library target defined in DIRECTORY and the folders below it.
function(brenmoor_collect_libraries directory out)
  get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(folders DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  set(found "")
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "STATIC_LIBRARY" OR type STREQUAL "OBJECT_LIBRARY")
      list(APPEND found ${target})
    endif()
  endforeach()
  foreach(folder IN LISTS folders)
    brenmoor_collect_libraries(${folder} below)
    list(APPEND found ${below})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Call after the service's folders are added. The header is built by a
# library of its own, with the libraries' code generation options
# (position-independent code), which every reusing library shares.
function(brenmoor_use_product_pch)
  if(NOT BRENMOOR_PRODUCT_PCH)
    return()
  endif()
  add_library(brenmoor_product_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/product_pch.cpp)
  target_precompile_headers(brenmoor_product_pch PRIVATE ${PROJECT_SOURCE_DIR}/cmake/product_pch.h)
  foreach(folder IN LISTS ARGN)
    brenmoor_collect_libraries(${folder} libraries)
    foreach(library IN LISTS libraries)
      get_target_property(sources ${library} SOURCES)
      list(FILTER sources INCLUDE REGEX "\\.(cpp|cc|cxx)$")
      if(sources)
        target_precompile_headers(${library} REUSE_FROM brenmoor_product_pch)
      endif()
    endforeach()
  endforeach()
endfunction()
