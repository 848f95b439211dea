// SPDX-License-Identifier: Apache-2.0
/// The keys a device trusts, from one key file: one DER key, or one or more PEM public key
/// blocks (at most 16), every one loaded before any is used, so that a broken entry never quietly
/// shrinks the set.
#pragma once

#include "crypto/PublicKey.h"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace Korvane::Tavrosk {

class KeyRing {
public:
    /// The most keys one key file may hold.
    static constexpr std::size_t mostKeys = 16;

    /// Loads every key of the file, in file order. A file with at most one PEM block (a DER key
    /// included) is loaded whole, as PublicKey loads it; with several, each block alone, text
    /// outside the blocks ignored. Throws CryptoException "Could not parse public key" when the
    /// file is not a regular file of at most PublicKey::largestFile bytes, holds more than mostKeys blocks,
    /// or when any key does not load.
    explicit KeyRing(const std::filesystem::path& path);

    /// The keys, in file order; never empty.
    const std::vector<std::unique_ptr<PublicKey>>& keys() const { return loaded; }

    /// The curve group and point of every key, in file order, for ECDSA; nothing when any key cannot
    /// do ECDSA, or when the file holds several keys and one of them is on a curve that cannot
    /// (x25519, x448: a lone such key keeps its place, and fails at the signature check).
    /// Throws CryptoException as PublicKey::valuesECP does.
    std::optional<std::vector<GroupAndPoint>> ecdsaKeys() const;

private:
    std::vector<std::unique_ptr<PublicKey>> loaded;
};

} // namespace Korvane::Tavrosk
