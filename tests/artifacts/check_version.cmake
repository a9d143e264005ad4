# SPDX-License-Identifier: MIT
cmake_minimum_required(VERSION 3.25)
# Checks that everything that states a version states the header's:
#   cmake -DHEADER_VERSION=<program> -DPC=<.pc> -DCONFIG_VERSION=<file>
#         -DTOOLS="<program>;..." [-DRUN=<emulator>] -P check_version.cmake
execute_process(COMMAND ${RUN} ${HEADER_VERSION} OUTPUT_VARIABLE want
  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT want MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$")
  message(FATAL_ERROR "the header states no version: '${want}'")
endif()
set(failed "")
file(STRINGS "${PC}" pc_version REGEX "^Version: ")
if(NOT pc_version STREQUAL "Version: ${want}")
  string(APPEND failed "\n  ${PC}: ${pc_version}")
endif()
include("${CONFIG_VERSION}")  # sets PACKAGE_VERSION
if(NOT PACKAGE_VERSION STREQUAL want)
  string(APPEND failed "\n  ${CONFIG_VERSION}: ${PACKAGE_VERSION}")
endif()
foreach(tool IN LISTS TOOLS)
  execute_process(COMMAND ${RUN} ${tool} --version OUTPUT_VARIABLE said
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  get_filename_component(name "${tool}" NAME_WE)
  if(NOT said STREQUAL "${name} ${want}")
    string(APPEND failed "\n  ${tool} --version: ${said}")
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "the header states ${want}, but:${failed}")
endif()
message(STATUS "all state ${want}")
