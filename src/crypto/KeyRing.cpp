// SPDX-License-Identifier: Apache-2.0
#include "crypto/KeyRing.h"

#include "crypto/CryptoException.h"
#include "io/SmallFile.h"
#include "text/PemBlocks.h"

#include <algorithm>
#include <string_view>

namespace Korvane::Tavrosk {
namespace {

[[noreturn]] void refuse(int code) {
    throw CryptoException("Could not parse public key", code);
}

} // namespace

KeyRing::KeyRing(const std::filesystem::path& path) {
    std::optional<std::vector<unsigned char>> bytes = SmallFile::read(path.c_str(), PublicKey::largestFile);
    if (!bytes) {
        refuse(MBEDTLS_ERR_PK_FILE_IO_ERROR);
    }
    const std::vector<std::size_t> starts = PemBlocks::starts(*bytes, mostKeys);
    if (starts.size() > mostKeys) {
        refuse(MBEDTLS_ERR_PK_BAD_INPUT_DATA);
    }
    if (starts.size() <= 1) {
        loaded.push_back(std::make_unique<PublicKey>(std::move(*bytes)));
        return;
    }
    // Each block runs to the next one's start: what follows its end line is text the parser skips.
    for (std::size_t i = 0; i < starts.size(); ++i) {
        const std::size_t end = i + 1 < starts.size() ? starts[i + 1] : bytes->size();
        const auto first = bytes->begin() + static_cast<std::ptrdiff_t>(starts[i]);
        loaded.push_back(std::make_unique<PublicKey>(
            std::vector<unsigned char>(first, bytes->begin() + static_cast<std::ptrdiff_t>(end))));
    }
}

std::optional<std::vector<GroupAndPoint>> KeyRing::ecdsaKeys() const {
    std::vector<GroupAndPoint> keys;
    keys.reserve(loaded.size());
    for (const std::unique_ptr<PublicKey>& key : loaded) {
        if (!key->canDo(MBEDTLS_PK_ECDSA)) {
            return std::nullopt;
        }
        GroupAndPoint values = key->valuesECP();
        if (loaded.size() > 1 && mbedtls_ecp_get_type(&values.first) != MBEDTLS_ECP_TYPE_SHORT_WEIERSTRASS) {
            return std::nullopt;
        }
        keys.push_back(std::move(values));
    }
    return keys;
}

} // namespace Korvane::Tavrosk
