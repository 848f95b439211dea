# SPDX-License-Identifier: Apache-2.0
# Instrumented builds. Both options add their flags to every target of the tree, Mbed TLS and
# GoogleTest included, so include this file before any library is added (the fuzzing build takes
# them off a few of Mbed TLS's files again: cmake/MbedTLS.cmake).
#
#   SPKG_SANITIZE       AddressSanitizer (with LeakSanitizer) and UndefinedBehaviorSanitizer,
#                       halting on the first error
#   SPKG_BUILD_FUZZERS  the libFuzzer targets in fuzz/, with the same sanitizers; needs clang
#   SPKG_COVERAGE       GCC's line and branch counts (scripts/test-coverage.sh reads them)

option(SPKG_SANITIZE "Build everything with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(SPKG_BUILD_FUZZERS "Build the libFuzzer targets (clang only; implies the sanitizers)" OFF)
option(SPKG_COVERAGE "Build everything with GCC's coverage counts" OFF)

set(SPKG_SANITIZER_FLAGS "-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer")

# Appends the flags to the compile and link flags of every language and target kind.
macro(spkg_add_global_flags flags)
  foreach(kind C CXX EXE_LINKER SHARED_LINKER MODULE_LINKER)
    string(APPEND CMAKE_${kind}_FLAGS " ${flags}")
  endforeach()
endmacro()

if(SPKG_BUILD_FUZZERS)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT CMAKE_C_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "SPKG_BUILD_FUZZERS needs clang for C and C++ (CC=clang-14 CXX=clang++-14)")
  endif()
  # Libraries get the coverage instrumentation only; the targets link libFuzzer itself.
  spkg_add_global_flags("${SPKG_SANITIZER_FLAGS} -fsanitize=fuzzer-no-link")
  # The options that build one source file without any of it: for a dependency's file where the
  # instrumentation only costs time.
  set(SPKG_FUZZ_UNINSTRUMENTED_FLAGS -fno-sanitize=address,undefined -fno-sanitize=fuzzer-no-link)
elseif(SPKG_SANITIZE)
  spkg_add_global_flags("${SPKG_SANITIZER_FLAGS}")
endif()
if(SPKG_COVERAGE)
  spkg_add_global_flags("--coverage")
endif()
