// SPDX-License-Identifier: Apache-2.0
#include "keys/VerifyingKey.h"

#include "keys/KeyFile.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace Korvane::Tavrosk::Pack {

// Defined here so that the header needs no OpenSSL types. `key` is owned; `curve` is a plain
// pointer that is not freed here, and fromBytes() makes sure it is not null.
struct VerifyingKey::Impl {
    PkeyPtr key;
    const Curves::Curve* curve;
};

VerifyingKey::VerifyingKey(std::unique_ptr<Impl> impl) : impl(std::move(impl)) {}
VerifyingKey::VerifyingKey(VerifyingKey&&) noexcept = default;
VerifyingKey& VerifyingKey::operator=(VerifyingKey&&) noexcept = default;
// Defaulted here, as are the moves, because deleting an Impl needs its complete type.
VerifyingKey::~VerifyingKey() = default;

VerifyingKey VerifyingKey::load(const std::filesystem::path& path) {
    return fromBytes(KeyFile::read(path, "public key"), "public key " + inQuotes(path));
}

VerifyingKey VerifyingKey::fromBytes(const std::vector<unsigned char>& keyBytes, const std::string& source) {
    PkeyPtr key = KeyFile::parse(keyBytes, KeyFile::Kind::Public);
    // The null test must come first. A key that parses but has another type, such as RSA, is
    // refused here too.
    if (!key || !EVP_PKEY_is_a(key.get(), "EC")) {
        throw PackError(source + " is not an EC public key (PEM or DER)");
    }
    const std::optional<std::string> group = KeyFile::groupName(key.get());
    const Curves::Curve* curve = group ? KeyFile::curveByOpensslName(*group) : nullptr;
    // A key without a group name is refused just like one on an unlisted curve.
    if (curve == nullptr) {
        throw PackError(source + " is not on a supported curve");
    }
    return VerifyingKey(std::make_unique<Impl>(Impl{std::move(key), curve}));
}

std::size_t VerifyingKey::scalarSize() const {
    return KeyFile::scalarSize(*impl->curve);
}

bool VerifyingKey::verifies(const std::vector<unsigned char>& digest,
                            const std::vector<unsigned char>& derSignature) const {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new(impl->key.get(), nullptr), EVP_PKEY_CTX_free);
    // EVP_PKEY_verify() returns 1 for a match, 0 for a mismatch and may return a negative value on
    // error; comparing with 1 keeps a negative result from counting as true.
    bool valid = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
                 EVP_PKEY_verify(ctx.get(), derSignature.data(), derSignature.size(), digest.data(),
                                 digest.size()) == 1;
    // Failed attempts can leave entries in the thread's OpenSSL error queue, where later calls
    // could mistake them for their own.
    ERR_clear_error();
    return valid;
}

std::vector<unsigned char> VerifyingKey::fingerprint() const {
    unsigned char* der = nullptr;
    // With `der` null, OpenSSL allocates the buffer itself, and this method must free it.
    const int length = i2d_PUBKEY(impl->key.get(), &der);
    if (length <= 0) {
        ERR_clear_error();
        throw PackError("cannot encode a public key to take its fingerprint");
    }
    // EVP_Digest() gets no buffer size, so this must hold a full SHA-256 digest of 32 bytes.
    std::vector<unsigned char> digest(32);
    const bool hashed =
        EVP_Digest(der, static_cast<std::size_t>(length), digest.data(), nullptr, EVP_sha256(), nullptr) == 1;
    // Freed before the result is checked, so the throw below does not leak it.
    OPENSSL_free(der);
    if (!hashed) {
        ERR_clear_error();
        throw PackError("cannot take the SHA-256 fingerprint of a public key");
    }
    return digest;
}

} // namespace Korvane::Tavrosk::Pack
