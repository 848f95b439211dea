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

# Hardening: bounds-checked C library calls where the size is known (needs optimisation; the
# sanitizers check more, and their runtime replaces those calls), a canary in every function with
# an array or an address taken, relocations read-only after start-up with every symbol bound
# then, and a position-independent executable wherever the link is dynamic (the device build is
# static).
if(NOT SPKG_SANITIZE AND NOT SPKG_BUILD_FUZZERS)
  add_compile_options("$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE>"
                      "$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-D_FORTIFY_SOURCE=2>")
endif()
add_compile_options(-fstack-protector-strong)
add_link_options(-Wl,-z,relro -Wl,-z,now)
if(NOT CMAKE_CROSSCOMPILING)
  include(CheckPIESupported)
  check_pie_supported(LANGUAGES C CXX)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
endif()
