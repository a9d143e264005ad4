# SPDX-License-Identifier: MIT
# Linux on another processor with Debian's cross compilers; the programs run
# under qemu-user with the cross sysroot as their root for libraries. Set
# `triple` and `qemu` first.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${triple}-gcc)
set(CMAKE_CXX_COMPILER ${triple}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${triple})
set(CMAKE_FIND_ROOT_PATH /usr/${triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The loader of the sysroot reads the host's /etc/ld.so.cache, which names
# the target's libraries of a foreign-architecture install (libc6:armhf)
# when there is one; a loader and a C library of two builds crash at the
# first thread. The library path keeps the sysroot's own.
set(CMAKE_CROSSCOMPILING_EMULATOR ${qemu} -L /usr/${triple}
  -E LD_LIBRARY_PATH=/usr/${triple}/lib)
# GNUInstallDirs leaves out the multiarch folder when cross-compiling; a
# Debian package of this architecture puts its libraries there.
set(CMAKE_INSTALL_LIBDIR lib/${triple} CACHE PATH "Object code libraries")
