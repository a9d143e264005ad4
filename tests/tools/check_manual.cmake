# SPDX-License-Identifier: MIT
cmake_minimum_required(VERSION 3.25)
# Checks a tool's manual page against the tool:
#   cmake [-DTOOL=<program>] -DPAGE=<page> [-DMANDOC=<mandoc>] [-DMAN=<man>]
#         [-DRUN=<emulator>]
#         -P check_manual.cmake
# Every option --help lists is in the page's list of options and the other
# way round; mandoc finds nothing to warn of, and man renders it without a
# warning.
# Without TOOL (a page of a file format), the page is only linted.
if(TOOL)
  execute_process(COMMAND ${RUN} ${TOOL} --help OUTPUT_VARIABLE help RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${TOOL} --help exited with ${rc}")
  endif()
  string(REGEX MATCHALL "--[a-z][a-z-]*" from_help "${help}")
  list(REMOVE_DUPLICATES from_help)
  list(SORT from_help)

  file(READ "${PAGE}" page)
  string(REGEX MATCHALL "\n\\.It Fl -[a-z][a-z-]*" items "${page}")
  list(TRANSFORM items REPLACE "^\n\\.It Fl -" "--")
  list(REMOVE_DUPLICATES items)
  list(SORT items)
  if(NOT from_help STREQUAL items)
    message(FATAL_ERROR "${TOOL} --help lists [${from_help}], ${PAGE} [${items}]")
  endif()
endif()

if(MANDOC)
  execute_process(COMMAND ${MANDOC} -T lint -W warning "${PAGE}"
    OUTPUT_VARIABLE said ERROR_VARIABLE said RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "mandoc on ${PAGE}:\n${said}")
  endif()
endif()
if(MAN)
  execute_process(COMMAND ${MAN} --warnings -l "${PAGE}" OUTPUT_QUIET
    ERROR_VARIABLE said RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT said STREQUAL "")
    message(FATAL_ERROR "man on ${PAGE} (${rc}):\n${said}")
  endif()
endif()
message(STATUS "${PAGE}: ${items}")
