# SPDX-License-Identifier: MIT
# 32-bit x86 Linux with the host's multilib compilers (g++-12-multilib).
# Debian's g++-multilib, which only adds the /usr/include/asm link, cannot be
# installed beside the ARM cross compilers; the kernel's asm headers serve
# both word sizes, so they are looked for after everything else instead.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_FLAGS_INIT "-m32 -idirafter /usr/include/x86_64-linux-gnu")
set(CMAKE_CXX_FLAGS_INIT "-m32 -idirafter /usr/include/x86_64-linux-gnu")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
# The test programs run here: no emulator is needed.
set(CMAKE_CROSSCOMPILING_EMULATOR "")
