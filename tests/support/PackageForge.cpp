#include "PackageForge.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <array>
#include <memory>

namespace Korvane::Tavrosk::Pack {

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};

[[noreturn]] void throwOpenSsl(const std::string& what) {
    ERR_clear_error();
    throw PackError(what);
}

/// The name OpenSSL knows a curve by, for the verifier's names that OpenSSL spells otherwise.
std::string opensslCurveName(const std::string& curveName) {
    if (curveName == "secp192r1") {
        return "prime192v1";
    }
    if (curveName == "secp256r1") {
        return "prime256v1";
    }
    return curveName;
}

void appendBigEndian(Bytes& out, std::uint64_t value, int byteCount) {
    for (int i = byteCount - 1; i >= 0; --i) {
        out.push_back(static_cast<unsigned char>(value >> (8 * i)));
    }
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

std::string generatePrivateKeyPem(const std::string& curveName) {
    std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_EC_gen(opensslCurveName(curveName).c_str()));
    if (!key) {
        throwOpenSsl("cannot generate an EC key on curve " + curveName);
    }
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        throwOpenSsl("cannot write the private key as PEM");
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    if (size < 0 || data == nullptr) {
        throwOpenSsl("cannot read an OpenSSL memory buffer");
    }
    return std::string(data, static_cast<std::size_t>(size));
}

SigningKey generateKey(const std::string& curveName) {
    const std::string pem = generatePrivateKeyPem(curveName);
    return SigningKey::fromBytes(Bytes(pem.begin(), pem.end()), "a generated key");
}

Bytes sha256(const Bytes& data) {
    Bytes digest(EVP_MAX_MD_SIZE);
    std::size_t length = 0;
    if (EVP_Q_digest(nullptr, "SHA256", nullptr, data.data(), data.size(), digest.data(), &length) != 1) {
        throwOpenSsl("cannot compute SHA-256");
    }
    digest.resize(length);
    return digest;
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
    data.reserve(2 + json.size());
    data.push_back(static_cast<unsigned char>(version & 0xFF)); // little-endian
    data.push_back(static_cast<unsigned char>(version >> 8));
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
    Bytes package(packageMagic.begin(), packageMagic.end());
    package.push_back(signatureType);
    package.insert(package.end(), signatureBlock.begin(), signatureBlock.end());
    package.insert(package.end(), signedRegion.begin(), signedRegion.end());
    return package;
}

Bytes signedPackage(const SigningKey& key, const Bytes& signedRegion, LengthForm form) {
    Bytes block = reencodeSignature(key.signDigest(sha256(signedRegion)), form);
    return assemble(block, signedRegion);
}

} // namespace Korvane::Tavrosk::Pack
