# SPDX-License-Identifier: MIT
cmake_minimum_required(VERSION 3.25)
# Installs the build into a fresh prefix, moves the prefix elsewhere, then
# builds and runs a separate consumer project against the moved tree, and
# checks the pkg-config file's paths there and builds the project through
# pkg-config alone.
#   cmake -DBUILD=<dir> -DWORK=<dir> -DCONSUMER=<dir> -DGENERATOR=<generator>
#         [-DTOOLCHAIN=<file>] [-DRUN=<emulator>] -P check_install.cmake
# With -DPREFIX=<dir> instead of BUILD, the tree is one already there (the
# packages, unpacked under -DSYSROOT=<dir>, for pkg-config) and the
# consumer is built in WORK. A plain install leaves out what only packages
# hold (Debian's changelogs and copyright files).
if(DEFINED PREFIX)
  set(prefix "${PREFIX}")
  if(SYSROOT)
    set(ENV{PKG_CONFIG_SYSROOT_DIR} "${SYSROOT}")
  endif()
else()
  file(REMOVE_RECURSE "${WORK}")
  # A build for the system prefix (/usr) writes plain paths into its
  # pkg-config file: it is staged under DESTDIR, as a package is, and
  # pkg-config is told of that root.
  file(STRINGS "${BUILD}/CMakeCache.txt" system_prefix REGEX "^CMAKE_INSTALL_PREFIX:PATH=/usr$")
  if(system_prefix)
    set(ENV{DESTDIR} "${WORK}/stage")
    set(install_args "")
    set(under /usr)
  else()
    set(install_args --prefix "${WORK}/stage")
    set(under "")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD}" ${install_args}
    RESULT_VARIABLE rc OUTPUT_QUIET)
  unset(ENV{DESTDIR})
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "install failed")
  endif()
  file(GLOB package_docs "${WORK}/stage${under}/share/doc/*")
  if(package_docs)
    message(FATAL_ERROR "a plain install holds the packages' files: ${package_docs}")
  endif()
  file(RENAME "${WORK}/stage" "${WORK}/moved")
  set(prefix "${WORK}/moved${under}")
  if(system_prefix)
    set(ENV{PKG_CONFIG_SYSROOT_DIR} "${WORK}/moved")
  endif()
endif()

# Configures, builds and runs the consumer project in WORK/<name>
# (ctest --build-and-test), with ARGN as further configure arguments; `into`
# gets the line the consumer printed.
get_filename_component(cmake_bin "${CMAKE_COMMAND}" DIRECTORY)
function(build_and_run_consumer name into)
  set(dir "${WORK}/${name}")
  file(REMOVE_RECURSE "${dir}")
  set(options ${ARGN})
  if(TOOLCHAIN)
    list(APPEND options -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN})
  endif()
  execute_process(COMMAND "${cmake_bin}/ctest" --build-and-test "${CONSUMER}" "${dir}"
                          --build-generator "${GENERATOR}" --build-options ${options}
                          --test-command ${RUN} "${dir}/consumer"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${name} failed to configure, build or run:\n${out}\n${err}")
  endif()
  # The consumer's own line: "loaded <path>: ...".
  string(REGEX MATCH "loaded [^\n]*" said "${out}")
  set(${into} "${said}" PARENT_SCOPE)
endfunction()

set(package_args -DCMAKE_PREFIX_PATH=${prefix})
if(TOOLCHAIN)
  # A cross toolchain looks for packages only under its sysroot: the
  # package's own folder is named instead.
  file(GLOB_RECURSE config "${prefix}/*/dravoskpinConfig.cmake")
  if(config)
    get_filename_component(config_dir "${config}" DIRECTORY)
    list(APPEND package_args -Ddravoskpin_DIR=${config_dir})
  endif()
endif()
build_and_run_consumer(consumer out ${package_args})
message(STATUS "${out}")
string(FIND "${out}" "${prefix}/" at)
if(at LESS 0)
  message(FATAL_ERROR "the consumer did not load the module of ${prefix}")
endif()

find_program(PKG_CONFIG pkg-config)
if(NOT PKG_CONFIG)
  message(STATUS "no pkg-config here: its file is not checked")
  return()
endif()
file(GLOB_RECURSE pc "${prefix}/*/dravoskpin.pc")
get_filename_component(pcdir "${pc}" DIRECTORY)
set(ENV{PKG_CONFIG_PATH} "${pcdir}")
execute_process(COMMAND ${PKG_CONFIG} --variable=module dravoskpin
  OUTPUT_VARIABLE module OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${PKG_CONFIG} --cflags dravoskpin
  OUTPUT_VARIABLE cflags OUTPUT_STRIP_TRAILING_WHITESPACE)
# pkg-config escapes the spaces of a path for a shell; a tree may live in one.
string(REPLACE "\\ " " " module "${module}")
string(REPLACE "\\ " " " cflags "${cflags}")
file(REAL_PATH "${module}" module_real)
file(REAL_PATH "${prefix}" prefix_real)
string(FIND "${module_real}" "${prefix_real}/" at)
if(NOT EXISTS "${module_real}" OR NOT at EQUAL 0)
  message(FATAL_ERROR "pkg-config names module '${module}', not one in ${prefix}")
endif()
string(REGEX REPLACE "^-I" "" includedir "${cflags}")
if(NOT EXISTS "${includedir}/dravoskpin.h")
  message(FATAL_ERROR "pkg-config gives '${cflags}', without the header")
endif()
execute_process(COMMAND ${RUN} "${WORK}/consumer/consumer" "${module}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the module pkg-config names does not load")
endif()
message(STATUS "pkg-config: ${module}")

# The same host project built through pkg-config alone.
build_and_run_consumer(consumer-pc out -DCONSUMER_PKG_CONFIG=ON)
string(FIND "${out}" "${prefix_real}/" at)
string(FIND "${out}" "${prefix}/" at2)
if(at LESS 0 AND at2 LESS 0)
  message(FATAL_ERROR "the pkg-config consumer loaded no module of ${prefix}: ${out}")
endif()
message(STATUS "${out}")
