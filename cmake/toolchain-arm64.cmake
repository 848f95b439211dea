# SPDX-License-Identifier: Apache-2.0
# Cross build for 64-bit ARM (AArch64, Debian's arm64 baseline: Armv8-A), with Debian 12's
# g++-aarch64-linux-gnu: the compilers, the CPU baseline and the emulator only; what a device
# build turns on (static link, size flags, stripping) comes from the arm64 preset
# (CMakePresets.json):
#
#   cmake --preset arm64
#
# CTest (and the test discovery of GoogleTest) run the test programs through qemu-aarch64-static,
# emulating the CPU named by SPKG_QEMU_CPU (empty: the emulator's default, its newest core).

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(SPKG_CROSS_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${SPKG_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${SPKG_CROSS_TRIPLE}-g++)

# Libraries and headers come from the cross toolchain only; programs run at build time (openssl,
# the test-key script) are the build machine's.
set(CMAKE_FIND_ROOT_PATH /usr/${SPKG_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The baseline every arm64 device has; the SHA-2 instructions are used only where the kernel
# reports them (src/crypto/sha256/).
set(CMAKE_C_FLAGS_INIT "-march=armv8-a")
set(CMAKE_CXX_FLAGS_INIT "-march=armv8-a")

set(SPKG_QEMU_CPU "" CACHE STRING "CPU the emulator runs the tests on (empty: its default)")
if(SPKG_QEMU_CPU)
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static -cpu ${SPKG_QEMU_CPU})
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)
endif()
