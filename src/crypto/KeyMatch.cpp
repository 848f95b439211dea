// SPDX-License-Identifier: Apache-2.0
#include "crypto/KeyMatch.h"

#include "crypto/Crypto.h"
#include "crypto/CryptoException.h"
#include "crypto/SignerRecovery.h"

#include <exception>
#include <vector>

namespace Korvane::Tavrosk {

std::optional<std::size_t> KeyMatch::firstMatch(const Digest& digest, std::span<const GroupAndPoint> keys,
                                                std::span<const unsigned char> signature) {
    return firstMatch(digest, keys, signature,
                      [](const Digest& hashed, const GroupAndPoint& key, std::span<const unsigned char> der) {
                          return Crypto::verify_signature(hashed, key, der.data(),
                                                          static_cast<std::uint32_t>(der.size()));
                      });
}

std::optional<std::size_t> KeyMatch::firstMatch(const Digest& digest, std::span<const GroupAndPoint> keys,
                                                std::span<const unsigned char> signature,
                                                const Check& check) {
    if (keys.empty()) {
        return std::nullopt;
    }
    // The first key is checked as it would be alone: without a match its outcome is the verdict.
    std::exception_ptr firstKeyFailure;
    try {
        if (check(digest, keys.front(), signature)) {
            return 0;
        }
    } catch (const CryptoException& error) {
        // A heap run out is no key's outcome, and decides at once, whichever key it stops.
        if (error.outOfMemory()) {
            throw;
        }
        firstKeyFailure = std::current_exception();
    }
    const std::span<const GroupAndPoint> others = keys.subspan(1);
    // With three keys or more after the first, recovering the keys that verify the signature (about
    // one check per curve) costs less than checking each: those that cannot match are skipped.
    const std::vector<bool> possible = others.size() >= 3
                                           ? SignerRecovery::mayHaveSigned(digest, others, signature)
                                           : std::vector<bool>(others.size(), true);
    for (std::size_t index = 0; index < others.size(); ++index) {
        try {
            if (possible[index] && check(digest, others[index], signature)) {
                return index + 1;
            }
        } catch (const CryptoException& error) {
            // Only the first key's failure counts, but not for a heap run out.
            if (error.outOfMemory()) {
                throw;
            }
        }
    }
    if (firstKeyFailure) {
        std::rethrow_exception(firstKeyFailure);
    }
    return std::nullopt;
}

} // namespace Korvane::Tavrosk
