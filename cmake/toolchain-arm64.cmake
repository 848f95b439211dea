# SPDX-License-Identifier: Apache-2.0
# Cross build for 64-bit ARM (AArch64, Armv8-A baseline) with Debian 12's g++-aarch64-linux-gnu:
# the compilers, the CPU baseline and the emulator only; what a device build turns on comes from
# the arm64 preset (CMakePresets.json):
#
#   cmake --preset arm64
#
# CTest (and the test discovery of GoogleTest) run the test programs through qemu-aarch64-static.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(SPKG_CROSS_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${SPKG_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${SPKG_CROSS_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${SPKG_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_C_FLAGS_INIT "-march=armv8-a")
set(CMAKE_CXX_FLAGS_INIT "-march=armv8-a")

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)
