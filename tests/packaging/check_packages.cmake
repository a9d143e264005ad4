# SPDX-License-Identifier: MIT
cmake_minimum_required(VERSION 3.25)
# Checks the Debian packages the package preset made:
#   cmake -DPACKAGES=<dir> -DWORK=<dir> -DCONSUMER=<dir> -DGENERATOR=<generator> -DVERSION=<v>
#         -DMULTIARCH=<triplet> -DARCH=<dpkg arch> [-DLINTIAN=ON|OFF]
#         [-DRUN=<emulator>] [-DSIMULATE=OFF] -P check_packages.cmake
# Their names and contents, owners and modes, their dependencies, lintian;
# then all three unpacked into one scratch root, where a separate host
# project builds against them (find_package and pkg-config) and the tools
# run against the unpacked module.
set(deb_version ${VERSION}-1)
set(names dravoskpin dravoskpin-dev dravoskpin-tools)
set(lib usr/lib/${MULTIARCH})
set(want_dravoskpin ./${lib}/dravoskpin/dravoskpin.so
  ./usr/share/doc/dravoskpin/copyright ./usr/share/doc/dravoskpin/changelog.gz
  ./usr/share/doc/dravoskpin/changelog.Debian.gz)
set(want_dravoskpin-dev ./usr/include/dravoskpin.h ./${lib}/pkgconfig/dravoskpin.pc
  ./${lib}/cmake/dravoskpin/dravoskpinConfig.cmake
  ./${lib}/cmake/dravoskpin/dravoskpinConfigVersion.cmake
  ./${lib}/cmake/dravoskpin/dravoskpinTargets.cmake
  ./usr/share/doc/dravoskpin-dev/copyright)
set(want_dravoskpin-tools ./usr/bin/pinpad-host ./usr/bin/pinpad-sim ./usr/bin/pinpad-tap
  ./usr/share/man/man1/pinpad-host.1.gz ./usr/share/man/man1/pinpad-sim.1.gz
  ./usr/share/man/man1/pinpad-tap.1.gz
  ./usr/share/man/man5/pinpad-scenario.5.gz
  ./usr/share/doc/dravoskpin-tools/copyright)

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/root")
set(failed "")
foreach(name IN LISTS names)
  set(deb "${PACKAGES}/${name}_${deb_version}_${ARCH}.deb")
  if(NOT EXISTS "${deb}")
    message(FATAL_ERROR "no package ${deb}")
  endif()
  execute_process(COMMAND dpkg-deb -c "${deb}" OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-deb cannot list ${deb}")
  endif()
  message(STATUS "${name}:\n${listing}")
  string(REGEX MATCHALL "[^\n]+" entries "${listing}")
  set(paths "")
  foreach(entry IN LISTS entries)
    # drwxr-xr-x root/root 0 2026-12-22 12:00 ./usr/
    string(REGEX MATCH "^([-dlrwxs]+) ([^ ]+) +[0-9]+ [^ ]+ [^ ]+ (.*)$" parts "${entry}")
    set(mode "${CMAKE_MATCH_1}")
    set(owner "${CMAKE_MATCH_2}")
    set(path "${CMAKE_MATCH_3}")
    list(APPEND paths "${path}")
    if(NOT owner STREQUAL "root/root")
      string(APPEND failed "\n  ${name}: ${path} belongs to ${owner}")
    endif()
    if(mode MATCHES "^d")
      set(sane drwxr-xr-x)
    elseif(path MATCHES "^./usr/bin/")
      set(sane -rwxr-xr-x)
    else()
      set(sane -rw-r--r--)
    endif()
    if(NOT mode STREQUAL sane)
      string(APPEND failed "\n  ${name}: ${path} has mode ${mode}, not ${sane}")
    endif()
  endforeach()
  foreach(path IN LISTS want_${name})
    if(NOT path IN_LIST paths)
      string(APPEND failed "\n  ${name}: no ${path}")
    endif()
  endforeach()

  execute_process(COMMAND dpkg-deb -f "${deb}" Package Version Architecture Depends
    OUTPUT_VARIABLE control)
  message(STATUS "${control}")
  if(NOT control MATCHES "Package: ${name}\n" OR NOT control MATCHES "Version: ${deb_version}\n"
     OR NOT control MATCHES "Architecture: ${ARCH}\n")
    string(APPEND failed "\n  ${name}: control file says\n${control}")
  endif()
  if(NOT name STREQUAL "dravoskpin" AND NOT control MATCHES "dravoskpin \\(= ${deb_version}\\)")
    string(APPEND failed "\n  ${name} does not depend on dravoskpin ${deb_version}")
  endif()
  if(NOT name STREQUAL "dravoskpin-dev" AND NOT control MATCHES "libc6")
    string(APPEND failed "\n  ${name}: no dependency from dpkg-shlibdeps (libc6)")
  endif()
  # pinpad-host --list asks libudev, where the build has it.
  if(name STREQUAL "dravoskpin-tools" AND UDEV AND NOT control MATCHES "libudev1")
    string(APPEND failed "\n  ${name}: no dependency on libudev1 from dpkg-shlibdeps")
  endif()

  if(LINTIAN)
    execute_process(COMMAND lintian --fail-on error "${deb}"
      OUTPUT_VARIABLE said ERROR_VARIABLE said RESULT_VARIABLE rc)
    message(STATUS "lintian ${name}: ${said}")
    if(NOT rc EQUAL 0)
      string(APPEND failed "\n  lintian on ${name}:\n${said}")
    endif()
  endif()

  execute_process(COMMAND dpkg-deb -x "${deb}" "${WORK}/root" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-deb cannot unpack ${deb}")
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "the packages are not right:${failed}")
endif()

# A host project of its own against the unpacked tree.
file(STRINGS "${WORK}/root/${lib}/pkgconfig/dravoskpin.pc" pc_prefix REGEX "^prefix=")
if(NOT pc_prefix STREQUAL "prefix=/usr")
  message(FATAL_ERROR "the package's dravoskpin.pc says ${pc_prefix}, not prefix=/usr")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -DPREFIX=${WORK}/root/usr -DSYSROOT=${WORK}/root -DWORK=${WORK}
    -DCONSUMER=${CONSUMER} -DGENERATOR=${GENERATOR} ${TOOLCHAIN_ARG} "-DRUN=${RUN}"
    -P ${CMAKE_CURRENT_LIST_DIR}/check_install.cmake
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the consumer does not build or run against the packages")
endif()

# The tools from the unpacked tree: the host against the simulator of the
# package, and against its own simulated pad (unless the emulator cannot
# start the thread that pad runs on), with the module named and finding it
# where it is installed beside them.
set(host "${WORK}/root/usr/bin/pinpad-host")
set(sim "${WORK}/root/usr/bin/pinpad-sim")
string(REPLACE ";" " " run_words "${RUN}")
# Up to half a minute for the link: an emulator on a loaded machine is slow
# to start the simulator.
execute_process(COMMAND sh -c
    "${run_words} '${sim}' --keys 1234 --once --link '${WORK}/pad' >/dev/null &
     i=0; while [ $i -lt 120 ] && [ ! -L '${WORK}/pad' ]; do i=$((i + 1)); sleep 0.25; done
     ${run_words} '${host}' --port '${WORK}/pad'; status=$?; wait; exit $status"
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT out STREQUAL "PIN entered: 4 characters ****\n")
  message(FATAL_ERROR "${host} --port against ${sim}: ${rc}\n${out}${err}")
endif()
if(NOT DEFINED SIMULATE OR SIMULATE)
  foreach(args IN ITEMS "--plugin;${WORK}/root/${lib}/dravoskpin/dravoskpin.so" "")
    execute_process(COMMAND ${RUN} ${host} ${args} --simulate --keys "\\x021234\\x03"
      OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0 OR NOT out STREQUAL "PIN entered: 4 characters ****\n")
      message(FATAL_ERROR "${host} ${args}: ${rc}\n${out}${err}")
    endif()
  endforeach()
endif()
execute_process(COMMAND ${RUN} "${sim}" --version
  OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT out STREQUAL "pinpad-sim ${VERSION}\n")
  message(FATAL_ERROR "pinpad-sim --version: ${rc} ${out}")
endif()
message(STATUS "the packages install, build a host and run")
