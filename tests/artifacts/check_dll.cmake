# SPDX-License-Identifier: MIT
# Checks a built DLL or program as Windows' loader sees it:
#   cmake -DMODULE=<dll or exe> -DOBJDUMP=<objdump> [-DEXPORTS=<names>]
#         [-DALSO=<names>] -P check_dll.cmake
# It exports EXPORTS (by default `addDevice`, undecorated; empty for a
# program) and nothing else, and imports only the C runtime and kernel32,
# and the system libraries named in ALSO (ws2_32 for a program on the
# network): no DLL of the compiler's runtime.
if(NOT DEFINED EXPORTS)
  set(EXPORTS addDevice)
endif()
execute_process(COMMAND ${OBJDUMP} -p "${MODULE}" OUTPUT_VARIABLE dump
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} failed on ${MODULE}")
endif()

string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table[^\n]*\n(([ \t]+\\[[^\n]*\n)*)"
  table "${dump}")
# The names are taken out of the table's text before it becomes a list: the
# "]" of each entry would stop CMake splitting the list there.
string(REGEX REPLACE "[ \t]*\\[[^]\n]*\\][ \t]+([^ \t\n]+)[^\n]*\n" "\\1;"
  exports "${CMAKE_MATCH_1}")
string(REGEX REPLACE ";$" "" exports "${exports}")
if(NOT exports STREQUAL "${EXPORTS}")
  message(FATAL_ERROR "${MODULE} exports [${exports}], not [${EXPORTS}]")
endif()
message(STATUS "exports: ${exports}")

string(REGEX MATCHALL "DLL Name: [^\n]+" names "${dump}")
set(imports "")
foreach(name IN LISTS names)
  string(REGEX REPLACE "DLL Name: " "" dll "${name}")
  string(TOLOWER "${dll}" dll)
  list(APPEND imports "${dll}")
  set(also "")
  foreach(name IN LISTS ALSO)
    string(APPEND also "|${name}")
  endforeach()
  if(NOT dll MATCHES "^(kernel32|msvcrt|ucrtbase|api-ms-win-crt-.*${also})\\.dll$")
    message(FATAL_ERROR "${MODULE} imports ${dll}, which is no system library")
  endif()
endforeach()
message(STATUS "imports: ${imports}")
