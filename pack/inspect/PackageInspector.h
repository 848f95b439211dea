// SPDX-License-Identifier: Apache-2.0
/// Describes a package without a key and without judging its signature: header, signature block,
/// signed region, records, metadata and the payload's ZIP entries, as far as they can be read.
#pragma once

#include "crypto/PublicKey.h"
#include "format/Format.h"
#include "inspect/ZipDirectory.h"
#include "verify/ExitStatus.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace Korvane::Tavrosk::Pack {

/// The signature block's header and the sizes of r and s.
struct SignatureBlockDescription {
    std::uint64_t offset = Format::headerSize; ///< the block follows the magic and the type byte
    std::vector<unsigned char> header;         ///< tag and length bytes as stored
    std::string lengthForm;                    ///< "short", "81", "82" or "83"
    std::uint64_t contentLength = 0;
    std::uint64_t size = 0;               ///< header and content
    std::optional<std::uint64_t> rLength; ///< the INTEGER r's content length, when it can be read
    std::optional<std::uint64_t> sLength;
};

/// One record of the signed region.
struct RecordDescription {
    std::uint64_t index = 0;
    std::uint8_t type = 0;
    std::uint64_t offset = 0; ///< of its type byte, in the file
    std::uint64_t length = 0; ///< of its data
    bool counts = false;      ///< the last record of its type (payload or metadata)
};

struct MetadataDescription {
    std::uint64_t dataOffset = 0;
    std::uint64_t length = 0;
    std::optional<std::uint16_t> version;
    std::uint64_t jsonLength = 0;
    std::string jsonHead; ///< at most the first 200 bytes of the JSON text
};

struct PayloadDescription {
    std::uint64_t dataOffset = 0;
    std::uint64_t length = 0;
    std::optional<ZipListing> zip; ///< when the data begins like a ZIP archive
};

/// What the device's judgement of the package under the keys of a key file found.
struct KeyCheckDescription {
    std::vector<std::vector<unsigned char>> fingerprints; ///< SHA-256 of each key's DER SubjectPublicKeyInfo
    bool checked = false;                 ///< false: the judgement ended before the signature was checked
    std::optional<std::size_t> verifying; ///< the position (from 1) of the key that verifies
    ExitStatus verdict = Genuine;         ///< spkg-verify's status for the package under the key file
};

/// Everything the inspector could read of one package.
struct PackageDescription {
    std::uint64_t fileSize = 0;
    std::vector<unsigned char> magic; ///< the first (up to) 6 bytes
    std::optional<std::uint8_t> signatureType;
    std::optional<SignatureBlockDescription> signatureBlock;
    std::optional<std::uint64_t> regionOffset;
    std::optional<std::uint64_t> regionSize;
    std::vector<unsigned char> regionSha256; ///< empty when the region was not hashed
    std::vector<RecordDescription> records;  ///< at most PackageInspector::maxListedRecords
    std::uint64_t recordCount = 0;
    std::optional<MetadataDescription> metadata; ///< the metadata record that counts
    std::optional<PayloadDescription> payload;   ///< the payload record that counts
    std::string fault;                           ///< the first rule the package breaks; empty when none
    std::optional<KeyCheckDescription> keyCheck; ///< only when asked for with a key file
};

class PackageInspector {
public:
    /// Records beyond this count are walked and counted but not listed.
    static constexpr std::size_t maxListedRecords = 10000;
    /// How much of the JSON text is shown.
    static constexpr std::size_t jsonHeadSize = 200;

    /// Describes the package of `size` bytes that `read` reads: one pass in order through the
    /// package reader, then the payload's ZIP central directory read in place. Bounded in memory
    /// (pieces of at most 1 MiB, the signature block, lists of bounded length); reads nothing
    /// outside the file. A package that breaks a rule is described as far as it can be read and
    /// `fault` names the first rule broken; a read that fails is such a fault too. Throws only what
    /// `read` throws.
    static PackageDescription inspect(std::uint64_t size, const ReadAt& read);
    /// Describes the package as inspect() does, in the one pass in which the device's verifier
    /// (VerifyFile) judges it under the keys of a key file as the device loads them
    /// (DeviceKeys::ecdsaKeys()): `keyCheck` holds its verdict and the key that verified, and the
    /// rest of the pass is read for the description whatever the verdict. The fingerprints are
    /// left to the caller, from the same loading.
    static PackageDescription inspect(std::uint64_t size, const ReadAt& read,
                                      std::span<const GroupAndPoint> keys);
};

} // namespace Korvane::Tavrosk::Pack
