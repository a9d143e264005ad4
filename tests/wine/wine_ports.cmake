# SPDX-License-Identifier: MIT
# Maps Wine's COM ports to links in one folder, for the cases that run
# pinpad-host.exe against the native pinpad-sim: COMn is LINKS/comn, and
# each case starts its simulator with --link there.
#   cmake -DWINE=<wine> -DLINKS=<folder> -DFIRST=7 -DLAST=20 -P wine_ports.cmake
# Wine reads the mapping when its server starts, so the server is restarted,
# and kept running quietly (until 30 seconds after its last client): a line
# that hangs up sends the server SIGHUP, on which it writes a dump of its
# state to its standard error.
file(MAKE_DIRECTORY "${LINKS}")
set(reg "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]\n")
foreach(n RANGE ${FIRST} ${LAST})
  string(APPEND reg "\"COM${n}\"=\"${LINKS}/com${n}\"\n")
endforeach()
file(WRITE "${LINKS}/ports.reg" "${reg}")
execute_process(COMMAND ${WINE} regedit /S "${LINKS}/ports.reg" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "regedit exited with ${rc}")
endif()
execute_process(COMMAND wineserver -w)
execute_process(COMMAND wineserver -p30 OUTPUT_FILE /dev/null ERROR_FILE /dev/null
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "wineserver -p30 exited with ${rc}")
endif()
