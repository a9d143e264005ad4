# SPDX-License-Identifier: MIT
cmake_minimum_required(VERSION 3.25)
# Checks that a program needs none of the libraries matching FORBIDDEN:
# the control server's libraries are pinpad-sim's alone.
#   cmake -DPROGRAM=<file> -DREADELF=<readelf> -DFORBIDDEN=<regex> -P check_needed.cmake
execute_process(COMMAND ${READELF} -d ${PROGRAM} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf -d ${PROGRAM} failed (${rc})")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[([^]]+)\\]" needed "${dynamic}")
string(REGEX REPLACE "\\(NEEDED\\)[^[]*\\[([^]]+)\\]" "\\1" needed "${needed}")
foreach(library IN LISTS needed)
  if(library MATCHES "${FORBIDDEN}")
    message(FATAL_ERROR "${PROGRAM} needs ${library}")
  endif()
endforeach()
message(STATUS "${PROGRAM} needs: ${needed}")
