// SPDX-License-Identifier: Apache-2.0
/// Checks one signed update package against the keys of a key file in one pass over its bytes, from a file
/// or a stream, handing the content of the records that may count to sinks as it reads them.
#pragma once

#include "crypto/PublicKey.h"
#include "crypto/SHA256.h"
#include "format/PackageReader.h"
#include "io/FileDescriptor.h"
#include "io/FileIdentity.h"
#include "verify/ExitStatus.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <ios>
#include <memory>
#include <optional>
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

    /// Where the content of one kind of record goes while the package is read: the metadata's JSON
    /// text, or the payload. It sees the bytes before the verdict; only a 0 from verify() says that
    /// what it holds after the last restart() is the verified content. A sink keeps its own
    /// failures: the pass goes on whatever a sink does, so that the verdict is never changed by it.
    class Sink {
    public:
        virtual ~Sink() = default;
        /// The package is open and nothing of it has been read yet.
        virtual void prepare(const FileIdentity& package) = 0;
        /// A record of this kind starts: what was handed out before no longer counts.
        virtual void restart() = 0;
        /// The next bytes of that record's content.
        virtual void write(std::span<const unsigned char> bytes) = 0;
    };

    /// Where a judgement reads a package: its bytes in order, from its start.
    class Source {
    public:
        virtual ~Source() = default;
        /// Reads the next bytes, at most `size`, into `buffer`: how many, 0 at the package's end, or
        /// -1 when the read failed.
        virtual std::ptrdiff_t read(unsigned char* buffer, std::size_t size) = 0;
    };

    /// Follows a judgement's pass over the package and sees all the reader finds, as it finds it.
    /// Once the verdict is reached, the pass goes on to the package's end for the observer alone, so
    /// that it sees as much of the package as the reader can walk, whatever the verdict.
    class Observer : public PackageReader::Listener {
    public:
        /// The pass is over: the reader took the package to its end (and finished), or to where it
        /// refused the signature block's header, or to a read that failed at `failedAt` (unfinished).
        /// `regionDigest` is the SHA-256 of the signed region's bytes the reader took.
        virtual void passEnded(const PackageReader& reader, std::optional<std::uint64_t> failedAt,
                               const Digest& regionDigest) = 0;
    };

    /// Verifies the package against the key file (one key, or a keyring whose keys are tried in
    /// order on the one digest), reading the package once, in order, from its start: 0 genuine and well
    /// formed, 2 unusable key, 3 unreadable or malformed header or signature block or cryptographic failure,
    /// 4 signature mismatch, 5 invalid records or contents. A regular file, a block device or a stream (pipe,
    /// FIFO, socket, character device) is read to its end; a folder is 3. Opening never waits: a FIFO without
    /// a writer is an empty package.
    int verify(const std::filesystem::path& packagePath, const std::filesystem::path& keyPath);
    /// verify(), handing the metadata's JSON text and the payload to the sinks (either may be null)
    /// as the pass reads them.
    int verify(const std::filesystem::path& packagePath, const std::filesystem::path& keyPath, Sink* metadata,
               Sink* payload);
    /// verify() with the sinks, under keys already loaded from a key file (KeyRing::ecdsaKeys(), in
    /// file order; none is 2, taken after the header as the key file is): the same verdict as with
    /// that key file.
    int verify(const std::filesystem::path& packagePath, std::span<const GroupAndPoint> keys, Sink* metadata,
               Sink* payload);

    /// verify() over the bytes of `source`, a package of `size` bytes when that is known (a regular
    /// file), under keys already loaded from a key file (KeyRing::ecdsaKeys(), in file order; none is
    /// 2, taken after the header as the key file is), with `observer` following the pass (see
    /// Observer): the same checks in the same order, so the same verdict for the same bytes, in one pass.
    int verify(Source& source, std::optional<std::uint64_t> size, std::span<const GroupAndPoint> keys,
               Observer& observer);

    /// The position (from 0) in the key file of the key that verified the signature in the last
    /// verify(); nothing when none did or the signature was not checked.
    std::optional<std::size_t> matchingKey() const { return matchedKey; }
    /// Whether the last verify() found a metadata record that counts.
    bool hasMetadata() const;
    /// Where the last verify() found the signed region, the payload's data and the metadata's JSON
    /// text (behind its version); nothing where it found none.
    const std::optional<FilePositions>& signedRegionPositions() const { return signedRegion; }
    const std::optional<FilePositions>& payloadPositions() const { return payloadRegion; }
    const std::optional<FilePositions>& metadataPositions() const { return metadataRegion; }
    /// The identity of the open package; all zero when none is open.
    FileIdentity packageIdentity() const;

    virtual ~VerifyFile() = default;

private:
    class Pass;
    class ObservedPass;
    class DescriptorSource;

    // The steps of verify(), in their order; each relies on the ones before it.

    /// verify() of the file at `packagePath` with the sinks, under the key file at `keyPath` or,
    /// without a path, `loadedKeys`.
    int verifyFile(const std::filesystem::path& packagePath, const std::filesystem::path* keyPath,
                   std::span<const GroupAndPoint> loadedKeys, Sink* metadata, Sink* payload);
    /// Opens the package without waiting and notes its identity; false when it cannot be opened
    /// or is a folder.
    bool openPackage(const std::filesystem::path& packagePath);
    /// The checks of the open package, in their order, in one pass: 0, 2, 3, 4 or 5. The keys are
    /// those of the key file at `keyPath`, loaded once the header passed, or, without a path, `loadedKeys`.
    int judge(const std::filesystem::path* keyPath, std::span<const GroupAndPoint> loadedKeys, Pass& pass);
    /// The signature step, once the header passed, under the keys judge() names: 0, 2, 3 or 4.
    int verifySignatureType0(const std::filesystem::path* keyPath, std::span<const GroupAndPoint> keys,
                             Pass& pass);
    /// Loads every key of the key file and takes their curve groups and points, in file order;
    /// false when the file holds no usable key, or any key that does not load or cannot do ECDSA.
    bool loadKeys(const std::filesystem::path& keyPath, std::vector<GroupAndPoint>& keys) const;
    /// Reads up to the signature block's header; false when the header is not one of the accepted
    /// forms. A block cut short by the end of the package is zero-filled and leaves an empty region.
    bool readSignatureBlock(Pass& pass);
    /// Reads the rest of the package, hashing the signed region; false when a read fails or the
    /// region reaches 2 GiB.
    bool hashSignedRegion(Pass& pass);
    /// Records where the signed region lies.
    void measureSignedRegion(const PackageReader& reader);
    /// Whether the block is a signature over the digest by the key: KeyMatch's check of each key.
    /// The one seam of the class: a fuzzing build overrides it to reach what follows a matching
    /// signature at full speed. Throws CryptoException when the block does not read as an ECDSA
    /// signature.
    virtual bool signatureMatches(const Digest& digest, const GroupAndPoint& key,
                                  std::span<const unsigned char> block) const;
    /// Whether the records tile the region with known types and a payload; records where the
    /// ones that count lie.
    bool readRecords(const PackageReader& reader);
    /// Checks the payload's ZIP signature and the metadata's version and braces; narrows the
    /// metadata to its JSON text.
    bool doAncillaryChecks(const PackageReader& reader);

    /// Feeds the reader until it has taken `position` bytes of the package or the package ended;
    /// false when a read fails or the signed region reaches 2 GiB.
    bool feedUpTo(Pass& pass, std::uint64_t position);
    /// Feeds the reader the rest of the package; false when a read fails or the signed region
    /// reaches 2 GiB.
    bool feedToEnd(Pass& pass);
    /// Feeds the reader the rest of the package whatever the reader found, until the reader stops;
    /// the offset of a read that failed, if one did. Finishes the reader when the package ended.
    std::optional<std::uint64_t> walkToEnd(Pass& pass);
    /// Reads the next piece into the buffer; false when a read fails. An empty piece is the end.
    bool readPiece();
    /// Forgets every finding of an earlier verify().
    void startAfresh();

    FileDescriptor package;
    /// Where the pass reads the package from.
    Source* source = nullptr;
    bool readFailed = false;
    std::optional<std::size_t> matchedKey;
    FileIdentity openedIdentity;
    std::optional<std::uint64_t> regularFileSize;
    /// The piece last read, and what of it is not yet fed.
    std::unique_ptr<unsigned char[]> buffer;
    std::span<const unsigned char> pending;
    bool ended = false;
    std::optional<FilePositions> signedRegion;
    std::optional<FilePositions> metadataRegion;
    std::optional<FilePositions> payloadRegion;
};

} // namespace Korvane::Tavrosk
