// SPDX-License-Identifier: Apache-2.0
#include "keys/SigningKey.h"

#include "keys/KeyFile.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <optional>

namespace Korvane::Tavrosk::Pack {

namespace {

struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

std::string bioText(BIO* bio) {
    // BIO_get_mem_data lends a pointer into the BIO's memory, which dies with the BIO; the
    // returned string is a copy.
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    if (size < 0 || data == nullptr) {
        throwOpenSsl("cannot read an OpenSSL memory buffer");
    }
    return std::string(data, static_cast<std::size_t>(size));
}

BioPtr newMemoryBio() {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) {
        throwOpenSsl("cannot create an OpenSSL memory buffer");
    }
    return bio;
}

} // namespace

// Owns the key. Since it is reached through a pointer that a move leaves null, a moved-from
// SigningKey may only be assigned to or destroyed.
struct SigningKey::Impl {
    PkeyPtr key;
};

SigningKey::SigningKey(std::unique_ptr<Impl> impl) : impl(std::move(impl)) {}
SigningKey::SigningKey(SigningKey&&) noexcept = default;
SigningKey& SigningKey::operator=(SigningKey&&) noexcept = default;
// Must be defined after Impl is complete, because deleting through unique_ptr needs the full type.
SigningKey::~SigningKey() = default;

SigningKey SigningKey::load(const std::filesystem::path& path) {
    // The quoted path becomes the subject of every message that fromBytes throws.
    return fromBytes(KeyFile::read(path, "key"), "key " + inQuotes(path));
}

SigningKey SigningKey::fromBytes(const Bytes& keyBytes, const std::string& source) {
    PkeyPtr key = KeyFile::parsePrivate(keyBytes);
    // parsePrivate returns null for encrypted or unreadable input, and keys of other types, such
    // as RSA, parse without error; both cases end here.
    if (!key || !EVP_PKEY_is_a(key.get(), "EC")) {
        throw PackError(source + " is not an unencrypted EC private key (PEM or DER)");
    }
    std::optional<std::string> curve = KeyFile::groupName(key.get());
    // The lookup compares NIDs, so an alias such as "P-256" is accepted as well as "prime256v1".
    if (!curve || KeyFile::curveByOpensslName(*curve) == nullptr) {
        throw PackError(source + " is on curve " + curve.value_or("with explicit parameters") +
                        ", which is not supported");
    }
    return SigningKey(std::make_unique<Impl>(Impl{std::move(key)}));
}

std::string SigningKey::curveName() const {
    std::optional<std::string> name = KeyFile::groupName(impl->key.get());
    if (!name) {
        return {};
    }
    for (const Curves::Curve& curve : Curves::supported) {
        // This compares spellings, unlike the check at load. A key that reports an alias of a
        // supported curve therefore falls through and gets OpenSSL's name back.
        if (*name == curve.opensslName) {
            return curve.name;
        }
    }
    return *name;
}

Bytes SigningKey::signDigest(const Bytes& digest) const {
    // The bytes are signed as they stand, without hashing, so a message passed by mistake is
    // stopped here unless it has exactly 32 bytes.
    if (digest.size() != 32) {
        throw PackError("a SHA-256 digest has 32 bytes, not " + std::to_string(digest.size()));
    }
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(impl->key.get(), nullptr));
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1) {
        throwOpenSsl("cannot start ECDSA signing");
    }
    std::size_t length = 0;
    // Asks for the largest possible size first; `length` then tells the second call how much room
    // the buffer has.
    if (EVP_PKEY_sign(ctx.get(), nullptr, &length, digest.data(), digest.size()) != 1) {
        throwOpenSsl("cannot size the ECDSA signature");
    }
    Bytes signature(length);
    if (EVP_PKEY_sign(ctx.get(), signature.data(), &length, digest.data(), digest.size()) != 1) {
        throwOpenSsl("cannot make the ECDSA signature");
    }
    // The second call sets `length` to the bytes really written. DER drops leading zero bytes of r
    // and s, so a signature can be shorter than the maximum, and zeros left at the end would not
    // belong to it.
    signature.resize(length);
    return signature;
}

std::string SigningKey::publicKeyPem() const {
    BioPtr bio = newMemoryBio();
    if (PEM_write_bio_PUBKEY(bio.get(), impl->key.get()) != 1) {
        throwOpenSsl("cannot write the public key as PEM");
    }
    return bioText(bio.get());
}

Bytes SigningKey::publicKeyDer() const {
    unsigned char* der = nullptr;
    // OpenSSL allocates the buffer because `der` is null, so the bytes are copied out and the
    // buffer is released with OPENSSL_free, not delete.
    int length = i2d_PUBKEY(impl->key.get(), &der);
    if (length <= 0) {
        throwOpenSsl("cannot write the public key as DER");
    }
    Bytes bytes(der, der + length);
    OPENSSL_free(der);
    return bytes;
}

std::string SigningKey::privateKeyPem() const {
    BioPtr bio = newMemoryBio();
    // No cipher and no pass phrase are given, so the text holds the private key in the clear, and
    // fromBytes can load it again.
    if (PEM_write_bio_PrivateKey(bio.get(), impl->key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        throwOpenSsl("cannot write the private key as PEM");
    }
    return bioText(bio.get());
}

} // namespace Korvane::Tavrosk::Pack
