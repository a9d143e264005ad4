# SPDX-License-Identifier: MIT
# A pinpad-sim built without its control server refuses --control as a
# usage error (2), before it makes any line, and says what brings it; its
# --help says the option is not in the build.
# FOUND says that the configure found both libraries, asked apart from
# the build's own finding: leaving the server out then is a regression.
# -DSIM=<pinpad-sim> [-DFOUND=ON] [-DRUN=<emulator>]
if(FOUND)
  message(FATAL_ERROR "the configure found libmicrohttpd and RapidJSON, "
    "yet pinpad-sim was built without its control server")
endif()
execute_process(COMMAND ${RUN} ${SIM} --control 0 --keys 1
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 20)
if(NOT status STREQUAL "2")
  message(FATAL_ERROR "pinpad-sim --control exited with ${status}, not 2:\n${out}${err}")
endif()
if(NOT out STREQUAL "")
  message(FATAL_ERROR "pinpad-sim --control printed on standard output (a line made?):\n${out}")
endif()
foreach(needed "^pinpad-sim: --control: " "without its control server"
    "libmicrohttpd-dev" "rapidjson-dev")
  if(NOT err MATCHES "${needed}")
    message(FATAL_ERROR "pinpad-sim --control says no '${needed}':\n${err}")
  endif()
endforeach()
# Its help says so beside the option, where a reader looks first.
execute_process(COMMAND ${RUN} ${SIM} --help
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 20)
string(REPLACE "\n" " " help "${out}")
string(REGEX REPLACE " +" " " help "${help}")
if(NOT status STREQUAL "0" OR NOT help MATCHES "--control .*not in this build")
  message(FATAL_ERROR "pinpad-sim --help does not say --control is not in this build:\n${out}${err}")
endif()
