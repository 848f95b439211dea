// SPDX-License-Identifier: Apache-2.0
/// Streaming SHA-256 over data fed in pieces of any size.
#pragma once

#include <array>
#include <cstdint>

#include <mbedtls/sha256.h>

namespace Korvane::Tavrosk {

/// One SHA-256 output.
using Digest = std::array<unsigned char, 32>;

class SHA256 {
public:
    /// Starts a SHA-256 (not SHA-224) computation.
    SHA256();
    /// Frees the hash's library context.
    ~SHA256();
    SHA256(const SHA256&) = delete;
    SHA256& operator=(const SHA256&) = delete;

    /// Feeds `count` bytes; a count of 0 changes nothing.
    /// Throws CryptoException "Could not update SHA256 Calculation" on failure.
    void update(const unsigned char* data, std::uint32_t count);
    /// Finishes the computation; no update or result may follow.
    /// Throws CryptoException "Error retreiving SHA256 Result" on failure.
    Digest result();

private:
    mbedtls_sha256_context context;
};

} // namespace Korvane::Tavrosk
