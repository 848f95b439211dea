/// The pieces of a signed update package as spkg-pack writes them with OpenSSL: the signing key,
/// record headers and the package's start.
///
/// Malformed packages for the tests and fuzz seeds are made by tests/support/PackageForge.h.
#pragma once

#include <array>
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
    /// Reads a PEM (or DER) EC private key from memory; `source` names it in messages ("key 'k.pem'").
    /// Throws PackError as load() does.
    static SigningKey fromBytes(const Bytes& keyBytes, const std::string& source);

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

/// The first bytes of every package.
inline constexpr std::array<unsigned char, 6> packageMagic = {'V', 'O', 'R', 'K', 'S', 'F'};

/// A record's header: the type byte and the data's length, 4 bytes little-endian.
Bytes recordHeader(std::uint8_t type, std::uint32_t length);
/// The 2 bytes that open a metadata record's data: the metadata version, 1.
Bytes metadataVersionBytes();
/// The bytes before the signed region: the magic, the signature type 0 and the signature block.
Bytes packageStart(const Bytes& signatureBlock);

/// The signed region must stay below this size (2 GiB): its lengths are read as signed 32-bit counts.
inline constexpr std::uint64_t maxSignedRegionSize = std::uint64_t{1} << 31;
/// The size of the signed region that a payload and an optional metadata JSON text of these sizes make.
std::uint64_t signedRegionSize(std::uint64_t payloadSize, std::optional<std::uint64_t> metadataSize);

} // namespace Korvane::Tavrosk::Pack
