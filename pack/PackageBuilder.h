/// Writes signed update packages with OpenSSL: records, signature blocks in any header form, whole files.
///
/// spkg-pack uses it to make valid packages; the tests use it to make malformed ones too.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace Korvane::Tavrosk::Pack {

using Bytes = std::vector<unsigned char>;

/// Thrown for every failure while packing: unreadable input, refused content, an OpenSSL error.
class PackError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// An EC private key held by OpenSSL, used to sign digests.
class SigningKey {
public:
    /// Loads a PEM (or DER) EC private key. Throws PackError when it is not an EC private key on a
    /// curve that the verifier supports.
    static SigningKey load(const std::filesystem::path& path);
    /// Generates a fresh key on the named curve ("secp256r1" or "prime256v1", "brainpoolP256r1", ...);
    /// any curve OpenSSL knows is accepted, so tests can make keys the verifier must refuse.
    /// Throws PackError when OpenSSL cannot.
    static SigningKey generate(const std::string& curveName);

    /// The DER ECDSA signature (SEQUENCE of r and s, shortest form) over a 32-byte digest.
    /// Throws PackError for a digest of another size or an OpenSSL failure.
    Bytes signDigest(const Bytes& digest) const;
    /// The public key as a PEM SubjectPublicKeyInfo text.
    std::string publicKeyPem() const;
    /// The public key as a DER SubjectPublicKeyInfo.
    Bytes publicKeyDer() const;
    /// The private key as PEM (PKCS#8).
    std::string privateKeyPem() const;
    /// The key's curve by its usual name ("secp256r1", ...); empty for explicit curve parameters.
    std::string curveName() const;

    SigningKey(SigningKey&&) noexcept;
    SigningKey& operator=(SigningKey&&) noexcept;
    ~SigningKey();

private:
    struct Impl;
    explicit SigningKey(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl;
};

/// The eleven curves the verifier supports, by their usual names ("secp192r1" ... "brainpoolP512r1").
const std::vector<std::string>& supportedCurveNames();

/// Record types of the signed region.
enum RecordType : std::uint8_t { PayloadRecord = 0, MetadataRecord = 1 };

/// How the signature block's DER length is written.
enum class LengthForm {
    Shortest, ///< short form below 128, else the shortest long form
    Short,    ///< one byte 00..7F (the content must be below 128 bytes)
    Long81,   ///< 81 LL
    Long82,   ///< 82 LL LL
    Long83,   ///< 83 LL LL LL
};

/// The SHA-256 digest of `data`.
Bytes sha256(const Bytes& data);

/// A record: type byte, 4-byte little-endian length, data. `declaredLength` overrides the
/// length field when given (the data is written as it is).
Bytes record(std::uint8_t type, const Bytes& data);
Bytes record(std::uint8_t type, const Bytes& data, std::uint32_t declaredLength);
/// The data of a metadata record: 2-byte little-endian version, then the JSON text.
Bytes metadataData(const std::string& json, std::uint16_t version = 1);

/// The DER header (tag 30 and length) of a SEQUENCE with `contentLength` bytes in the given form.
Bytes sequenceHeader(std::size_t contentLength, LengthForm form);
/// Re-encodes a DER signature's outer SEQUENCE header in the given form, with `extraInside`
/// bytes (zeros) appended inside the SEQUENCE after s.
Bytes reencodeSignature(const Bytes& derSignature, LengthForm form, std::size_t extraInside = 0);

/// A whole package: magic "VORKSF", the type byte, the signature block, the signed region.
Bytes assemble(const Bytes& signatureBlock, const Bytes& signedRegion, std::uint8_t signatureType = 0);
/// A correctly signed package over `signedRegion`, its block written in `form`.
Bytes signedPackage(const SigningKey& key, const Bytes& signedRegion, LengthForm form = LengthForm::Shortest);

/// The signed region must stay below this size (2 GiB): its lengths are read as signed 32-bit counts.
inline constexpr std::uint64_t maxSignedRegionSize = std::uint64_t{1} << 31;
/// The size of the signed region that a payload and an optional metadata JSON text of these sizes make.
std::uint64_t signedRegionSize(std::uint64_t payloadSize, std::optional<std::uint64_t> metadataSize);

} // namespace Korvane::Tavrosk::Pack
