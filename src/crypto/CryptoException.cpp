// SPDX-License-Identifier: Apache-2.0
#include "crypto/CryptoException.h"

#include <mbedtls/asn1.h>
#include <mbedtls/bignum.h>
#include <mbedtls/ecp.h>
#include <mbedtls/pk.h>

#include <utility>

namespace Korvane::Tavrosk {

CryptoException::CryptoException(std::string message, std::int32_t code)
    : message(std::move(message)), errorCode(code) {}

const char* CryptoException::what() const noexcept {
    return message.c_str();
}

bool CryptoException::outOfMemory() const noexcept {
    // Mbed TLS adds a low-level module's code (below 0x80) to a high-level one's: either part can
    // be the allocation that failed.
    if (errorCode >= 0) {
        return false;
    }
    const std::int32_t low = -errorCode & 0x7F;
    const std::int32_t high = -errorCode & ~0x7F;
    return low == -MBEDTLS_ERR_MPI_ALLOC_FAILED || low == -MBEDTLS_ERR_ASN1_ALLOC_FAILED ||
           high == -MBEDTLS_ERR_ECP_ALLOC_FAILED || high == -MBEDTLS_ERR_PK_ALLOC_FAILED;
}

} // namespace Korvane::Tavrosk
