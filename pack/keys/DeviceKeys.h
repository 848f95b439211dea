// SPDX-License-Identifier: Apache-2.0
/// The keys of a key file exactly as a device loads them: crypto/KeyRing, the verifier's own code,
/// for --inspect, --assemble and --list-keys. A file this accepts is one the device accepts.
#pragma once

#include "PackError.h"
#include "crypto/PublicKey.h"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace Korvane::Tavrosk {
class KeyRing;
}

namespace Korvane::Tavrosk::Pack {

class DeviceKeys {
public:
    /// Loads the key file as the device does. Throws PackError naming the file, the block or line at
    /// fault and the reason when the device would refuse it (its status 2).
    static DeviceKeys load(const std::filesystem::path& path);

    DeviceKeys(DeviceKeys&&) noexcept;
    DeviceKeys& operator=(DeviceKeys&&) noexcept;
    ~DeviceKeys();

    /// How many keys the file holds (at least one).
    std::size_t size() const;
    /// The curve of key `index` (from 0): the table's name, or "x25519", "x448".
    std::string curveName(std::size_t index) const;
    /// The SHA-256 of key `index`'s DER SubjectPublicKeyInfo in its minimal encoding, whatever
    /// encoding the file used (KeyRing::subjectPublicKeyInfo).
    Bytes fingerprint(std::size_t index) const;
    /// The size of r and s when every key's curve has the same one; nothing otherwise.
    std::optional<std::size_t> scalarSize() const;
    /// The keys as the device's judgement takes them (KeyRing::ecdsaKeys()), in file order; valid
    /// while this object lives.
    std::span<const GroupAndPoint> ecdsaKeys() const;
    /// The index of the first key, in file order, under which the DER signature verifies over the
    /// 32-byte digest, by the device's own rule (crypto/KeyMatch); nothing when none does (a
    /// signature the first key cannot read included, when no other key verifies it).
    std::optional<std::size_t> firstMatch(const Bytes& digest, const Bytes& derSignature) const;

private:
    struct Loaded;
    explicit DeviceKeys(std::unique_ptr<Loaded> loaded);
    std::unique_ptr<Loaded> loaded;
};

} // namespace Korvane::Tavrosk::Pack
