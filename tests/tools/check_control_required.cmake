# SPDX-License-Identifier: MIT
# The project configured with its optional libraries out of sight
# (pkg-config given an empty folder, OpenSSL and libcurl not looked for):
# the default (AUTO) configures, with or without pkg-config, says in one
# line each that the control server and the TLS lines are left out, and
# builds a pinpad-sim that refuses --control as check_no_control.cmake
# wants; ON (DRAVOSKPIN_CONTROL, DRAVOSKPIN_TLS) fails and says what to
# install.
#   cmake -DSOURCE=<tree> -DWORK=<scratch folder> -DGENERATOR=<generator>
#         -P check_control_required.cmake
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/no-libraries)
set(ENV{PKG_CONFIG_LIBDIR} ${WORK}/no-libraries)
set(ENV{PKG_CONFIG_PATH} "")
# AUTO is the default's, as a newcomer configures; NOPKG is a machine
# without pkg-config itself.
foreach(mode AUTO NOPKG ON TLSON)
  set(settings "")
  if(mode STREQUAL "NOPKG")
    set(settings -DPKG_CONFIG_EXECUTABLE=${WORK}/no-pkg-config)
  elseif(mode STREQUAL "ON")
    set(settings -DDRAVOSKPIN_CONTROL=ON)
  elseif(mode STREQUAL "TLSON")
    set(settings -DDRAVOSKPIN_TLS=ON)
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/${mode} -G ${GENERATOR}
      ${settings} -DBUILD_TESTING=OFF -DDRAVOSKPIN_BENCH=OFF
      -DCMAKE_DISABLE_FIND_PACKAGE_CURL=ON -DCMAKE_DISABLE_FIND_PACKAGE_OpenSSL=ON
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 120)
  set(said "${out}${err}")
  string(REGEX MATCHALL "[^\n]*control server[^\n]*" lines "${said}")
  string(REGEX MATCHALL "[^\n]*without TLS[^\n]*" tls_lines "${said}")
  if(mode STREQUAL "NOPKG")
    if(NOT rc EQUAL 0 OR NOT lines MATCHES "left out|without its control server")
      message(FATAL_ERROR "the default without pkg-config does not configure (${rc}):\n${said}")
    endif()
  elseif(mode STREQUAL "AUTO")
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "AUTO without the libraries does not configure (${rc}):\n${said}")
    endif()
    list(LENGTH lines count)
    if(NOT count EQUAL 1 OR NOT lines MATCHES "libmicrohttpd-dev rapidjson-dev")
      message(FATAL_ERROR "AUTO should say once that the server is left out, and why:\n${said}")
    endif()
    list(LENGTH tls_lines count)
    if(NOT count EQUAL 1 OR NOT tls_lines MATCHES "apt install libssl-dev")
      message(FATAL_ERROR "AUTO should say once that TLS is left out, and why:\n${said}")
    endif()
    # The pinpad-sim it builds refuses --control, saying what brings it.
    execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK}/${mode} --target pinpad-sim
      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out TIMEOUT 240)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "pinpad-sim without the control server does not build:\n${out}")
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} -DSIM=${WORK}/${mode}/pinpad-sim
        -P ${CMAKE_CURRENT_LIST_DIR}/check_no_control.cmake
      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "${out}")
    endif()
  elseif(mode STREQUAL "TLSON")
    if(rc EQUAL 0)
      message(FATAL_ERROR "DRAVOSKPIN_TLS=ON without OpenSSL configures: tools without TLS")
    endif()
    if(NOT said MATCHES "requires the TLS lines" OR NOT said MATCHES "libssl-dev")
      message(FATAL_ERROR "DRAVOSKPIN_TLS=ON fails without saying why:\n${said}")
    endif()
  else()
    if(rc EQUAL 0)
      message(FATAL_ERROR "ON without the libraries configures: tools without --control")
    endif()
    if(NOT said MATCHES "requires pinpad-sim's control")
      message(FATAL_ERROR "ON fails without saying why:\n${said}")
    endif()
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK})
