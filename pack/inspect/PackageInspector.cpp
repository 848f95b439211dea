// SPDX-License-Identifier: Apache-2.0
#include "inspect/PackageInspector.h"

#include "format/PackageReader.h"
#include "text/Hex.h"
#include "verify/VerifyFile.h"
#include "write/Sha256Stream.h"

#include <algorithm>
#include <array>

namespace Korvane::Tavrosk::Pack {

namespace {

constexpr std::size_t pieceSize = std::size_t{1} << 20;

/// The package as a source for the verifier's pass: read in pieces, in order, up to its size.
class ReadAtSource : public VerifyFile::Source {
public:
    ReadAtSource(std::uint64_t size, const ReadAt& read) : size(size), readAt(read) {}

    std::ptrdiff_t read(unsigned char* buffer, std::size_t length) override {
        const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(size - at, length));
        if (count > 0 && !readAt(at, buffer, count)) {
            return -1;
        }
        at += count;
        return static_cast<std::ptrdiff_t>(count);
    }

private:
    std::uint64_t size;
    const ReadAt& readAt;
    std::uint64_t at = 0;
};

/// One inspection: the file passes once through the package reader, in order, driven by the
/// inspection itself or by the verifier's judgement; what the reader reports fills the
/// description, and its findings name the first fault.
class Inspection : public VerifyFile::Observer {
public:
    Inspection(std::uint64_t size, const ReadAt& read) : readAt(read) { description.fileSize = size; }

    /// The pass without a key.
    PackageDescription run() {
        PackageReader ownReader(*this, description.fileSize);
        const std::optional<std::uint64_t> failedAt = pass(ownReader);
        if (!failedAt) {
            ownReader.finish();
        }
        describePass(ownReader, failedAt, hash.finish());
        return std::move(description);
    }

    /// The pass of the device's judgement under the key file's keys, which decides the verdict.
    PackageDescription runJudged(std::span<const GroupAndPoint> keys) {
        hashing = false; // the judgement hashes the region, once
        ReadAtSource source(description.fileSize, readAt);
        VerifyFile verifier;
        KeyCheckDescription check;
        // verify() returns one of the device's exit statuses.
        check.verdict = static_cast<ExitStatus>(verifier.verify(source, description.fileSize, keys, *this));
        // The signed region is measured just before the keys are tried.
        check.checked = verifier.signedRegionPositions().has_value();
        if (const std::optional<std::size_t> key = verifier.matchingKey()) {
            check.verifying = *key + 1;
        }
        description.keyCheck = std::move(check);
        return std::move(description);
    }

    void passEnded(const PackageReader& passReader, std::optional<std::uint64_t> failedAt,
                   const Digest& regionDigest) override {
        describePass(passReader, failedAt,
                     std::vector<unsigned char>(regionDigest.begin(), regionDigest.end()));
    }

private:
    /// Fills the description from what the pass's reader found; `regionDigest` is the SHA-256 of
    /// the region's bytes that the reader took.
    void describePass(const PackageReader& passReader, std::optional<std::uint64_t> failedAt,
                      const std::vector<unsigned char>& regionDigest) {
        reader = &passReader;
        description.magic.assign(reader->magicBytes().begin(), reader->magicBytes().end());
        description.signatureType = reader->signatureType();
        describeBlock();
        describeRegion(!failedAt, regionDigest);
        if (!failedAt) {
            describeCountingRecords();
        }
        description.fault = firstFault(failedAt);
        reader = nullptr;
    }

    /// Hands the file to the reader in pieces of at most 1 MiB, until it ends or the reader can no
    /// longer find the signed region; the offset of a read that failed, if one did.
    std::optional<std::uint64_t> pass(PackageReader& ownReader) {
        std::vector<unsigned char> piece(
            static_cast<std::size_t>(std::min<std::uint64_t>(description.fileSize, pieceSize)));
        for (std::uint64_t at = 0;
             at < description.fileSize && (!ownReader.blockHeaderDone() || ownReader.blockAccepted());) {
            const auto length =
                static_cast<std::size_t>(std::min<std::uint64_t>(description.fileSize - at, pieceSize));
            if (!readAt(at, piece.data(), length)) {
                return at;
            }
            ownReader.feed({piece.data(), length});
            at += length;
        }
        return std::nullopt;
    }

    void regionBytes(std::span<const unsigned char> bytes) override {
        if (hashing) {
            hash.update(bytes.data(), bytes.size());
        }
    }

    void recordStarted(const RecordInfo& record) override {
        if (description.records.size() < PackageInspector::maxListedRecords) {
            description.records.push_back({record.index, record.type, record.offset, record.length, false});
        }
        if (record.type == Format::MetadataRecord) {
            metadataHead.clear();
        }
    }

    void contentBytes(const RecordInfo& record, std::uint64_t offset,
                      std::span<const unsigned char> bytes) override {
        if (record.type == Format::MetadataRecord && offset < PackageInspector::jsonHeadSize) {
            const auto count = static_cast<std::size_t>(
                std::min<std::uint64_t>(bytes.size(), PackageInspector::jsonHeadSize - offset));
            metadataHead.append(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count));
        }
    }

    /// Describes the block's header once its length bytes were read and its form accepted.
    void describeBlock() {
        const Format::BlockHeader& header = reader->signatureBlockHeader();
        const std::span<const unsigned char> head = reader->blockHeadBytes();
        const bool decoded = header.fault == Format::BlockHeaderFault::None ||
                             header.fault == Format::BlockHeaderFault::ContentTooShort;
        if (!reader->blockHeaderDone() || !decoded || header.headerSize == 0 ||
            head.size() < header.headerSize) {
            return;
        }
        SignatureBlockDescription block;
        block.header.assign(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(header.headerSize));
        block.lengthForm = header.form == Format::LengthForm::Short ? "short" : Hex::byte(head[1]);
        block.contentLength = header.contentLength;
        block.size = header.blockSize();
        if (reader->blockComplete()) {
            integers = reader->signatureIntegers();
            block.rLength = integers->rLength;
            block.sLength = integers->sLength;
        }
        description.signatureBlock = block;
    }

    void describeRegion(bool wholeFileRead, const std::vector<unsigned char>& regionDigest) {
        const std::optional<std::uint64_t> offset = reader->regionOffset();
        if (!offset) {
            return;
        }
        description.regionOffset = offset;
        description.regionSize = description.fileSize - *offset;
        if (wholeFileRead) {
            description.regionSha256 = regionDigest;
        }
        description.recordCount = reader->recordCount();
    }

    void describeCountingRecords() {
        const auto& payload = reader->payload();
        const auto& metadata = reader->metadata();
        for (RecordDescription& record : description.records) {
            record.counts = (payload && record.index == payload->record.index) ||
                            (metadata && record.index == metadata->record.index);
        }
        // A counting record that runs past the end is described only by its header.
        if (payload && payload->complete) {
            describePayload(*payload);
        }
        if (metadata && metadata->complete) {
            describeMetadata(metadata->record);
        }
    }

    void describePayload(const PackageReader::ContentSummary& summary) {
        PayloadDescription payload;
        payload.dataOffset = summary.record.dataOffset();
        payload.length = summary.record.length;
        if (payload.length >= Format::zipSignature.size() && summary.head == Format::zipSignature) {
            payload.zip = ZipDirectory::read(readAt, payload.dataOffset, payload.length);
        }
        description.payload = std::move(payload);
    }

    void describeMetadata(const RecordInfo& record) {
        MetadataDescription metadata;
        metadata.dataOffset = record.dataOffset();
        metadata.length = record.length;
        metadata.version = reader->metadataVersion();
        if (record.length > Format::metadataVersionSize) {
            metadata.jsonLength = record.length - Format::metadataVersionSize;
            metadata.jsonHead = metadataHead;
        }
        description.metadata = std::move(metadata);
    }

    /// The first rule broken, in the order they are judged: header and block, the block's
    /// INTEGERs, the region's size, a read that failed, then the records and their contents.
    std::string firstFault(std::optional<std::uint64_t> failedAt) const {
        const FaultGroup first = groupOf(reader->firstFault().fault);
        if (first == FaultGroup::Header || first == FaultGroup::SignatureBlock) {
            return reader->firstFaultInWords();
        }
        if (integers) {
            if (std::string fault = describe(*integers); !fault.empty()) {
                return fault;
            }
        }
        if (reader->regionTooLarge() || !failedAt) {
            return reader->firstFaultInWords();
        }
        return "the file cannot be read at offset " + std::to_string(*failedAt);
    }

    const ReadAt& readAt;
    const PackageReader* reader = nullptr; ///< while the pass's findings are described
    PackageDescription description;
    Sha256Stream hash;
    bool hashing = true; ///< whether the region is hashed here: false when the judgement hashes it
    std::optional<Format::SignatureIntegers> integers;
    std::string metadataHead; ///< the first bytes of the last metadata record's JSON text
};

} // namespace

PackageDescription PackageInspector::inspect(std::uint64_t size, const ReadAt& read) {
    return Inspection(size, read).run();
}

PackageDescription PackageInspector::inspect(std::uint64_t size, const ReadAt& read,
                                             std::span<const GroupAndPoint> keys) {
    return Inspection(size, read).runJudged(keys);
}

} // namespace Korvane::Tavrosk::Pack
