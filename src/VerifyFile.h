/// Checks one signed update package against a public key and copies its metadata and payload out.
#pragma once

#include "FileIdentity.h"
#include "PublicKey.h"
#include "SHA256.h"

#include <cstddef>
#include <cstdint>
#include <ext/stdio_filebuf.h>
#include <filesystem>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <vector>

namespace Korvane::Tavrosk {

class VerifyFile {
public:
    /// A stretch of bytes in the package.
    struct FilePositions {
        std::streamoff position;
        std::int32_t length;
    };

    /// Result codes of verify().
    enum Result : int {
        Genuine = 0,
        KeyUnusable = 2,
        PackageUnreadable = 3,
        SignatureMismatch = 4,
        RecordsInvalid = 5,
    };

    /// Receives the bytes of one region as the extraction pass reads them; returns false to stop it.
    using Sink = std::function<bool(const unsigned char* data, std::size_t count)>;

    /// How an extraction pass ended.
    enum class Extraction {
        Proven,         ///< every byte handed out belongs to the bytes whose signature verified
        SinkFailed,     ///< a sink returned false; the pass stopped there
        PackageChanged, ///< a read came up short or the region no longer hashes to the verified digest
    };

    /// Verifies the package against the key file: 0 genuine and well formed, 2 unusable key,
    /// 3 unreadable or malformed header/signature block or cryptographic failure,
    /// 4 signature mismatch, 5 invalid records or contents. Leaves the package open.
    /// Only a regular file or a block device is read; anything else is 3 without waiting.
    int verify(const std::filesystem::path& packagePath, const std::filesystem::path& keyPath);

    /// Whether the verified package holds a metadata record.
    bool hasMetadata() const;
    /// Reads the whole signed region again, in order, hashing it, and hands the metadata's JSON
    /// text to `metadata` and the payload's bytes to `payload` as they pass (an empty sink gets
    /// nothing). The sinks see the bytes before the digest is known: only Proven says they are
    /// the verified bytes. PackageChanged also when verify() did not return 0.
    Extraction extract(const Sink& metadata, const Sink& payload);
    /// Copies the metadata's JSON text to `out` (nothing without a metadata record) through an
    /// extraction pass. False unless the bytes were proven and `out` took them all.
    bool outputMetadata(std::ostream& out);
    /// Copies the payload's bytes to `out` through an extraction pass; false as outputMetadata().
    bool outputPayload(std::ostream& out);
    /// Copies a stretch of the signed region to `out` through an extraction pass. False when the
    /// stretch is not within the signed region, the bytes were not proven, or `out` failed.
    bool copyFile(std::ostream& out, const FilePositions& region);
    /// Where the last verify() found the signed region, the payload's data and the metadata's JSON
    /// text (behind its version); nothing where it found none.
    const std::optional<FilePositions>& signedRegionPositions() const { return signedRegion; }
    const std::optional<FilePositions>& payloadPositions() const { return payloadRegion; }
    const std::optional<FilePositions>& metadataPositions() const { return metadataRegion; }
    /// The device and inode of the open package; all zero when none is open.
    FileIdentity packageIdentity() const;

    virtual ~VerifyFile() = default;

private:
    // The steps of verify(), in their order; each relies on the ones before it.

    /// The signature step: 0, 2, 3 or 4.
    int verifySignatureType0(const std::filesystem::path& keyPath);
    /// Loads the key and takes its curve group and point; false when the key cannot do ECDSA.
    bool loadKey(const std::filesystem::path& keyPath, GroupAndPoint& key) const;
    /// Reads the signature block whose header follows the signature type; false when the header
    /// is not one of the accepted forms. A block cut short by the end of the file is zero-filled.
    bool readSignatureBlock(std::vector<unsigned char>& block);
    /// Records the signed region, from behind the block to the end of the file (empty when the
    /// block was cut short); false when a seek fails or the region is 2 GiB or longer.
    bool measureSignedRegion();
    /// The SHA-256 of the signed region; nothing when it could not be read in full.
    std::optional<Digest> hashSignedRegion();
    /// Whether the block is a signature over the digest by the key. The one seam of the class:
    /// a fuzzing build overrides it to reach what follows a matching signature at full speed.
    /// Throws CryptoException when the block does not read as an ECDSA signature.
    virtual bool signatureMatches(const Digest& digest, const GroupAndPoint& key,
                                  std::span<const unsigned char> block) const;
    /// Walks the records of the signed region; false on any record fault or without a payload.
    bool readRecords();
    /// Checks the payload's ZIP signature and the metadata's version and braces.
    bool doAncillaryChecks();

    /// One region of the package and where its bytes go during an extraction pass.
    struct Target {
        FilePositions region;
        const Sink* sink;
    };

    /// Whether the region holds at least "{}": a text that begins with "{" and ends with "}".
    bool isJsonObjectText(const FilePositions& text);
    /// Opens the package without waiting (a FIFO never blocks) and notes its identity; false when
    /// it cannot be opened or is neither a regular file nor a block device.
    bool openPackage(const std::filesystem::path& packagePath);
    /// The extraction pass over the signed region, handing each target's bytes to its sink.
    Extraction passSignedRegion(std::span<const Target> targets);
    /// extract() of one region into `out`; true only when proven and `out` is still good.
    bool copyProven(std::ostream& out, const FilePositions& region);

    /// The package is read through its own descriptor, opened without waiting.
    std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> packageBuffer;
    std::istream packageFile{nullptr};
    FileIdentity openedIdentity;
    /// The digest of the signed region whose signature verified; what an extraction must match.
    std::optional<Digest> verifiedDigest;
    /// Whether the last verify() returned 0: extraction is refused otherwise.
    bool genuine = false;
    /// Whether the whole signature block was read: the signed region is empty otherwise.
    bool blockComplete = false;
    std::optional<FilePositions> signedRegion;
    std::optional<FilePositions> metadataRegion;
    std::optional<FilePositions> payloadRegion;
};

} // namespace Korvane::Tavrosk
