#include "keys/VerifyingKey.h"

#include "keys/PackageBuilder.h"
#include "keys/SupportedCurves.h"
#include "write/InputFile.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace Korvane::Tavrosk::Pack {

namespace {

constexpr std::uint64_t largestKeyFile = std::uint64_t{1} << 20;

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

/// Parses PEM or DER SubjectPublicKeyInfo bytes; nothing when they hold no public key.
PkeyPtr parsePublicKey(const std::vector<unsigned char>& bytes) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())), BIO_free);
    PkeyPtr key;
    if (bio) {
        key.reset(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    }
    if (!key) {
        const unsigned char* cursor = bytes.data();
        key.reset(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(bytes.size())));
    }
    ERR_clear_error();
    return key;
}

/// The supported curve of an EC key, or null.
const SupportedCurve* curveOf(const EVP_PKEY* key) {
    char name[80];
    size_t length = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &length) != 1) {
        ERR_clear_error();
        return nullptr;
    }
    return SupportedCurves::byOpensslName(std::string(name, length));
}

} // namespace

struct VerifyingKey::Impl {
    PkeyPtr key;
    const SupportedCurve* curve;
};

VerifyingKey::VerifyingKey(std::unique_ptr<Impl> impl) : impl(std::move(impl)) {}
VerifyingKey::VerifyingKey(VerifyingKey&&) noexcept = default;
VerifyingKey& VerifyingKey::operator=(VerifyingKey&&) noexcept = default;
VerifyingKey::~VerifyingKey() = default;

VerifyingKey VerifyingKey::load(const std::filesystem::path& path) {
    return fromBytes(readSmallFile(path, largestKeyFile, "public key"), "public key " + inQuotes(path));
}

VerifyingKey VerifyingKey::fromBytes(const std::vector<unsigned char>& keyBytes, const std::string& source) {
    PkeyPtr key = parsePublicKey(keyBytes);
    if (!key || !EVP_PKEY_is_a(key.get(), "EC")) {
        throw PackError(source + " is not an EC public key (PEM or DER)");
    }
    const SupportedCurve* curve = curveOf(key.get());
    if (curve == nullptr) {
        throw PackError(source + " is not on a supported curve");
    }
    return VerifyingKey(std::make_unique<Impl>(Impl{std::move(key), curve}));
}

std::size_t VerifyingKey::scalarSize() const {
    return SupportedCurves::scalarSize(*impl->curve);
}

bool VerifyingKey::verifies(const std::vector<unsigned char>& digest,
                            const std::vector<unsigned char>& derSignature) const {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new(impl->key.get(), nullptr), EVP_PKEY_CTX_free);
    bool valid = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
                 EVP_PKEY_verify(ctx.get(), derSignature.data(), derSignature.size(), digest.data(),
                                 digest.size()) == 1;
    ERR_clear_error();
    return valid;
}

std::vector<unsigned char> VerifyingKey::fingerprint() const {
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(impl->key.get(), &der);
    if (length <= 0) {
        ERR_clear_error();
        throw PackError("cannot encode a public key to take its fingerprint");
    }
    std::vector<unsigned char> digest(32);
    const bool hashed =
        EVP_Digest(der, static_cast<std::size_t>(length), digest.data(), nullptr, EVP_sha256(), nullptr) == 1;
    OPENSSL_free(der);
    if (!hashed) {
        ERR_clear_error();
        throw PackError("cannot take the SHA-256 fingerprint of a public key");
    }
    return digest;
}

} // namespace Korvane::Tavrosk::Pack
