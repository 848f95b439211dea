// SPDX-License-Identifier: Apache-2.0
/// The keys of a key file as a device trusts them, loaded with OpenSSL: one PEM or DER key, or a
/// keyring of up to 16 PEM public key blocks, for checking a signature against any of them.
#pragma once

#include "keys/VerifyingKey.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace Korvane::Tavrosk::Pack {

class TrustedKeys {
public:
    /// The most keys one key file may hold.
    static constexpr std::size_t mostKeys = 16;

    /// Loads the key file. With at most one PEM block it is read as VerifyingKey::load reads it;
    /// with several, each block alone (text outside the blocks is ignored), and the file must be
    /// below 64 KiB. Throws PackError naming the file, and the block at fault, when a key is not an
    /// EC public key on a supported curve or there are more than mostKeys blocks.
    static TrustedKeys load(const std::filesystem::path& path);

    /// How many keys the file holds (at least one).
    std::size_t size() const { return keys.size(); }
    /// The key at `index` (from 0), in file order.
    const VerifyingKey& key(std::size_t index) const { return keys.at(index); }
    /// The size of r and s when every key's curve has the same one; nothing otherwise.
    std::optional<std::size_t> scalarSize() const;
    /// The index of the first key, in file order, under which the DER signature verifies over the
    /// digest; nothing when none does.
    std::optional<std::size_t> firstMatch(const std::vector<unsigned char>& digest,
                                          const std::vector<unsigned char>& derSignature) const;

private:
    explicit TrustedKeys(std::vector<VerifyingKey> keys) : keys(std::move(keys)) {}
    std::vector<VerifyingKey> keys;
};

} // namespace Korvane::Tavrosk::Pack
