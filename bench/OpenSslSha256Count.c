// SPDX-License-Identifier: Apache-2.0
/* Hashes 1 MiB through OpenSSL's SHA-256 between two getppid() calls, which an instruction counter
 * under emulation takes as the bounds of one measured region (scripts/bench.sh --armhf builds it
 * for armhf against the archive's OpenSSL). The data are those of Sha256InstructionCount.cpp.
 * Prints the digest. */
#include <openssl/evp.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

enum { measuredBytes = 1024 * 1024 };

int main(void) {
    unsigned char* data = malloc(measuredBytes);
    if (data == NULL) {
        return 1;
    }
    for (size_t i = 0; i < measuredBytes; ++i) {
        data[i] = (unsigned char)(i * 131 + 7);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    /* The first call loads OpenSSL's providers: keep it out of the region. */
    if (EVP_Digest(data, 64, digest, &size, EVP_sha256(), NULL) != 1) {
        return 1;
    }
    getppid(); /* the region begins */
    const int hashed = EVP_Digest(data, measuredBytes, digest, &size, EVP_sha256(), NULL);
    getppid(); /* the region ends */
    if (hashed != 1) {
        return 1;
    }
    printf("openssl ");
    for (unsigned int i = 0; i < size; ++i) {
        printf("%02x", digest[i]);
    }
    free(data);
    return printf("\n") < 0;
}
