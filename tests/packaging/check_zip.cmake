# SPDX-License-Identifier: MIT
cmake_minimum_required(VERSION 3.25)
# Checks the Windows zip the win32 or win64 preset made, and runs the C host
# test against the DLL from it:
#   cmake -DZIP=<file> -DWORK=<dir> -DC_HOST=<c_host.exe> -DWINE=<wine>
#         -P check_zip.cmake
if(NOT EXISTS "${ZIP}")
  message(FATAL_ERROR "no zip ${ZIP}")
endif()
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf "${ZIP}" WORKING_DIRECTORY "${WORK}"
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot unpack ${ZIP}")
endif()
file(GLOB_RECURSE files RELATIVE "${WORK}" "${WORK}/*")
list(SORT files)
set(want CHANGELOG.md LICENSE README.md bin/dravoskpin.dll bin/pinpad-host.exe
  bin/pinpad-sim.exe bin/pinpad-tap.exe
  docs/contributing.md docs/integrating.md docs/keypad.png docs/real-pad.md
  docs/testing-your-host.md
  docs/windows.md include/dravoskpin.h man/pinpad-host.1.html man/pinpad-scenario.5.html
  man/pinpad-sim.1.html man/pinpad-tap.1.html)
if(NOT files STREQUAL want)
  message(FATAL_ERROR "${ZIP} holds [${files}], not [${want}]")
endif()
# A Windows host finds the DLL beside its program: the C host goes beside
# the zip's DLL.
file(COPY "${C_HOST}" DESTINATION "${WORK}/bin")
get_filename_component(host_name "${C_HOST}" NAME)
execute_process(COMMAND ${WINE} "${WORK}/bin/${host_name}" WORKING_DIRECTORY "${WORK}/bin"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the C host failed against the zip's DLL (${rc}):\n${out}${err}")
endif()
foreach(tool pinpad-host pinpad-sim pinpad-tap)
  execute_process(COMMAND ${WINE} "${WORK}/bin/${tool}.exe" --version
    OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "^${tool} ")
    message(FATAL_ERROR "the zip's ${tool}.exe --version: ${rc} ${out}")
  endif()
endforeach()
# The manual pages, readable without man: HTML that names its tool.
foreach(page pinpad-host.1 pinpad-sim.1 pinpad-tap.1 pinpad-scenario.5)
  file(READ "${WORK}/man/${page}.html" html)
  string(REGEX REPLACE "\\.[15]$" "" tool "${page}")
  if(NOT html MATCHES "<html" OR NOT html MATCHES "${tool}")
    message(FATAL_ERROR "man/${page}.html is no manual page of ${tool}")
  endif()
endforeach()
message(STATUS "${ZIP}: ${files}")
