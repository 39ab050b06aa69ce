# brenmoor_order_functions(<target> <list file>)
#
# A program that stays resident for as long as the machine runs has its code
# mapped by the kernel in blocks of several pages around each page it runs.
# The functions named in the list (written by bench/function_order.sh: those
# that run from start-up to rest, the busiest first) are laid out first, side
# by side, so that those blocks hold little else; the code only a request or
# a rare path needs follows and is mapped only if it runs. A name of the list
# that a later change removed is passed over. Needs lld; with another linker
# the program keeps the usual order.
include_guard(GLOBAL)

function(brenmoor_order_functions target list_file)
  if(NOT BRENMOOR_LINKER STREQUAL "lld")
    return()
  endif()
  target_link_options(${target} PRIVATE -Wl,--symbol-ordering-file=${list_file} -Wl,--no-warn-symbol-ordering)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${list_file})
endfunction()
