// SPDX-License-Identifier: Apache-2.0
/// Tells, for the keys of a key file, which ones could have made an ECDSA signature, by recovering
/// the public keys that verify it from the signature itself: once per curve, at about the cost of
/// one verification, instead of one verification per key.
///
/// A filter only: a key it keeps must still be checked by Crypto::verify_signature, and where it
/// cannot tell (a signature it does not read, a curve whose square roots it does not take, any
/// library failure) it keeps every key. It drops a key only when that key cannot verify the
/// signature, so that checking the kept keys in order finds the same first match as checking all.
#pragma once

#include "crypto/PublicKey.h"
#include "crypto/SHA256.h"

#include <span>
#include <vector>

namespace Korvane::Tavrosk {

class SignerRecovery {
public:
    /// One entry per key, in order: false only when the key certainly does not verify the DER
    /// signature over the digest.
    static std::vector<bool> mayHaveSigned(const Digest& digest, std::span<const GroupAndPoint> keys,
                                           std::span<const unsigned char> signature);
};

} // namespace Korvane::Tavrosk
