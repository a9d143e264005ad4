# SPDX-License-Identifier: MIT
# Checks the built module's ELF file as a host's loader sees it:
#   cmake -DMODULE=<path> -DPLAIN=ON|OFF -P check_module.cmake
# Always: `addDevice` is the only symbol it defines for others.
# Plain builds only (sanitizers add libraries and constructors of their own):
# the C library is the only library it needs, and it brings no constructor
# of its own to run at load.
# NM and READELF may name the target's own tools (a cross build).
if(NOT NM)
  set(NM nm)
endif()
if(NOT READELF)
  set(READELF readelf)
endif()
if(NOT EXISTS "${MODULE}")
  message(FATAL_ERROR "no module at ${MODULE}")
endif()

execute_process(COMMAND ${NM} -D --defined-only "${MODULE}"
  OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${MODULE}")
endif()
string(REGEX MATCHALL "[^\n]+" names "${symbols}")
list(TRANSFORM names REPLACE "^.* " "")
if(NOT names STREQUAL "addDevice")
  message(FATAL_ERROR "the module defines [${names}], not addDevice alone")
endif()
message(STATUS "exports: ${names}")

if(PLAIN)
  execute_process(COMMAND ${READELF} -d -W "${MODULE}" OUTPUT_VARIABLE dynamic)
  string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[([^]]+)\\]" needed "${dynamic}")
  string(REGEX REPLACE "\\(NEEDED\\)[^[]*\\[([^]]+)\\]" "\\1" needed "${needed}")
  if(NOT needed STREQUAL "libc.so.6")
    message(FATAL_ERROR "the module needs [${needed}], not libc.so.6 alone")
  endif()
  message(STATUS "needs: ${needed}")

  # One .init_array entry is the toolchain's frame_dummy; a second would be
  # code of the module's own run at load.
  execute_process(COMMAND ${READELF} -S -W "${MODULE}" OUTPUT_VARIABLE sections)
  execute_process(COMMAND ${READELF} -h "${MODULE}" OUTPUT_VARIABLE header)
  set(pointer 8)
  if(header MATCHES "Class:[ \t]+ELF32")
    set(pointer 4)
  endif()
  set(init 0)
  if(sections MATCHES "\\.init_array[ \t]+INIT_ARRAY[ \t]+[0-9a-f]+ [0-9a-f]+ ([0-9a-f]+)")
    math(EXPR init "0x${CMAKE_MATCH_1} / ${pointer}")
  endif()
  if(init GREATER 1)
    message(FATAL_ERROR "the module runs ${init} constructors at load")
  endif()
  if(sections MATCHES "\\.ctors")
    message(FATAL_ERROR "the module has a .ctors section")
  endif()
  message(STATUS "load-time constructors: none of its own")
endif()
