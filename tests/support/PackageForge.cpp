// SPDX-License-Identifier: Apache-2.0
#include "support/PackageForge.h"

#include "format/CurveTable.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <memory>
#include <optional>

namespace Korvane::Tavrosk::Pack {

namespace {

// Builds signing keys, signatures and package bytes for tests, including encodings that a regular
// writer would not choose. signedPackage shows the whole path: the signed region is hashed, the
// digest signed, the signature's outer header rewritten in the requested length form, and the
// resulting block placed before the region by assemble. The smaller steps can be used alone to
// give a record another declared length, pad a signature's integers or change a type byte.
// Failures are thrown as PackError, and the deleters here free the OpenSSL objects on those paths
// too.
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};

// Empties the thread's OpenSSL error queue before throwing, so that a later OpenSSL call is not
// blamed for an error left over from this one.
[[noreturn]] void throwOpenSsl(const std::string& what) {
    ERR_clear_error();
    throw PackError(what);
}

/// The name OpenSSL knows a curve by: the table's for the supported curves, else the name itself.
std::string opensslCurveName(const std::string& curveName) {
    const Curves::Curve* curve = Curves::byName(curveName);
    return curve != nullptr ? curve->opensslName : curveName;
}

} // namespace

std::string generatePrivateKeyPem(const std::string& curveName) {
    std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_EC_gen(opensslCurveName(curveName).c_str()));
    if (!key) {
        throwOpenSsl("cannot generate an EC key on curve " + curveName);
    }
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    // With no cipher and no passphrase given, the PEM text holds the key unencrypted.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        throwOpenSsl("cannot write the private key as PEM");
    }
    // The pointer leads into the BIO's own buffer, which is freed on return, so the bytes are
    // copied into the string first.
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
    // The buffer starts at the largest size of any OpenSSL digest and is cut to the length
    // reported, 32 bytes for SHA-256.
    Bytes digest(EVP_MAX_MD_SIZE);
    std::size_t length = 0;
    if (EVP_Q_digest(nullptr, "SHA256", nullptr, data.data(), data.size(), digest.data(), &length) != 1) {
        throwOpenSsl("cannot compute SHA-256");
    }
    digest.resize(length);
    return digest;
}

Bytes record(std::uint8_t type, const Bytes& data) {
    // Without this check the cast below would wrap: data of exactly 4 GiB would be declared as 0
    // bytes long.
    if (data.size() > 0xFFFFFFFFu) {
        throw PackError("record data of " + std::to_string(data.size()) + " bytes exceeds a 32-bit length");
    }
    return record(type, data, static_cast<std::uint32_t>(data.size()));
}

// The declared length is not compared with the data, so a header can promise 10 bytes while 4
// follow.
Bytes record(std::uint8_t type, const Bytes& data, std::uint32_t declaredLength) {
    Bytes bytes = recordHeader(type, declaredLength);
    bytes.insert(bytes.end(), data.begin(), data.end());
    return bytes;
}

Bytes metadataData(const std::string& json, std::uint16_t version) {
    // Only the first two bytes are replaced, low byte first: version 0x0102 is written as 02 01.
    // The JSON is appended as it stands, without being parsed.
    Bytes data = Format::metadataVersionBytes();
    data[0] = static_cast<unsigned char>(version & 0xFF); // little-endian, of any value
    data[1] = static_cast<unsigned char>(version >> 8);
    data.insert(data.end(), json.begin(), json.end());
    return data;
}

// Format::sequenceHeader is asked first; the four-byte length is built here only when it gives
// nothing, the shortest form was requested and the length fits 32 bits.
Bytes forgedSequenceHeader(std::size_t contentLength, LengthForm form) {
    if (std::optional<Bytes> header = Format::sequenceHeader(contentLength, form)) {
        return *header;
    }
    constexpr std::size_t fourBytes = 4;
    if (form != LengthForm::Shortest || contentLength > 0xFFFFFFFFu) {
        throw PackError("a SEQUENCE length of " + std::to_string(contentLength) +
                        " does not fit the requested length form");
    }
    // The shortest DER form of a length beyond 16 MiB, which the format refuses.
    Bytes header{Format::sequenceTag, 0x80 | fourBytes};
    // Counts i from 3 down to 0, so the most significant byte comes first: a length of 0x01000000
    // becomes 84 01 00 00 00 after the tag.
    for (std::size_t i = fourBytes; i-- > 0;) {
        header.push_back(static_cast<unsigned char>(contentLength >> (8 * i)));
    }
    return header;
}

Bytes reencodeSignature(const Bytes& derSignature, LengthForm form, std::size_t extraInside) {
    std::size_t headerSize = 0;
    const std::optional<std::size_t> contentLength =
        Format::readTagAndLength(derSignature, headerSize, Format::sequenceTag);
    // The header and its content must end exactly where the input does, since everything after the
    // header is copied below as content.
    if (!contentLength || headerSize + *contentLength != derSignature.size()) {
        throw PackError("not a DER SEQUENCE that spans the whole signature");
    }
    // The new length counts the extra zero bytes, so they lie inside the SEQUENCE, after its
    // content: 70 content bytes and 2 extra are declared as 72.
    Bytes block = forgedSequenceHeader(*contentLength + extraInside, form);
    block.insert(block.end(), derSignature.begin() + static_cast<std::ptrdiff_t>(headerSize),
                 derSignature.end());
    block.insert(block.end(), extraInside, 0x00);
    return block;
}

Bytes padSignatureIntegers(const Bytes& derSignature, std::size_t rWidth, std::size_t sWidth) {
    // One position runs through the whole signature: past the SEQUENCE header, then past each
    // INTEGER's header to its value, and by the value's length to the next INTEGER.
    std::size_t at = 0;
    if (!Format::readTagAndLength(derSignature, at, Format::sequenceTag)) {
        throw PackError("not a DER SEQUENCE");
    }
    Bytes content;
    for (const std::size_t width : {rWidth, sWidth}) {
        const std::optional<std::size_t> length =
            Format::readTagAndLength(derSignature, at, Format::integerTag);
        if (!length) {
            throw PackError("not a SEQUENCE of two INTEGERs");
        }
        // The width is a minimum and never cuts a value: 33 bytes with a width of 40 get 7 zeros
        // in front, with a width of 0 none. Leading zeros leave a positive integer's value
        // unchanged.
        const std::size_t padded = std::max(width, *length);
        // The INTEGER's header: the shortest length form for the padded width.
        Bytes header = forgedSequenceHeader(padded, LengthForm::Shortest);
        // forgedSequenceHeader writes the SEQUENCE tag as its first byte; replacing it leaves the
        // length bytes valid for an INTEGER.
        header[0] = Format::integerTag;
        content.insert(content.end(), header.begin(), header.end());
        content.insert(content.end(), padded - *length, 0x00);
        content.insert(content.end(), derSignature.begin() + static_cast<std::ptrdiff_t>(at),
                       derSignature.begin() + static_cast<std::ptrdiff_t>(at + *length));
        at += *length;
    }
    // The outer header can be made only now, because padding changes the content's size.
    Bytes signature = forgedSequenceHeader(content.size(), LengthForm::Shortest);
    signature.insert(signature.end(), content.begin(), content.end());
    return signature;
}

// Replaces the byte right after the magic with signatureType and appends the region unchanged.
// Whether the signature matches the region is not checked.
Bytes assemble(const Bytes& signatureBlock, const Bytes& signedRegion, std::uint8_t signatureType) {
    Bytes package = Format::packageStart(signatureBlock);
    package[Format::magic.size()] = signatureType;
    package.insert(package.end(), signedRegion.begin(), signedRegion.end());
    return package;
}

Bytes signedPackage(const SigningKey& key, const Bytes& signedRegion, LengthForm form) {
    // The digest covers the signed region alone, so the length form of the signature block does
    // not affect what is signed.
    Bytes block = reencodeSignature(key.signDigest(sha256(signedRegion)), form);
    return assemble(block, signedRegion);
}

} // namespace Korvane::Tavrosk::Pack
