# Checks the built DLL as Windows' loader sees it:
#   cmake -DMODULE=<dll> -DOBJDUMP=<objdump> -P check_dll.cmake
# It exports `addDevice`, undecorated, and nothing else, and imports only the
# system's own libraries: no DLL of the compiler's runtime.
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
if(NOT exports STREQUAL "addDevice")
  message(FATAL_ERROR "the DLL exports [${exports}], not addDevice alone")
endif()
message(STATUS "exports: ${exports}")

string(REGEX MATCHALL "DLL Name: [^\n]+" names "${dump}")
set(imports "")
foreach(name IN LISTS names)
  string(REGEX REPLACE "DLL Name: " "" dll "${name}")
  string(TOLOWER "${dll}" dll)
  list(APPEND imports "${dll}")
  if(NOT dll MATCHES "^(kernel32|msvcrt|ucrtbase|api-ms-win-crt-.*)\\.dll$")
    message(FATAL_ERROR "the DLL imports ${dll}, which is no system library")
  endif()
endforeach()
message(STATUS "imports: ${imports}")
