# SPDX-License-Identifier: Apache-2.0
# Cross build for 32-bit ARM, hard-float (Debian's armhf baseline: Armv7-A, Thumb-2, VFPv3-D16),
# with Debian 12's g++-arm-linux-gnueabihf. Every executable is linked statically, so the device
# needs nothing but the kernel, and the emulator needs no ARM libraries to run the tests.
#
#   cmake -S . -B build/armhf -G Ninja --toolchain cmake/toolchain-armhf.cmake -DSPKG_BUILD_PACK=OFF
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

# The baseline every armhf device has. A 32-bit target also needs 64-bit file offsets: without
# them, opening or examining a package of 2 GiB or more fails before the verifier can judge it;
# and a 64-bit time_t: with a 32-bit one, examining a file dated after January 2038 fails
# (EOVERFLOW), and from then on every newly downloaded package carries such a date.
set(SPKG_ARMHF_FLAGS "-march=armv7-a -mthumb -mfpu=vfpv3-d16 -mfloat-abi=hard -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
# Small code: every function and object in its own section, so the linker can drop the unused ones.
set(SPKG_SIZE_FLAGS "-ffunction-sections -fdata-sections")
set(CMAKE_C_FLAGS_INIT "${SPKG_ARMHF_FLAGS} ${SPKG_SIZE_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${SPKG_ARMHF_FLAGS} ${SPKG_SIZE_FLAGS}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--gc-sections")
# The release build optimises for size. spkg-verify is stripped after its link, beside an unstripped
# copy that the armhf suite examines (src/CMakeLists.txt); a tree configured when the link itself
# stripped is brought in line.
set(CMAKE_EXE_LINKER_FLAGS_MINSIZEREL "" CACHE STRING "Linker flags of MinSizeRel executables" FORCE)
set(CMAKE_BUILD_TYPE MinSizeRel CACHE STRING "Build type (the device build is MinSizeRel)")

set(SPKG_QEMU_CPU "" CACHE STRING "CPU the emulator runs the tests on (empty: its default)")
if(SPKG_QEMU_CPU)
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static -cpu ${SPKG_QEMU_CPU})
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static)
endif()
