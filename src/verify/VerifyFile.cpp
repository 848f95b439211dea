// SPDX-License-Identifier: Apache-2.0
#include "verify/VerifyFile.h"

#include "crypto/Crypto.h"
#include "crypto/CryptoException.h"
#include "crypto/KeyMatch.h"
#include "crypto/KeyRing.h"
#include "io/OpenInput.h"

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace Korvane::Tavrosk {
namespace {

/// The package is read in pieces of this size through one buffer.
constexpr std::size_t pieceSize = 1024 * 1024;

/// Whether a package of this kind can be read: anything but a folder (a regular file, a block
/// device, or a stream read to its end).
bool isReadable(const struct stat& status) {
    return !S_ISDIR(status.st_mode);
}

VerifyFile::FilePositions positionsOf(std::uint64_t offset, std::uint64_t length) {
    // The length passes through a signed 32-bit integer, so a caller may give at most 2147483647.
    return {static_cast<std::streamoff>(offset), static_cast<std::int32_t>(length)};
}

} // namespace

/// One pass over the package: the reader's findings go to the digest and to the sinks.
class VerifyFile::Pass : public PackageReader::Listener {
public:
    Pass(Sink* metadata, Sink* payload, std::optional<std::uint64_t> packageSize)
        : reader(*this, packageSize), metadata(metadata), payload(payload) {}

    void regionBytes(std::span<const unsigned char> bytes) override {
        // The reader is fed at most pieceSize bytes at a time by readPiece(), far below what 32
        // bits can hold.
        hash.update(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    }
    void recordStarted(const RecordInfo& record) override {
        if (Sink* sink = sinkFor(record.type)) {
            // A second record of the same type makes the sink start over, so the last one's
            // content is what remains.
            sink->restart();
        }
    }
    void contentBytes(const RecordInfo& record, std::uint64_t,
                      std::span<const unsigned char> bytes) override {
        if (Sink* sink = sinkFor(record.type)) {
            // These bytes arrive before the signature is checked, so a sink must hold them back
            // until verify() has returned Genuine.
            sink->write(bytes);
        }
    }

    /// The signed region's digest, taken once the region was read.
    const Digest& digest() {
        // The hash is finished once and its result kept, so that the judgement and the observer
        // can both ask for it. Region bytes that came after the first call would not count.
        if (!taken) {
            taken = hash.result();
        }
        return *taken;
    }

    PackageReader reader;
    SHA256 hash;

private:
    Sink* sinkFor(std::uint8_t type) const {
        // Null for any other record type and for content nobody asked for; the callers then drop
        // the bytes.
        return type == Format::PayloadRecord ? payload : type == Format::MetadataRecord ? metadata : nullptr;
    }

    Sink* metadata;
    Sink* payload;
    std::optional<Digest> taken;
};

/// A pass followed by an observer: every finding goes to the digest and the sinks, then to the observer.
class VerifyFile::ObservedPass : public Pass {
public:
    ObservedPass(Observer& observer, std::optional<std::uint64_t> packageSize)
        : Pass(nullptr, nullptr, packageSize), observer(observer) {}

    void signatureBlockRead(std::span<const unsigned char> block) override {
        observer.signatureBlockRead(block);
    }
    void regionBytes(std::span<const unsigned char> bytes) override {
        // The digest must still be fed here, or the signature would be checked against an empty
        // region.
        Pass::regionBytes(bytes);
        observer.regionBytes(bytes);
    }
    void recordStarted(const RecordInfo& record) override { observer.recordStarted(record); }
    void contentBytes(const RecordInfo& record, std::uint64_t offset,
                      std::span<const unsigned char> bytes) override {
        observer.contentBytes(record, offset, bytes);
    }

private:
    Observer& observer;
};

/// The open package's descriptor, read in order.
class VerifyFile::DescriptorSource : public Source {
public:
    explicit DescriptorSource(const FileDescriptor& descriptor) : descriptor(descriptor) {}

    std::ptrdiff_t read(unsigned char* buffer, std::size_t size) override {
        ssize_t count = 0;
        // A read interrupted by a signal is tried again; any other error comes back as a negative
        // count, and 0 means the end.
        do {
            count = ::read(descriptor.get(), buffer, size);
        } while (count < 0 && errno == EINTR);
        return count;
    }

private:
    const FileDescriptor& descriptor;
};

int VerifyFile::verify(const std::filesystem::path& packagePath, const std::filesystem::path& keyPath) {
    return verify(packagePath, keyPath, nullptr, nullptr);
}

// Opens the package, prepares the sinks, then judges in one pass. If opening fails, the sinks are
// not prepared at all.
int VerifyFile::verify(const std::filesystem::path& packagePath, const std::filesystem::path& keyPath,
                       Sink* metadata, Sink* payload) {
    startAfresh();
    if (!openPackage(packagePath)) {
        return PackageUnreadable;
    }
    for (Sink* sink : {metadata, payload}) {
        if (sink != nullptr) {
            // The sinks need the identity of the opened package to refuse it as a destination, and
            // they must be ready before the first byte is read.
            sink->prepare(openedIdentity);
        }
    }
    DescriptorSource descriptorSource(package);
    source = &descriptorSource;
    Pass pass(metadata, payload, regularFileSize);
    const int result = judge(&keyPath, {}, pass);
    // One pass: nothing reads the package again, and a pipe's writer learns at once that it may stop.
    package = FileDescriptor();
    // The source is a local object of this call, so the pointer to it is cleared before returning,
    // along with the view of unread bytes.
    pending = {};
    source = nullptr;
    return result;
}

// Judges with keys already loaded and no path, so no package is opened here and packageIdentity()
// stays at its default.
int VerifyFile::verify(Source& packageSource, std::optional<std::uint64_t> size,
                       std::span<const GroupAndPoint> keys, Observer& observer) {
    startAfresh();
    regularFileSize = size;
    source = &packageSource;
    ObservedPass pass(observer, size);
    const int result = judge(nullptr, keys, pass);
    // The verdict stands; the same pass goes on for the observer, from where the judgement stopped.
    const std::optional<std::uint64_t> failedAt = walkToEnd(pass);
    // The digest is asked for after the walk: when the judgement stopped early, region bytes may
    // still have been hashed during it.
    observer.passEnded(pass.reader, failedAt, pass.digest());
    pending = {};
    source = nullptr;
    return result;
}

// Both verify() paths call this first. The read buffer is not released, so the next package reuses
// it.
void VerifyFile::startAfresh() {
    // Nothing of an earlier package may count for this one.
    signedRegion.reset();
    metadataRegion.reset();
    payloadRegion.reset();
    matchedKey.reset();
    openedIdentity = {};
    regularFileSize.reset();
    pending = {};
    ended = false;
    readFailed = false;
}

// Gives the position where reading failed, or nothing when the walk reached the end or a refused
// block header. Unlike feedUpTo(), it goes on past a region that is too large.
std::optional<std::uint64_t> VerifyFile::walkToEnd(Pass& pass) {
    PackageReader& reader = pass.reader;
    // A refused block header leaves nothing the reader can walk.
    while (!reader.blockHeaderDone() || reader.blockAccepted()) {
        // Bytes that feedUpTo() read but did not feed are used up first, so the reader sees no
        // gap.
        if (pending.empty()) {
            // A read that failed during the judgement is not tried again.
            if (readFailed || !readPiece()) {
                return reader.position();
            }
            if (ended) {
                break;
            }
        }
        reader.feed(pending);
        pending = {};
    }
    // After a complete judgement feedUpTo() has already called finish(), so the reader must accept
    // a second call.
    reader.finish();
    return std::nullopt;
}

// The order decides which status wins: a bad header is reported before an unusable key, and an
// unusable key before a bad signature block. The record checks come last and use what the reader
// found while the region was hashed, so nothing is read twice.
int VerifyFile::judge(const std::filesystem::path* keyPath, std::span<const GroupAndPoint> loadedKeys,
                      Pass& pass) {
    if (!feedUpTo(pass, Format::headerSize) || pass.reader.headerFault() != PackageFault::None) {
        return PackageUnreadable;
    }
    if (const int result = verifySignatureType0(keyPath, loadedKeys, pass); result != Genuine) {
        return result;
    }
    if (!readRecords(pass.reader) || !doAncillaryChecks(pass.reader)) {
        return RecordsInvalid;
    }
    return Genuine;
}

bool VerifyFile::openPackage(const std::filesystem::path& packagePath) {
    // Opening never waits for a FIFO's writer; reading waits for the bytes.
    OpenInput opened = OpenInput::open(packagePath.c_str(), isReadable);
    if (opened.failure != OpenInput::Failure::None) {
        package = FileDescriptor();
        return false;
    }
    package = std::move(opened.descriptor);
    const struct stat& status = opened.status;
    openedIdentity = FileIdentity::of(status);
    // Only a regular file's size is known beforehand; for a pipe or a device it stays empty.
    if (S_ISREG(status.st_mode)) {
        regularFileSize = static_cast<std::uint64_t>(status.st_size);
    }
    return true;
}

// Still valid after verify() has closed the package, since the identity is a copy.
FileIdentity VerifyFile::packageIdentity() const {
    return openedIdentity;
}

int VerifyFile::verifySignatureType0(const std::filesystem::path* keyPath,
                                     std::span<const GroupAndPoint> keys, Pass& pass) {
    // Declared outside the branch because `keys` views this vector until the function ends.
    std::vector<GroupAndPoint> loaded;
    if (keyPath != nullptr) {
        if (!loadKeys(*keyPath, loaded)) {
            return KeyUnusable;
        }
        keys = loaded;
    }
    // An empty list counts as an unusable key, not as a mismatch.
    if (keys.empty()) {
        return KeyUnusable;
    }
    try {
        if (!readSignatureBlock(pass) || !hashSignedRegion(pass)) {
            return PackageUnreadable;
        }
        // The offset and size are final only now that the whole region has been fed.
        measureSignedRegion(pass.reader);
        // Every key sees the one digest; the rule of which key matches is the one --assemble follows.
        matchedKey = KeyMatch::firstMatch(
            pass.digest(), keys, pass.reader.signatureBlock(),
            [this](const Digest& digest, const GroupAndPoint& key, std::span<const unsigned char> block) {
                return signatureMatches(digest, key, block);
            });
        return matchedKey ? Genuine : SignatureMismatch;
    } catch (const CryptoException& error) {
        std::cerr << "Cryptographic error: " << error.what() << std::endl;
        return PackageUnreadable;
    }
}

bool VerifyFile::loadKeys(const std::filesystem::path& keyPath, std::vector<GroupAndPoint>& keys) const {
    try {
        // No usable keys and a CryptoException both give false, and `keys` is then left unchanged.
        // Other exceptions pass through.
        std::optional<std::vector<GroupAndPoint>> usable = KeyRing(keyPath).ecdsaKeys();
        if (!usable) {
            return false;
        }
        keys = std::move(*usable);
        return true;
    } catch (const CryptoException&) {
        return false;
    }
}

bool VerifyFile::readSignatureBlock(Pass& pass) {
    // A file that ends early also makes feedUpTo() return true, so blockAccepted() has to decide.
    return feedUpTo(pass, Format::headerSize + Format::blockHeadSize) && pass.reader.blockAccepted();
}

bool VerifyFile::hashSignedRegion(Pass& pass) {
    // Feeding does the hashing, through regionBytes(), and in the same pass passes record contents
    // to the sinks.
    return feedToEnd(pass) && !pass.reader.regionTooLarge();
}

void VerifyFile::measureSignedRegion(const PackageReader& reader) {
    // A block cut short leaves an empty region: nothing was hashed, and no record can count.
    const std::optional<std::uint64_t> start = reader.regionOffset();
    signedRegion = positionsOf(start.value_or(0), start ? reader.regionSize() : 0);
}

bool VerifyFile::signatureMatches(const Digest& digest, const GroupAndPoint& key,
                                  std::span<const unsigned char> block) const {
    return Crypto::verify_signature(digest, key, block.data(), static_cast<std::uint32_t>(block.size()));
}

bool VerifyFile::readRecords(const PackageReader& reader) {
    // The code below uses payload() without testing it, so a fault that leaves no payload record
    // has to belong to this group.
    if (groupOf(reader.recordsFault()) == FaultGroup::Records) {
        return false;
    }
    payloadRegion = positionsOf(reader.payload()->record.dataOffset(), reader.payload()->record.length);
    if (reader.metadata()) {
        metadataRegion =
            positionsOf(reader.metadata()->record.dataOffset(), reader.metadata()->record.length);
    }
    return true;
}

// Needs readRecords() to have succeeded, since it relies on the metadata region set there. The
// payload's fault is tested first, so it counts with or without metadata.
bool VerifyFile::doAncillaryChecks(const PackageReader& reader) {
    const PackageFault fault = reader.recordsFault();
    if (fault == PackageFault::PayloadNotZip) {
        return false;
    }
    if (!metadataRegion) {
        return true;
    }
    if (reader.metadataVersion() == Format::metadataVersion) {
        // From here on the metadata region is the JSON text alone.
        metadataRegion->position += static_cast<std::streamoff>(Format::metadataVersionSize);
        metadataRegion->length -= static_cast<std::int32_t>(Format::metadataVersionSize);
    }
    // The region stays set even when a fault makes this false.
    return fault == PackageFault::None;
}

// True can also follow a failed verdict, so callers test the result for Genuine first, as
// Extraction::run() does.
bool VerifyFile::hasMetadata() const {
    return metadataRegion.has_value();
}

// Feeds the reader up to `position` and keeps the surplus: with a target of 100 and a full first
// piece, 100 bytes are fed and 1048476 stay pending. False means a read error or a region that is
// too large.
bool VerifyFile::feedUpTo(Pass& pass, std::uint64_t position) {
    while (pass.reader.position() < position) {
        // Tested before each read, so that an oversized stream is not read on to its end.
        if (pass.reader.regionTooLarge()) {
            return false;
        }
        if (pending.empty()) {
            if (!readPiece()) {
                return false;
            }
            // An early end is no failure here: finish() tells the reader, and the callers judge by
            // what it then reports.
            if (ended) {
                pass.reader.finish();
                return true;
            }
        }
        // The minimum is taken in 64 bits because the target may be the largest such value; the
        // result never exceeds pending.size(), so the cast loses nothing.
        const std::size_t count = static_cast<std::size_t>(
            std::min<std::uint64_t>(pending.size(), position - pass.reader.position()));
        pass.reader.feed(pending.first(count));
        pending = pending.subspan(count);
    }
    return true;
}

bool VerifyFile::feedToEnd(Pass& pass) {
    // No package reaches this position, so the loop stops at the end, at a read error or at an
    // oversized region.
    return feedUpTo(pass, std::numeric_limits<std::uint64_t>::max());
}

// Call it only when `pending` is empty, since the buffer under it is overwritten. True with
// `ended` set means there are no more bytes, and the source is not asked again.
bool VerifyFile::readPiece() {
    if (ended) {
        return true;
    }
    if (!buffer) {
        buffer = std::make_unique_for_overwrite<unsigned char[]>(pieceSize); // only read bytes are used
    }
    const std::ptrdiff_t count = source->read(buffer.get(), pieceSize);
    if (count < 0) {
        readFailed = true;
        return false;
    }
    // Only a count of 0 is the end; a pipe may well give less than a full piece before more
    // follows.
    ended = count == 0;
    pending = std::span<const unsigned char>(buffer.get(), static_cast<std::size_t>(count));
    return true;
}

} // namespace Korvane::Tavrosk
