// SPDX-License-Identifier: Apache-2.0
/// Decides which key of a key file made an ECDSA signature: the one rule that the device's verdict
/// and spkg-pack's --assemble both follow.
///
/// Every key sees the one digest. The first key is checked as it would be alone, so that a file of
/// one key judges exactly as that key does: when no key matches, the first key's outcome stands,
/// a failure it threw included. From three other keys on, SignerRecovery rules out the keys that
/// cannot have signed before they are checked.
#pragma once

#include "crypto/PublicKey.h"
#include "crypto/SHA256.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <span>

namespace Korvane::Tavrosk {

class KeyMatch {
public:
    /// Whether the DER signature is over the digest by the key; throws CryptoException when the
    /// signature does not read as ECDSA under the key.
    using Check = std::function<bool(const Digest& digest, const GroupAndPoint& key,
                                     std::span<const unsigned char> signature)>;

    /// The position (from 0) of the first key, in file order, under which the DER signature
    /// verifies over the digest (Crypto::verify_signature); nothing when none does. When none does
    /// and the first key's check threw a CryptoException, that exception is thrown again.
    static std::optional<std::size_t> firstMatch(const Digest& digest, std::span<const GroupAndPoint> keys,
                                                 std::span<const unsigned char> signature);
    /// firstMatch() with each key checked by `check` in place of Crypto::verify_signature.
    static std::optional<std::size_t> firstMatch(const Digest& digest, std::span<const GroupAndPoint> keys,
                                                 std::span<const unsigned char> signature,
                                                 const Check& check);
};

} // namespace Korvane::Tavrosk
