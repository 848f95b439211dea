// SPDX-License-Identifier: Apache-2.0
#include "crypto/SHA256.h"

#include "crypto/CryptoException.h"

namespace Korvane::Tavrosk {

namespace {
constexpr int selectSha256 = 0; // 1 would select SHA-224
} // namespace

SHA256::SHA256() {
    mbedtls_sha256_init(&context);
    // Starting SHA-256 (not SHA-224) cannot fail, so its result is not examined.
    mbedtls_sha256_starts(&context, selectSha256);
}

SHA256::~SHA256() {
    mbedtls_sha256_free(&context);
}

void SHA256::update(const unsigned char* data, std::uint32_t count) {
    const int result = mbedtls_sha256_update(&context, data, count);
    if (result != 0) {
        throw CryptoException("Could not update SHA256 Calculation", result);
    }
}

Digest SHA256::result() {
    Digest digest{};
    const int result = mbedtls_sha256_finish(&context, digest.data());
    if (result != 0) {
        throw CryptoException("Error retreiving SHA256 Result", result);
    }
    return digest;
}

} // namespace Korvane::Tavrosk
