/*
 * Loads EC private keys through OpenSSL, signs SHA-256 digests with them and exports their public
 * and private halves. A key arrives as a file or as bytes, is tried as PEM and then as DER, and
 * becomes a SigningKey only once it proves to be an EC key on a supported curve, so signing and
 * export do not check the key again. Failures there become PackError through one helper that reads
 * OpenSSL's error queue, while the parsing helpers empty that queue so that a failed attempt does
 * not colour a later message.
 */
#include "keys/PackageBuilder.h"

#include "keys/SupportedCurves.h"
#include "write/InputFile.h"
#include "write/Sha256Stream.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <optional>

namespace Korvane::Tavrosk::Pack {

namespace {

// 1 MiB, or 1048576 bytes: the limit handed to readSmallFile for a key file.
constexpr std::uint64_t largestKeyFile = std::uint64_t{1} << 20;

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

/// Throws PackError with `what` and the oldest queued OpenSSL error, clearing the queue.
[[noreturn]] void throwOpenSsl(const std::string& what) {
    // ERR_get_error removes and returns the oldest entry, so it must run before the queue is
    // cleared. It returns 0 when nothing is queued.
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) {
        throw PackError(what);
    }
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    throw PackError(what + " (" + text + ")");
}

std::string bioText(BIO* bio) {
    char* data = nullptr;
    // This gives a pointer into the BIO's own buffer, with no terminating zero, so the string is
    // built from the size and copies the text before the caller frees the BIO.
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

/// Refuses to prompt for a pass phrase: encrypted keys are not loaded.
int noPassphrase(char*, int, int, void*) {
    // OpenSSL takes a negative length as a failed callback, so reading an encrypted PEM key fails.
    return -1;
}

/// The key's curve name as OpenSSL reports it, or nothing for explicit curve parameters.
std::optional<std::string> groupName(const EVP_PKEY* key) {
    char name[80];
    size_t length = 0;
    // A name that does not fit the buffer fails the call too and so counts as no name.
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &length) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    return std::string(name, length);
}

/// Parses PEM or DER private key bytes; nothing when they hold no unencrypted private key.
PkeyPtr parsePrivateKey(const Bytes& bytes) {
    if (bytes.empty()) {
        return nullptr;
    }
    BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    if (!bio) {
        throwOpenSsl("cannot create an OpenSSL memory buffer");
    }
    // PEM goes first because it is recognised by its header line; bytes without one fail here and
    // are then read as DER.
    PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
    if (!key) {
        // d2i_AutoPrivateKey advances the pointer it is given, so it gets a copy and not the
        // vector's own.
        const unsigned char* cursor = bytes.data();
        key.reset(d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(bytes.size())));
    }
    ERR_clear_error();
    return key;
}

} // namespace

// Holds the one reference to the OpenSSL key. A moved-from SigningKey has no Impl, so its other
// methods must not be called.
struct SigningKey::Impl {
    PkeyPtr key;
};

SigningKey::SigningKey(std::unique_ptr<Impl> impl) : impl(std::move(impl)) {}
SigningKey::SigningKey(SigningKey&&) noexcept = default;
SigningKey& SigningKey::operator=(SigningKey&&) noexcept = default;
SigningKey::~SigningKey() = default;

SigningKey SigningKey::load(const std::filesystem::path& path) {
    return fromBytes(readSmallFile(path, largestKeyFile, "key"), "key " + inQuotes(path));
}

SigningKey SigningKey::fromBytes(const Bytes& keyBytes, const std::string& source) {
    PkeyPtr key = parsePrivateKey(keyBytes);
    // The parser accepts other key types as well, RSA for example, so the type is tested
    // separately. The null test must come first.
    if (!key || !EVP_PKEY_is_a(key.get(), "EC")) {
        throw PackError(source + " is not an unencrypted EC private key (PEM or DER)");
    }
    std::optional<std::string> curve = groupName(key.get());
    // A key with explicit parameters has no curve name and is refused even if its numbers equal
    // those of a supported curve.
    if (!curve || SupportedCurves::byOpensslName(*curve) == nullptr) {
        throw PackError(source + " is on curve " + curve.value_or("with explicit parameters") +
                        ", which is not supported");
    }
    return SigningKey(std::make_unique<Impl>(Impl{std::move(key)}));
}

std::string SigningKey::curveName() const {
    std::optional<std::string> name = groupName(impl->key.get());
    if (!name) {
        return {};
    }
    for (const SupportedCurve& curve : SupportedCurves::all()) {
        if (*name == curve.opensslName) {
            return curve.name;
        }
    }
    // No table entry has exactly this spelling, so OpenSSL's own name is returned.
    return *name;
}

Bytes SigningKey::signDigest(const Bytes& digest) const {
    // EVP_PKEY_sign does no hashing here: it signs the bytes as given, so the caller must pass the
    // finished digest and not the message.
    if (digest.size() != 32) {
        throw PackError("a SHA-256 digest has 32 bytes, not " + std::to_string(digest.size()));
    }
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(impl->key.get(), nullptr));
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1) {
        throwOpenSsl("cannot start ECDSA signing");
    }
    std::size_t length = 0;
    // With a null buffer OpenSSL reports only the largest size a signature can have. For a 256-bit
    // order that is 72 bytes: two INTEGERs of up to 35 each and a 2-byte header.
    if (EVP_PKEY_sign(ctx.get(), nullptr, &length, digest.data(), digest.size()) != 1) {
        throwOpenSsl("cannot size the ECDSA signature");
    }
    Bytes signature(length);
    if (EVP_PKEY_sign(ctx.get(), signature.data(), &length, digest.data(), digest.size()) != 1) {
        throwOpenSsl("cannot make the ECDSA signature");
    }
    // The DER of r and s varies in length, so the second call may write fewer bytes than the first
    // announced, for example 70 of 72; the unused tail must go.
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
    // Given a null pointer, i2d_PUBKEY allocates the output itself, and the caller must release it
    // with OPENSSL_free.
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
    // The null cipher writes the private key unencrypted, which is the form that parsePrivateKey
    // can read back.
    if (PEM_write_bio_PrivateKey(bio.get(), impl->key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        throwOpenSsl("cannot write the private key as PEM");
    }
    return bioText(bio.get());
}

const std::vector<std::string>& supportedCurveNames() {
    // Built once, on the first call, in the table's order; later calls return a reference to the
    // same list.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> list;
        for (const SupportedCurve& curve : SupportedCurves::all()) {
            list.emplace_back(curve.name);
        }
        return list;
    }();
    return names;
}

} // namespace Korvane::Tavrosk::Pack
