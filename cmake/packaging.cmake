# SPDX-License-Identifier: MIT
# Packages, made by CPack from the install components:
#   POSIX:   three Debian packages, the way Debian splits a library:
#            dravoskpin (runtime), dravoskpin-dev (headers, dev),
#            dravoskpin-tools (tools);
#   Windows: dravoskpin-<version>-win32.zip / -win64.zip with bin/, include/,
#            LICENSE, README.md, CHANGELOG.md and docs/.
set(CPACK_PACKAGE_NAME dravoskpin)
set(CPACK_PACKAGE_VENDOR "The dravoskpin developers")
set(CPACK_PACKAGE_CONTACT "The dravoskpin developers <dravoskpin@example.org>")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)

if(WIN32)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(bits 64)
  else()
    set(bits 32)
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/README.md
    ${PROJECT_SOURCE_DIR}/CHANGELOG.md DESTINATION . COMPONENT docs)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs DESTINATION . COMPONENT docs)
  set(CPACK_GENERATOR ZIP)
  # Kept apart: include(CPack) leaves the source package's name in
  # CPACK_PACKAGE_FILE_NAME.
  set(DRAVOSKPIN_ZIP_NAME dravoskpin-${PROJECT_VERSION}-win${bits})
  set(CPACK_PACKAGE_FILE_NAME ${DRAVOSKPIN_ZIP_NAME})
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  include(CPack)
  return()
endif()

set(DRAVOSKPIN_DEB_VERSION ${PROJECT_VERSION}-1)
# Each package's /usr/share/doc/<package>: a machine-readable copyright
# file and the changelogs, compressed. In the packages only: a plain
# `cmake --install` leaves them out (EXCLUDE_FROM_ALL), while CPack installs
# component by component and takes them.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
string(REGEX REPLACE "^MIT License\n\nCopyright \\(c\\) [^\n]*\n\n" "" license "${license}")
string(REGEX REPLACE "\n$" "" license "${license}")
string(REGEX REPLACE "\n\n" "\n.\n" license "${license}")
string(REGEX REPLACE "\n" "\n " license "${license}")
file(WRITE ${PROJECT_BINARY_DIR}/debian/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: dravoskpin
Upstream-Contact: ${CPACK_PACKAGE_CONTACT}

Files: *
Copyright: 2026 The dravoskpin developers
License: Expat
 ${license}
")
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.Debian.in
  ${PROJECT_BINARY_DIR}/debian/changelog.Debian @ONLY)
set(doc_files ${PROJECT_BINARY_DIR}/debian/changelog.gz
  ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz)
add_custom_command(OUTPUT ${doc_files}
  COMMAND gzip -9 -n -c ${PROJECT_SOURCE_DIR}/CHANGELOG.md > ${PROJECT_BINARY_DIR}/debian/changelog.gz
  COMMAND gzip -9 -n -c ${PROJECT_BINARY_DIR}/debian/changelog.Debian
          > ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_BINARY_DIR}/debian/changelog.Debian
  VERBATIM)
add_custom_target(debian-docs ALL DEPENDS ${doc_files})
foreach(package_component IN ITEMS "dravoskpin;runtime" "dravoskpin-dev;headers"
                                   "dravoskpin-tools;tools")
  list(GET package_component 0 package)
  list(GET package_component 1 component)
  install(FILES ${PROJECT_BINARY_DIR}/debian/copyright ${doc_files}
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component}
    EXCLUDE_FROM_ALL)
endforeach()

# CPack indents the description's lines for the control file and turns an
# empty line into " .".
# lintian: no errors. The one warning kept, on all three packages, is
# initial-upload-closes-no-bugs: this first release closes no Debian bug, as
# there is none; the packages are for vendors' terminals, not the archive.
set(CPACK_GENERATOR DEB)
if(DRAVOSKPIN_DEB_ARCH)
  # A cross build names its architecture; dpkg-shlibdeps then needs the
  # target's libraries installed as a foreign architecture (libc6:armhf...),
  # and DEB_HOST_ARCH set, as the package presets do.
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${DRAVOSKPIN_DEB_ARCH})
endif()
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_COMPONENTS_ALL runtime headers dev tools)
set(CPACK_COMPONENT_RUNTIME_GROUP runtime)
set(CPACK_COMPONENT_HEADERS_GROUP devel)
set(CPACK_COMPONENT_DEV_GROUP devel)
set(CPACK_COMPONENT_TOOLS_GROUP tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME dravoskpin)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "PIN pad driver module for host applications
dravoskpin is a plug-in that a host application loads at run time to drive
a PIN pad on a serial line. The host owns the port and hands the module a
table of port operations; the module owns the pad's byte protocol.

This package holds the module, in /usr/lib/<multiarch>/dravoskpin/.")

set(CPACK_DEBIAN_DEVEL_PACKAGE_NAME dravoskpin-dev)
set(CPACK_DEBIAN_DEVEL_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVEL_PACKAGE_DEPENDS "dravoskpin (= ${DRAVOSKPIN_DEB_VERSION})")
set(CPACK_DEBIAN_DEVEL_DESCRIPTION "PIN pad driver module for host applications (development files)
dravoskpin is a plug-in that a host application loads at run time to drive
a PIN pad on a serial line.

This package holds the public header, a CMake package and a pkg-config
file, for building hosts that load the module.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME dravoskpin-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "dravoskpin (= ${DRAVOSKPIN_DEB_VERSION})")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "PIN pad driver module for host applications (tools)
dravoskpin is a plug-in that a host application loads at run time to drive
a PIN pad on a serial line.

This package holds pinpad-host, a reference host that drives a pad through
the module; pinpad-sim, a simulated pad on a pseudo-terminal for any host
to open, which also plays recorded or written scenarios; and pinpad-tap,
which shows and records what passes between any host and a real pad.")

include(CPack)
