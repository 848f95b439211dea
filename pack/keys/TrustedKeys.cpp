// SPDX-License-Identifier: Apache-2.0
#include "keys/TrustedKeys.h"

#include "keys/KeyFile.h"
#include "text/PemBlocks.h"
#include "write/InputFile.h"

#include <algorithm>
#include <string_view>

namespace Korvane::Tavrosk::Pack {

namespace {

/// What the device reads of a key file: fewer bytes than this.
constexpr std::uint64_t largestKeyring = 64 * 1024;
/// Read as much as a lone key file may hold, so that such a file is judged as it always was.
constexpr std::uint64_t largestKeyFile = std::uint64_t{1} << 20;

} // namespace

TrustedKeys TrustedKeys::load(const std::filesystem::path& path) {
    const std::vector<unsigned char> bytes = readSmallFile(path, largestKeyFile, "public key");
    const std::vector<std::size_t> starts = PemBlocks::starts(bytes, mostKeys);
    std::vector<VerifyingKey> keys;
    // No start at all is the DER case. The whole file goes to the parser here, and the 64 KiB
    // limit below is not applied.
    if (starts.size() <= 1) {
        keys.push_back(VerifyingKey::fromBytes(bytes, "public key " + inQuotes(path)));
        return TrustedKeys(std::move(keys));
    }
    if (starts.size() > mostKeys) {
        throw PackError("public key " + inQuotes(path) + " holds more than " + std::to_string(mostKeys) +
                        " PEM blocks; a key file trusts at most " + std::to_string(mostKeys) + " keys");
    }
    // 65535 bytes still pass; 65536 are refused.
    if (bytes.size() >= largestKeyring) {
        throw PackError("public key " + inQuotes(path) + " is " + std::to_string(bytes.size()) +
                        " bytes; a key file of several keys must be below 65536 bytes");
    }
    for (std::size_t i = 0; i < starts.size(); ++i) {
        // A block runs to the next start, the last one to the end of the file: starts 0 and 180 in
        // 400 bytes give [0, 180) and [180, 400). Text after a block thus travels with it, and
        // text before the first start is dropped.
        const std::size_t end = i + 1 < starts.size() ? starts[i + 1] : bytes.size();
        const std::vector<unsigned char> block(bytes.begin() + static_cast<std::ptrdiff_t>(starts[i]),
                                               bytes.begin() + static_cast<std::ptrdiff_t>(end));
        // Blocks are numbered from 1 in messages. The first bad one throws, so a keyring is never
        // loaded in part.
        keys.push_back(VerifyingKey::fromBytes(block, "block " + std::to_string(i + 1) + " of public key " +
                                                          inQuotes(path)));
    }
    return TrustedKeys(std::move(keys));
}

std::optional<std::size_t> TrustedKeys::scalarSize() const {
    // front() needs a key to exist; load() adds at least one on each path that returns.
    const std::size_t first = keys.front().scalarSize();
    for (const VerifyingKey& key : keys) {
        if (key.scalarSize() != first) {
            return std::nullopt;
        }
    }
    return first;
}

std::optional<std::size_t> TrustedKeys::firstMatch(const std::vector<unsigned char>& digest,
                                                   const std::vector<unsigned char>& derSignature) const {
    for (std::size_t index = 0; index < keys.size(); ++index) {
        // A signature malformed for this key, or made on another curve, just gives false, so the
        // search goes on to the next key.
        if (keys[index].verifies(digest, derSignature)) {
            return index;
        }
    }
    return std::nullopt;
}

} // namespace Korvane::Tavrosk::Pack
