// SPDX-License-Identifier: Apache-2.0
#include "crypto/PublicKey.h"

#include "crypto/CryptoException.h"
#include "io/SmallFile.h"
#include "text/KeyFileText.h"

namespace Korvane::Tavrosk {
namespace {

/// How many of the key file's bytes, with a NUL added behind them, the parser is given: a PEM
/// text counts its NUL, as the parser requires; DER does not.
std::size_t parsedLength(std::vector<unsigned char>& bytes) {
    const std::size_t size = bytes.size();
    const bool text = KeyFileText::isText(bytes);
    bytes.push_back('\0');
    return text ? size + 1 : size;
}

} // namespace

GroupAndPoint::GroupAndPoint() {
    mbedtls_ecp_group_init(&first);
    mbedtls_ecp_point_init(&second);
}

GroupAndPoint::~GroupAndPoint() {
    mbedtls_ecp_group_free(&first);
    mbedtls_ecp_point_free(&second);
}

// The library structures own their memory through plain pointers: taking them over is a
// shallow copy, after which the source is re-initialised so that freeing it frees nothing.
GroupAndPoint::GroupAndPoint(GroupAndPoint&& other) noexcept : first(other.first), second(other.second) {
    mbedtls_ecp_group_init(&other.first);
    mbedtls_ecp_point_init(&other.second);
}

GroupAndPoint& GroupAndPoint::operator=(GroupAndPoint&& other) noexcept {
    if (this != &other) {
        mbedtls_ecp_group_free(&first);
        mbedtls_ecp_point_free(&second);
        first = other.first;
        second = other.second;
        mbedtls_ecp_group_init(&other.first);
        mbedtls_ecp_point_init(&other.second);
    }
    return *this;
}

PublicKey::PublicKey(const std::filesystem::path& path) {
    mbedtls_pk_init(&context);
    std::optional<std::vector<unsigned char>> bytes = SmallFile::read(path.c_str(), KeyFileText::largestFile);
    if (!bytes) {
        mbedtls_pk_free(&context);
        throw CryptoException("Could not parse public key", MBEDTLS_ERR_PK_FILE_IO_ERROR);
    }
    parse(*bytes);
}

PublicKey::PublicKey(std::vector<unsigned char> bytes) {
    mbedtls_pk_init(&context);
    parse(bytes);
}

void PublicKey::parse(std::vector<unsigned char>& bytes) {
    // The length first: adding the NUL may move the bytes.
    const std::size_t length = parsedLength(bytes);
    const int result = mbedtls_pk_parse_public_key(&context, bytes.data(), length);
    if (result != 0) {
        // No object is left behind to free the context, so free it here.
        mbedtls_pk_free(&context);
        throw CryptoException("Could not parse public key", result);
    }
}

PublicKey::~PublicKey() {
    mbedtls_pk_free(&context);
}

bool PublicKey::canDo(mbedtls_pk_type_t type) const {
    return mbedtls_pk_can_do(&context, type) == 1;
}

GroupAndPoint PublicKey::valuesECP() const {
    // Null unless the key is an EC key (ECKEY, ECKEY_DH or ECDSA) that holds a key pair.
    const mbedtls_ecp_keypair* keyPair = mbedtls_pk_ec(context);
    if (keyPair == nullptr) {
        throw CryptoException("Can not treat public key as an Ecliptic Curve Point", -1);
    }
    GroupAndPoint values;
    const int result = mbedtls_ecp_export(keyPair, &values.first, nullptr, &values.second);
    if (result != 0) {
        throw CryptoException("Can not export public key parameters", result);
    }
    return values;
}

} // namespace Korvane::Tavrosk
