# SPDX-License-Identifier: MIT
# 64-bit ARM Linux (Debian's arm64).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(triple aarch64-linux-gnu)
set(qemu qemu-aarch64)
set(DRAVOSKPIN_ABI_NAME arm64)
set(DRAVOSKPIN_DEB_ARCH arm64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross-common.cmake)
