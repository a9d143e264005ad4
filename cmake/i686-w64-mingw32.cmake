# SPDX-License-Identifier: MIT
# 32-bit Windows with Debian's mingw-w64 compilers (the -posix variants, for
# std::thread and std::mutex in the tests), run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(triple i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
