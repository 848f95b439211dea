// SPDX-License-Identifier: Apache-2.0
/// The SHA-256 context of the project's own Mbed TLS SHA-256 module, which hashes many blocks per call.
///
/// Mbed TLS includes this header from <mbedtls/sha256.h> when MBEDTLS_SHA256_ALT is set, so it is
/// plain C. The functions are those of <mbedtls/sha256.h>; Sha256Engine.h chooses the block function.
#ifndef SPKG_SHA256_ALT_H
#define SPKG_SHA256_ALT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Runs the SHA-256 compression function over `count` consecutive 64-byte blocks. */
typedef void (*spkg_sha256_compress_fn)(uint32_t* state, const unsigned char* blocks, size_t count);

typedef struct mbedtls_sha256_context {
    uint32_t state[8];                /* the intermediate digest */
    uint64_t total;                   /* bytes fed so far */
    unsigned char buffer[64];         /* the partial block, total % 64 bytes of it */
    spkg_sha256_compress_fn compress; /* the block function; null until a start */
} mbedtls_sha256_context;

#ifdef __cplusplus
}
#endif

#endif /* SPKG_SHA256_ALT_H */
