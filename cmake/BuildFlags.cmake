# SPDX-License-Identifier: Apache-2.0
# Flags every target of the tree compiles and links with, Mbed TLS and GoogleTest included, so
# include this file before any library is added.
#
# The same bytes from any checkout: the source and build folders are mapped out of everything the
# compiler writes (debug information, __FILE__ in our code and in the headers it includes), so the
# build-id, a hash over the linked file, depends on the sources and flags alone. GCC tries the
# last map first, so the build folder (often inside the source folder) comes second.
# A coverage build keeps the real names, where its counts find the sources.
if(NOT SPKG_COVERAGE)
  add_compile_options("-ffile-prefix-map=${PROJECT_SOURCE_DIR}=." "-ffile-prefix-map=${PROJECT_BINARY_DIR}=build")
endif()
add_link_options(-Wl,--build-id=sha1)

# 64-bit file offsets and times on every target, whatever the toolchain: with a 32-bit off_t,
# opening or examining a package of 2 GiB or more fails before the verifier can judge it; with a
# 32-bit time_t, examining a file dated after January 2038 fails (EOVERFLOW). 64-bit targets have
# both already; a 32-bit one gets them from glibc's switches. src/io/LargeFiles.h stops a build
# where either is still 32-bit. On a 32-bit target the prebuilt C++ runtime keeps stat calls of
# 32-bit time of its own (std::filesystem's status queries); the linker drops them, unused, only
# when it collects unused sections, so every executable of a 32-bit target is linked so
# (scripts/check-time64.sh checks the device binary).
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  add_compile_definitions(_FILE_OFFSET_BITS=64 _TIME_BITS=64)
  add_link_options("$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:LINKER:--gc-sections>")
endif()

# What a device build turns on (the armhf and arm64 presets do; a product's recipe chooses):
#   SPKG_STATIC         every executable linked statically: the device needs nothing but the kernel,
#                       and the emulator no target libraries to run the tests
#   SPKG_SIZE_FLAGS     every function and object in a section of its own, unused ones dropped
#   SPKG_STRIP          spkg-verify stripped after its link, with the unstripped copy kept beside it
#                       as spkg-verify.symbols (build systems that strip themselves leave this off)
option(SPKG_STATIC "Link every executable statically" OFF)
option(SPKG_SIZE_FLAGS "Drop unused functions and data at the link (-ffunction-sections -fdata-sections --gc-sections)" OFF)
option(SPKG_STRIP "Strip spkg-verify after its link, keeping an unstripped spkg-verify.symbols" OFF)
if(SPKG_STATIC)
  add_link_options("$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-static>")
endif()
if(SPKG_SIZE_FLAGS)
  add_compile_options(-ffunction-sections -fdata-sections)
  add_link_options("$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:LINKER:--gc-sections>")
endif()

# Hardening: bounds-checked C library calls where the size is known (needs optimisation; the
# sanitizers check more, and their runtime replaces those calls), a canary in every function with
# an array or an address taken, relocations read-only after start-up with every symbol bound
# then, and a position-independent executable wherever the link is dynamic (SPKG_STATIC off).
if(NOT SPKG_SANITIZE AND NOT SPKG_BUILD_FUZZERS)
  add_compile_options("$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE>"
                      "$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-D_FORTIFY_SOURCE=2>")
endif()
add_compile_options(-fstack-protector-strong)
add_link_options(-Wl,-z,relro -Wl,-z,now)
if(NOT SPKG_STATIC)
  include(CheckPIESupported)
  check_pie_supported(LANGUAGES C CXX)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
endif()
