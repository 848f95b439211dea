# SPDX-License-Identifier: Apache-2.0
# Builds the static mbedcrypto library from the fetched Mbed TLS 3.6 source
# with the project's own configuration header.

# The pin, config/mbedtls.pin: the Debian source package's version and the SHA-256 of its upstream
# archive, mbedtls_UPSTREAM.orig.tar.bz2 (scripts/fetch-mbedtls.sh reads it too).
file(STRINGS "${PROJECT_SOURCE_DIR}/config/mbedtls.pin" SPKG_MBEDTLS_PIN_LINE LIMIT_COUNT 1)
if(NOT SPKG_MBEDTLS_PIN_LINE MATCHES "^(([0-9.]+)-[^ ]+) ([0-9a-f]+)$")
  message(FATAL_ERROR "config/mbedtls.pin holds no \"DEBIAN-VERSION SHA-256\" line")
endif()
set(SPKG_MBEDTLS_PINNED_PACKAGE "${CMAKE_MATCH_1}")
set(SPKG_MBEDTLS_PINNED_VERSION "${CMAKE_MATCH_2}")
set(SPKG_MBEDTLS_PINNED_SHA256 "${CMAKE_MATCH_3}")
set(SPKG_MBEDTLS_PINNED_ARCHIVE "mbedtls_${SPKG_MBEDTLS_PINNED_VERSION}.orig.tar.bz2")

# Where the source comes from, without a network: a tree (SPKG_MBEDTLS_SOURCE_DIR; in a checkout
# scripts/fetch-mbedtls.sh puts one in .deps/), or the pinned archive that a product's recipe
# fetched (SPKG_MBEDTLS_TARBALL), checked against the pin and unpacked into the build tree. The
# archive, when named, is used.
set(SPKG_MBEDTLS_SOURCE_DIR "${PROJECT_SOURCE_DIR}/.deps/mbedtls"
    CACHE PATH "Mbed TLS 3.6 source tree (scripts/fetch-mbedtls.sh puts it there)")
set(SPKG_MBEDTLS_TARBALL "" CACHE FILEPATH
    "The pinned Mbed TLS archive, ${SPKG_MBEDTLS_PINNED_ARCHIVE}, unpacked into the build tree (instead of SPKG_MBEDTLS_SOURCE_DIR)")
set(SPKG_MBEDTLS_RECORD "${SPKG_MBEDTLS_SOURCE_DIR}.source")
if(SPKG_MBEDTLS_TARBALL)
  if(NOT EXISTS "${SPKG_MBEDTLS_TARBALL}")
    message(FATAL_ERROR "SPKG_MBEDTLS_TARBALL names ${SPKG_MBEDTLS_TARBALL}, which does not exist")
  endif()
  file(SHA256 "${SPKG_MBEDTLS_TARBALL}" SPKG_MBEDTLS_TARBALL_SHA256)
  if(NOT SPKG_MBEDTLS_TARBALL_SHA256 STREQUAL SPKG_MBEDTLS_PINNED_SHA256)
    message(FATAL_ERROR "${SPKG_MBEDTLS_TARBALL} has the SHA-256 ${SPKG_MBEDTLS_TARBALL_SHA256}, "
                        "not that of the pinned ${SPKG_MBEDTLS_PINNED_ARCHIVE}: ${SPKG_MBEDTLS_PINNED_SHA256}")
  endif()
  # Unpacked once per archive: the record beside the tree names the archive's SHA-256.
  set(SPKG_MBEDTLS_UNPACKED "${CMAKE_BINARY_DIR}/mbedtls-source")
  set(SPKG_MBEDTLS_RECORD "${SPKG_MBEDTLS_UNPACKED}/tree.source")
  set(SPKG_MBEDTLS_PIN_TEXT "${SPKG_MBEDTLS_PINNED_PACKAGE} ${SPKG_MBEDTLS_PINNED_SHA256}")
  set(SPKG_MBEDTLS_RECORDED "")
  if(EXISTS "${SPKG_MBEDTLS_RECORD}")
    file(READ "${SPKG_MBEDTLS_RECORD}" SPKG_MBEDTLS_RECORDED)
  endif()
  if(NOT SPKG_MBEDTLS_RECORDED STREQUAL "${SPKG_MBEDTLS_PIN_TEXT}\n")
    file(REMOVE_RECURSE "${SPKG_MBEDTLS_UNPACKED}")
    file(ARCHIVE_EXTRACT INPUT "${SPKG_MBEDTLS_TARBALL}" DESTINATION "${SPKG_MBEDTLS_UNPACKED}/unpack")
    file(GLOB SPKG_MBEDTLS_TOP LIST_DIRECTORIES true "${SPKG_MBEDTLS_UNPACKED}/unpack/*")
    list(LENGTH SPKG_MBEDTLS_TOP SPKG_MBEDTLS_TOP_COUNT)
    if(NOT SPKG_MBEDTLS_TOP_COUNT EQUAL 1 OR NOT IS_DIRECTORY "${SPKG_MBEDTLS_TOP}")
      message(FATAL_ERROR "${SPKG_MBEDTLS_TARBALL} does not hold one top folder")
    endif()
    file(RENAME "${SPKG_MBEDTLS_TOP}" "${SPKG_MBEDTLS_UNPACKED}/tree")
    file(REMOVE_RECURSE "${SPKG_MBEDTLS_UNPACKED}/unpack")
    file(WRITE "${SPKG_MBEDTLS_RECORD}" "${SPKG_MBEDTLS_PIN_TEXT}\n")
  endif()
  set(SPKG_MBEDTLS_SOURCE_DIR "${SPKG_MBEDTLS_UNPACKED}/tree")
endif()
if(NOT EXISTS "${SPKG_MBEDTLS_SOURCE_DIR}/CMakeLists.txt")
  message(FATAL_ERROR "No Mbed TLS source at ${SPKG_MBEDTLS_SOURCE_DIR}: set SPKG_MBEDTLS_SOURCE_DIR to the "
                      "unpacked ${SPKG_MBEDTLS_PINNED_ARCHIVE}, or SPKG_MBEDTLS_TARBALL to the archive itself "
                      "(SHA-256 ${SPKG_MBEDTLS_PINNED_SHA256})")
endif()

# What the tools were built with, for spkg-pack --version: the version in the source, and the pin
# recorded beside the tree, by scripts/fetch-mbedtls.sh or above for an archive (the Debian source
# package's version and the SHA-256 of its upstream archive). No path: the text is the same from
# any checkout.
file(STRINGS "${SPKG_MBEDTLS_SOURCE_DIR}/include/mbedtls/build_info.h" SPKG_MBEDTLS_VERSION_LINE
     REGEX "^#define MBEDTLS_VERSION_STRING +\"[0-9.]+\"")
string(REGEX REPLACE ".*\"([0-9.]+)\".*" "\\1" SPKG_MBEDTLS_VERSION "${SPKG_MBEDTLS_VERSION_LINE}")
if(NOT SPKG_MBEDTLS_VERSION MATCHES "^3\\.6\\.")
  message(FATAL_ERROR "Mbed TLS at ${SPKG_MBEDTLS_SOURCE_DIR} is version '${SPKG_MBEDTLS_VERSION}'; the tools need 3.6")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${SPKG_MBEDTLS_RECORD}")
set(SPKG_MBEDTLS_ORIGIN "Mbed TLS ${SPKG_MBEDTLS_VERSION}, from a source tree that scripts/fetch-mbedtls.sh did not fetch")
if(EXISTS "${SPKG_MBEDTLS_RECORD}")
  file(STRINGS "${SPKG_MBEDTLS_RECORD}" SPKG_MBEDTLS_PIN LIMIT_COUNT 1)
  if(SPKG_MBEDTLS_PIN MATCHES "^([^ ]+) ([0-9a-f]+)$")
    set(SPKG_MBEDTLS_ORIGIN "Mbed TLS ${SPKG_MBEDTLS_VERSION}, from Debian's source package mbedtls \
${CMAKE_MATCH_1} (mbedtls_${SPKG_MBEDTLS_VERSION}.orig.tar.bz2, SHA-256 ${CMAKE_MATCH_2})")
  endif()
endif()

# Its cmake_minimum_required leaves CMP0077 old, so plain variables would be
# overridden by its option() calls: set them in the cache.
set(ENABLE_PROGRAMS OFF CACHE BOOL "" FORCE)
set(ENABLE_TESTING OFF CACHE BOOL "" FORCE)
set(USE_SHARED_MBEDTLS_LIBRARY OFF CACHE BOOL "" FORCE)
set(USE_STATIC_MBEDTLS_LIBRARY ON CACHE BOOL "" FORCE)
set(MBEDTLS_FATAL_WARNINGS OFF CACHE BOOL "" FORCE)
set(MBEDTLS_CONFIG_FILE "${PROJECT_SOURCE_DIR}/config/spkg_mbedtls_config.h"
    CACHE FILEPATH "" FORCE)

# A source tree outside the project's folder is mapped out of the binaries too, but in a coverage
# build: there gcov must find the library's headers, whose inline functions our counts include, or
# gcovr leaves out every file that calls one.
if(NOT SPKG_COVERAGE)
  add_compile_options("-ffile-prefix-map=${SPKG_MBEDTLS_SOURCE_DIR}=mbedtls")
endif()
add_subdirectory("${SPKG_MBEDTLS_SOURCE_DIR}" "${CMAKE_BINARY_DIR}/mbedtls" EXCLUDE_FROM_ALL)
set(SPKG_MBEDTLS_ECC_SOURCES bignum.c bignum_core.c ecp.c ecp_curves.c)
# Elliptic-curve arithmetic is nearly all of a verification but the hashing: its files are
# optimised for speed even where the rest is optimised for size (the device build). The fuzzing
# build leaves them without the sanitizers and the fuzzer's coverage, which made nine tenths of a
# fuzzed verification; the project's code, the rest of Mbed TLS (the parsing of keys and
# signatures) and the project's SHA-256 module keep both.
list(TRANSFORM SPKG_MBEDTLS_ECC_SOURCES PREPEND "${SPKG_MBEDTLS_SOURCE_DIR}/library/")
set_source_files_properties(${SPKG_MBEDTLS_ECC_SOURCES} TARGET_DIRECTORY mbedcrypto
  PROPERTIES COMPILE_OPTIONS "$<$<CONFIG:MinSizeRel>:-O2>;${SPKG_FUZZ_UNINSTRUMENTED_FLAGS}")
# The library's headers are not ours: keep their warnings out of our builds.
set_target_properties(mbedcrypto PROPERTIES SYSTEM ON)

# The project's SHA-256 module replaces the library's (MBEDTLS_SHA256_ALT in the configuration):
# compiled with the project's warnings, then linked into mbedcrypto. Its directory holds
# sha256_alt.h, which <mbedtls/sha256.h> includes, so every user of the library sees it.
set(SPKG_SHA256_DIR "${PROJECT_SOURCE_DIR}/src/crypto/sha256")
add_library(spkg_sha256 OBJECT
  "${SPKG_SHA256_DIR}/Sha256Module.cpp"
  "${SPKG_SHA256_DIR}/PortableCompress.cpp"
  "${SPKG_SHA256_DIR}/ShaNiCompress.cpp"
  "${SPKG_SHA256_DIR}/ArmScalarCompress.cpp"
  "${SPKG_SHA256_DIR}/NeonCompress.cpp"
  "${SPKG_SHA256_DIR}/ArmCryptoCompress.cpp"
  "${SPKG_SHA256_DIR}/Arm64NeonCompress.cpp"
  "${SPKG_SHA256_DIR}/Arm64CryptoCompress.cpp")
target_include_directories(spkg_sha256 PUBLIC "${SPKG_SHA256_DIR}" PRIVATE "${PROJECT_SOURCE_DIR}/src")
target_include_directories(spkg_sha256 SYSTEM PRIVATE
  $<TARGET_PROPERTY:mbedcrypto,INTERFACE_INCLUDE_DIRECTORIES>)
target_compile_definitions(spkg_sha256 PRIVATE
  $<TARGET_PROPERTY:mbedcrypto,INTERFACE_COMPILE_DEFINITIONS>)
target_link_libraries(spkg_sha256 PRIVATE spkg_warnings)
target_sources(mbedcrypto PRIVATE $<TARGET_OBJECTS:spkg_sha256>)
target_include_directories(mbedcrypto PUBLIC "${SPKG_SHA256_DIR}")
# The library's bundled third-party parts include <mbedtls/sha256.h> without linking mbedcrypto.
foreach(part everest p256m)
  if(TARGET ${part})
    target_include_directories(${part} PRIVATE "${SPKG_SHA256_DIR}")
  endif()
endforeach()
