// SPDX-License-Identifier: Apache-2.0
#include "keys/DeviceKeys.h"

#include "crypto/CryptoException.h"
#include "crypto/KeyMatch.h"
#include "crypto/KeyRing.h"
#include "crypto/SHA256.h"

#include <mbedtls/bignum.h>

#include <algorithm>

namespace Korvane::Tavrosk::Pack {

// Defined here so that the header needs only a forward declaration of KeyRing. The list comes from
// the same ring at load, and the two stay together because some queries go to the ring and others
// to the list.
struct DeviceKeys::Loaded {
    KeyRing ring;
    std::vector<GroupAndPoint> keys;
};

DeviceKeys::DeviceKeys(std::unique_ptr<Loaded> loaded) : loaded(std::move(loaded)) {}
DeviceKeys::DeviceKeys(DeviceKeys&&) noexcept = default;
DeviceKeys& DeviceKeys::operator=(DeviceKeys&&) noexcept = default;
// Defaulted here, where Loaded is complete, because unique_ptr needs the full type to delete it;
// the moves above are here for the same reason. A moved-from object holds null and may only be
// assigned to or destroyed.
DeviceKeys::~DeviceKeys() = default;

DeviceKeys DeviceKeys::load(const std::filesystem::path& path) {
    const std::string refused = "public key " + inQuotes(path) + " is refused by the device: ";
    try {
        KeyRing ring(path);
        if (const std::optional<KeyRing::Refusal> refusal = ring.ecdsaRefusal()) {
            throw PackError(refused + KeyRing::describe(*refusal));
        }
        // Must run before the ring is moved from in the next statement. value() throws
        // std::bad_optional_access when there is no list, so refusals are reported first.
        std::optional<std::vector<GroupAndPoint>> keys = ring.ecdsaKeys();
        return DeviceKeys(std::make_unique<Loaded>(Loaded{std::move(ring), std::move(keys.value())}));
    } catch (const KeyRing::Refused& error) {
        throw PackError(refused + KeyRing::describe(error.refusal));
    } catch (const CryptoException& error) {
        throw PackError(refused + error.what());
    }
}

std::size_t DeviceKeys::size() const {
    return loaded->keys.size();
}

std::string DeviceKeys::curveName(std::size_t index) const {
    return loaded->ring.curveName(index);
}

Bytes DeviceKeys::fingerprint(std::size_t index) const {
    const Bytes der = loaded->ring.subjectPublicKeyInfo(index);
    SHA256 hash;
    hash.update(der.data(), static_cast<std::uint32_t>(der.size()));
    const Digest digest = hash.result();
    return Bytes(digest.begin(), digest.end());
}

std::optional<std::size_t> DeviceKeys::scalarSize() const {
    // N is the order of the curve's group, and adding 7 rounds its bits up to whole bytes: 256
    // bits give 32, and 521 give 528 / 8 = 66.
    auto sizeOf = [](const GroupAndPoint& key) { return (mbedtls_mpi_bitlen(&key.first.N) + 7) / 8; };
    // front() needs a list with at least one key.
    const std::size_t first = sizeOf(loaded->keys.front());
    const bool same = std::all_of(loaded->keys.begin(), loaded->keys.end(),
                                  [&](const GroupAndPoint& key) { return sizeOf(key) == first; });
    return same ? std::optional<std::size_t>(first) : std::nullopt;
}

std::span<const GroupAndPoint> DeviceKeys::ecdsaKeys() const {
    return loaded->keys;
}

std::optional<std::size_t> DeviceKeys::firstMatch(const Bytes& digest, const Bytes& derSignature) const {
    // The copy below fills a fixed-size array: a longer digest would run past its end.
    if (digest.size() != Digest().size()) {
        return std::nullopt;
    }
    Digest hashed;
    std::copy(digest.begin(), digest.end(), hashed.begin());
    try {
        return KeyMatch::firstMatch(hashed, loaded->keys, derSignature);
    } catch (const CryptoException&) {
        // The first key's failure to read the signature, with no key matching: none verifies it.
        return std::nullopt;
    }
}

} // namespace Korvane::Tavrosk::Pack
