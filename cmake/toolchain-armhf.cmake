# SPDX-License-Identifier: Apache-2.0
# Cross build for 32-bit ARM, hard-float (Debian's armhf baseline: Armv7-A, Thumb-2, VFPv3-D16),
# with Debian 12's g++-arm-linux-gnueabihf: the compilers, the CPU baseline and the emulator only.
# What the tool needs of any build (64-bit file offsets and times) comes from the project itself;
# what a device build turns on (static link, size flags, stripping) from the armhf preset
# (CMakePresets.json):
#
#   cmake --preset armhf
#
# CTest (and the test discovery of GoogleTest) run the test programs through qemu-arm-static,
# emulating the CPU named by SPKG_QEMU_CPU (empty: the emulator's default, the newest 32-bit core).

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)

set(SPKG_CROSS_TRIPLE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${SPKG_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${SPKG_CROSS_TRIPLE}-g++)

# Libraries and headers come from the cross toolchain only; programs run at build time (openssl,
# the test-key script) are the build machine's.
set(CMAKE_FIND_ROOT_PATH /usr/${SPKG_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The baseline every armhf device has.
set(SPKG_ARMHF_FLAGS "-march=armv7-a -mthumb -mfpu=vfpv3-d16 -mfloat-abi=hard")
set(CMAKE_C_FLAGS_INIT "${SPKG_ARMHF_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${SPKG_ARMHF_FLAGS}")

set(SPKG_QEMU_CPU "" CACHE STRING "CPU the emulator runs the tests on (empty: its default)")
if(SPKG_QEMU_CPU)
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static -cpu ${SPKG_QEMU_CPU})
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static)
endif()
