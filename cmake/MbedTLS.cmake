# Builds the static mbedcrypto library from the fetched Mbed TLS 3.6 source
# with the project's own configuration header.

set(SPKG_MBEDTLS_SOURCE_DIR "${PROJECT_SOURCE_DIR}/.deps/mbedtls"
    CACHE PATH "Mbed TLS 3.6 source tree (scripts/fetch-mbedtls.sh puts it there)")
if(NOT EXISTS "${SPKG_MBEDTLS_SOURCE_DIR}/CMakeLists.txt")
  message(FATAL_ERROR "No Mbed TLS source at ${SPKG_MBEDTLS_SOURCE_DIR}: run scripts/fetch-mbedtls.sh")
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

add_subdirectory("${SPKG_MBEDTLS_SOURCE_DIR}" "${CMAKE_BINARY_DIR}/mbedtls" EXCLUDE_FROM_ALL)
# The library's headers are not ours: keep their warnings out of our builds.
set_target_properties(mbedcrypto PROPERTIES SYSTEM ON)
