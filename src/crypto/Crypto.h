// SPDX-License-Identifier: Apache-2.0
/// ECDSA verification of a DER-encoded signature over a SHA-256 digest.
#pragma once

#include <cstdint>

#include "crypto/PublicKey.h"
#include "crypto/SHA256.h"

namespace Korvane::Tavrosk::Crypto {

/// True when the DER signature (a SEQUENCE of r and s, exactly `length` bytes) matches the
/// digest under the key's curve and point; false when it does not.
/// Throws CryptoException "Error verifying signature" with the library's code on any other failure,
/// among them an r or s of more than 40,000 bytes (leading zeros included), on every CPU alike.
bool verify_signature(const Digest& digest, const GroupAndPoint& key, const unsigned char* signature,
                      std::uint32_t length);

} // namespace Korvane::Tavrosk::Crypto
