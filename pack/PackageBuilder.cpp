#include "PackageBuilder.h"

#include "InputFile.h"
#include "Sha256Stream.h"
#include "SupportedCurves.h"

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

constexpr std::array<unsigned char, 6> magic = {'V', 'O', 'R', 'K', 'S', 'F'};
constexpr std::size_t recordHeaderSize = 5;
constexpr std::size_t metadataVersionSize = 2;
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
    return -1;
}

/// The name under which OpenSSL knows `curveName`; other names pass through unchanged.
std::string opensslCurveName(const std::string& curveName) {
    for (const SupportedCurve& curve : SupportedCurves::all()) {
        if (curveName == curve.name) {
            return curve.opensslName;
        }
    }
    return curveName;
}

/// The key's curve name as OpenSSL reports it, or nothing for explicit curve parameters.
std::optional<std::string> groupName(const EVP_PKEY* key) {
    char name[80];
    size_t length = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &length) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    return std::string(name, length);
}

/// Parses PEM or DER private key bytes; nothing when they hold no unencrypted private key.
PkeyPtr parsePrivateKey(const Bytes& bytes) {
    BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    if (!bio) {
        throwOpenSsl("cannot create an OpenSSL memory buffer");
    }
    PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
    if (!key) {
        const unsigned char* cursor = bytes.data();
        key.reset(d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(bytes.size())));
    }
    ERR_clear_error();
    return key;
}

void appendLittleEndian(Bytes& out, std::uint64_t value, int byteCount) {
    for (int i = 0; i < byteCount; ++i) {
        out.push_back(static_cast<unsigned char>(value >> (8 * i)));
    }
}

void appendBigEndian(Bytes& out, std::uint64_t value, int byteCount) {
    for (int i = byteCount - 1; i >= 0; --i) {
        out.push_back(static_cast<unsigned char>(value >> (8 * i)));
    }
}

Bytes recordHeader(std::uint8_t type, std::uint32_t length) {
    Bytes header{type};
    appendLittleEndian(header, length, 4);
    return header;
}

/// The number of long-form length bytes `form` writes, or 0 for the short form; checks that it fits.
int lengthByteCount(std::size_t contentLength, LengthForm form) {
    struct Limit {
        LengthForm form;
        int byteCount;
        std::uint64_t largest;
    };
    constexpr std::array<Limit, 4> limits = {{
        {LengthForm::Short, 0, 0x7F},
        {LengthForm::Long81, 1, 0xFF},
        {LengthForm::Long82, 2, 0xFFFF},
        {LengthForm::Long83, 3, 0xFFFFFF},
    }};
    for (const Limit& limit : limits) {
        bool fits = contentLength <= limit.largest;
        if (form == limit.form) {
            if (!fits) {
                throw PackError("a SEQUENCE length of " + std::to_string(contentLength) +
                                " does not fit the requested length form");
            }
            return limit.byteCount;
        }
        if (form == LengthForm::Shortest && fits) {
            return limit.byteCount;
        }
    }
    if (contentLength <= 0xFFFFFFFFu) {
        return 4; // the shortest DER form of a length beyond 16 MiB
    }
    throw PackError("a SEQUENCE length of " + std::to_string(contentLength) + " is beyond 4 length bytes");
}

} // namespace

struct SigningKey::Impl {
    PkeyPtr key;
};

SigningKey::SigningKey(std::unique_ptr<Impl> impl) : impl(std::move(impl)) {}
SigningKey::SigningKey(SigningKey&&) noexcept = default;
SigningKey& SigningKey::operator=(SigningKey&&) noexcept = default;
SigningKey::~SigningKey() = default;

SigningKey SigningKey::load(const std::filesystem::path& path) {
    PkeyPtr key = parsePrivateKey(readSmallFile(path, largestKeyFile, "key"));
    if (!key || !EVP_PKEY_is_a(key.get(), "EC")) {
        throw PackError("key " + inQuotes(path) + " is not an unencrypted EC private key (PEM or DER)");
    }
    std::optional<std::string> curve = groupName(key.get());
    if (!curve || SupportedCurves::byOpensslName(*curve) == nullptr) {
        throw PackError("key " + inQuotes(path) + " is on curve " +
                        curve.value_or("with explicit parameters") + ", which is not supported");
    }
    return SigningKey(std::make_unique<Impl>(Impl{std::move(key)}));
}

SigningKey SigningKey::generate(const std::string& curveName) {
    PkeyPtr key(EVP_EC_gen(opensslCurveName(curveName).c_str()));
    if (!key) {
        throwOpenSsl("cannot generate an EC key on curve " + curveName);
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
    return *name;
}

Bytes SigningKey::signDigest(const Bytes& digest) const {
    if (digest.size() != 32) {
        throw PackError("a SHA-256 digest has 32 bytes, not " + std::to_string(digest.size()));
    }
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(impl->key.get(), nullptr));
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1) {
        throwOpenSsl("cannot start ECDSA signing");
    }
    std::size_t length = 0;
    if (EVP_PKEY_sign(ctx.get(), nullptr, &length, digest.data(), digest.size()) != 1) {
        throwOpenSsl("cannot size the ECDSA signature");
    }
    Bytes signature(length);
    if (EVP_PKEY_sign(ctx.get(), signature.data(), &length, digest.data(), digest.size()) != 1) {
        throwOpenSsl("cannot make the ECDSA signature");
    }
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
    if (PEM_write_bio_PrivateKey(bio.get(), impl->key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        throwOpenSsl("cannot write the private key as PEM");
    }
    return bioText(bio.get());
}

const std::vector<std::string>& supportedCurveNames() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> list;
        for (const SupportedCurve& curve : SupportedCurves::all()) {
            list.emplace_back(curve.name);
        }
        return list;
    }();
    return names;
}

Bytes sha256(const Bytes& data) {
    Sha256Stream hash;
    hash.update(data);
    return hash.finish();
}

Bytes record(std::uint8_t type, const Bytes& data) {
    if (data.size() > 0xFFFFFFFFu) {
        throw PackError("record data of " + std::to_string(data.size()) + " bytes exceeds a 32-bit length");
    }
    return record(type, data, static_cast<std::uint32_t>(data.size()));
}

Bytes record(std::uint8_t type, const Bytes& data, std::uint32_t declaredLength) {
    Bytes bytes = recordHeader(type, declaredLength);
    bytes.insert(bytes.end(), data.begin(), data.end());
    return bytes;
}

Bytes metadataData(const std::string& json, std::uint16_t version) {
    Bytes data;
    appendLittleEndian(data, version, 2);
    data.insert(data.end(), json.begin(), json.end());
    return data;
}

Bytes sequenceHeader(std::size_t contentLength, LengthForm form) {
    int byteCount = lengthByteCount(contentLength, form);
    Bytes header{0x30};
    if (byteCount == 0) {
        header.push_back(static_cast<unsigned char>(contentLength));
    } else {
        header.push_back(static_cast<unsigned char>(0x80 | byteCount));
        appendBigEndian(header, contentLength, byteCount);
    }
    return header;
}

Bytes reencodeSignature(const Bytes& derSignature, LengthForm form, std::size_t extraInside) {
    if (derSignature.size() < 2 || derSignature[0] != 0x30) {
        throw PackError("not a DER SEQUENCE");
    }
    std::size_t headerSize = 2;
    std::uint64_t contentLength = derSignature[1];
    if (contentLength & 0x80) {
        std::size_t byteCount = contentLength & 0x7F;
        if (byteCount == 0 || byteCount > 4 || derSignature.size() < 2 + byteCount) {
            throw PackError("not a DER SEQUENCE: bad length bytes");
        }
        contentLength = 0;
        for (std::size_t i = 0; i < byteCount; ++i) {
            contentLength = (contentLength << 8) | derSignature[2 + i];
        }
        headerSize += byteCount;
    }
    if (headerSize + contentLength != derSignature.size()) {
        throw PackError("not a DER SEQUENCE: its length does not match its size");
    }
    Bytes block = sequenceHeader(static_cast<std::size_t>(contentLength) + extraInside, form);
    block.insert(block.end(), derSignature.begin() + static_cast<std::ptrdiff_t>(headerSize),
                 derSignature.end());
    block.insert(block.end(), extraInside, 0x00);
    return block;
}

Bytes assemble(const Bytes& signatureBlock, const Bytes& signedRegion, std::uint8_t signatureType) {
    Bytes package(magic.begin(), magic.end());
    package.push_back(signatureType);
    package.insert(package.end(), signatureBlock.begin(), signatureBlock.end());
    package.insert(package.end(), signedRegion.begin(), signedRegion.end());
    return package;
}

Bytes signedPackage(const SigningKey& key, const Bytes& signedRegion, LengthForm form) {
    Bytes block = reencodeSignature(key.signDigest(sha256(signedRegion)), form);
    return assemble(block, signedRegion);
}

std::uint64_t signedRegionSize(std::uint64_t payloadSize, std::optional<std::uint64_t> metadataSize) {
    std::uint64_t size = recordHeaderSize + payloadSize;
    if (metadataSize) {
        size += recordHeaderSize + metadataVersionSize + *metadataSize;
    }
    return size;
}

} // namespace Korvane::Tavrosk::Pack
