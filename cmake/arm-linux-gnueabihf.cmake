# SPDX-License-Identifier: MIT
# 32-bit ARM Linux, hard-float (Debian's armhf): the 72-byte record under the
# ARM calling convention.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(triple arm-linux-gnueabihf)
set(qemu qemu-arm)
set(DRAVOSKPIN_ABI_NAME armhf)
set(DRAVOSKPIN_DEB_ARCH armhf)
# 64-bit file offsets: under qemu-user the host's kernel hands out 64-bit
# directory positions, which readdir with a 32-bit off_t reports as an
# overflow.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross-common.cmake)
