# SPDX-License-Identifier: MIT
# Creates Wine's prefix before any test runs in it. A first start that trips
# over its own temporary directory says so and asks to be run again, so one
# failed start is retried.
foreach(attempt 1 2)
  execute_process(COMMAND ${WINE} wineboot --init RESULT_VARIABLE result)
  if(result EQUAL 0)
    return()
  endif()
  message(STATUS "wineboot exited with ${result} on attempt ${attempt}")
endforeach()
message(FATAL_ERROR "Wine could not create its prefix")
