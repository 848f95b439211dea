// SPDX-License-Identifier: Apache-2.0
#include "format/PackageReader.h"

#include <algorithm>
#include <cstring>

namespace Korvane::Tavrosk {
namespace {

using Format::blockHeadSize;
using Format::headerSize;
using Format::recordHeaderSize;

/// Moves up to `wanted` bytes from the front of `bytes` to `out`; returns how many it moved.
std::size_t takeInto(std::span<const unsigned char>& bytes, unsigned char* out, std::size_t wanted) {
    const std::size_t count = std::min(wanted, bytes.size());
    std::memcpy(out, bytes.data(), count);
    // The caller's span shrinks too, which is how the loops in feed and takeRegion move forward.
    bytes = bytes.subspan(count);
    return count;
}

/// Whether the fault is judged once the signature matched: the records and their contents.
bool isJudgedAfterSignature(PackageFault fault) {
    const FaultGroup group = groupOf(fault);
    return group == FaultGroup::Records || group == FaultGroup::Contents;
}

} // namespace

// Bytes are pushed in through feed, in pieces of any size, and pass the phases Header, BlockHead,
// BlockBody and Region in that order. Unfinished parts wait in members, so a piece may end
// anywhere. finish must follow the last piece, since it judges what the end of the package lacks.
// A known packageSize lets an oversized region be noted before its first byte arrives.
PackageReader::PackageReader(Listener& listener, std::optional<std::uint64_t> packageSize)
    : listener(listener), packageSize(packageSize) {}

void PackageReader::feed(std::span<const unsigned char> bytes) {
    if (finished) {
        return;
    }
    // One piece may complete a phase and hold the start of the next, so the loop goes on until the
    // piece is used up.
    while (!bytes.empty()) {
        switch (phase) {
        case Phase::Header:
            takeHeader(bytes);
            break;
        case Phase::BlockHead:
            takeBlockHead(bytes);
            break;
        case Phase::BlockBody:
            takeBlockBody(bytes);
            break;
        case Phase::Region:
            // takeRegion gets its own copy of the span and uses all of it. `bytes` stays as it was
            // here, so the loop has to be left.
            takeRegion(bytes);
            return;
        case Phase::Stopped:
            return;
        }
    }
}

void PackageReader::takeHeader(std::span<const unsigned char>& bytes) {
    const std::size_t count = takeInto(bytes, header.data() + headerTaken, headerSize - headerTaken);
    headerTaken += count;
    taken += count;
    if (headerTaken == headerSize) {
        // A fault in the header is noted but does not stop the reading; the block and the records
        // are still walked.
        judgeHeader();
        phase = Phase::BlockHead;
    }
}

// Runs once the header is full, or from finish when the package ended inside it.
void PackageReader::judgeHeader() {
    const std::size_t magicTaken = std::min(headerTaken, Format::magic.size());
    // Only the bytes that arrived are compared: "VOR" counts as cut short, "VOX" as a wrong magic.
    // An empty package matches trivially and is cut short.
    if (!std::equal(header.begin(), header.begin() + static_cast<std::ptrdiff_t>(magicTaken),
                    Format::magic.begin())) {
        note(PackageFault::Magic);
    } else if (magicTaken < Format::magic.size()) {
        note(PackageFault::MagicCutShort);
    }
    if (headerTaken < headerSize) {
        // After a cut magic this is noted as well, but note keeps the earlier fault as the first.
        note(PackageFault::TypeMissing);
    } else if (header[headerSize - 1] != Format::ecdsaSignatureType) {
        note(PackageFault::SignatureType, std::nullopt, header[headerSize - 1]);
    }
}

void PackageReader::takeBlockHead(std::span<const unsigned char>& bytes) {
    const std::size_t count =
        takeInto(bytes, blockHead.data() + blockHeadTaken, blockHeadSize - blockHeadTaken);
    blockHeadTaken += count;
    taken += count;
    if (blockHeadTaken == blockHeadSize) {
        startBlock();
    }
}

void PackageReader::startBlock() {
    blockHeader = Format::decodeBlockHeader(blockHead);
    switch (blockHeader.fault) {
    case Format::BlockHeaderFault::None:
        break;
    case Format::BlockHeaderFault::Tag:
        note(PackageFault::BlockTag, std::nullopt, blockHead[0]);
        phase = Phase::Stopped;
        return;
    case Format::BlockHeaderFault::LengthForm:
        note(PackageFault::BlockLengthForm, std::nullopt, blockHead[1]);
        phase = Phase::Stopped;
        return;
    case Format::BlockHeaderFault::ContentTooShort:
        note(PackageFault::BlockContentTooShort, std::nullopt, blockHeader.contentLength);
        phase = Phase::Stopped;
        return;
    }
    // Of the block only what judging it needs is held, as its bytes arrive: a header announcing
    // 16 MiB costs no more than one announcing 80 KB.
    keeper.emplace(blockHeader, blockHead);
    // An accepted header announces content past the head, so at least one byte is still to come
    // and takeBlockBody will see the block end.
    phase = Phase::BlockBody;
}

void PackageReader::takeBlockBody(std::span<const unsigned char>& bytes) {
    // Bytes behind the block are left in the span for the region.
    const std::size_t count = std::min(bytes.size(), keeper->remaining());
    keeper->take(bytes.first(count));
    bytes = bytes.subspan(count);
    taken += count;
    if (keeper->remaining() == 0) {
        blockDone();
    }
}

// Takes the results out and then drops the keeper. The block's content must be complete by now, by
// real bytes or by zeros.
void PackageReader::keepBlock() {
    block = keeper->block();
    integers = keeper->integers();
    keeper.reset();
}

void PackageReader::blockDone() {
    keepBlock();
    phase = Phase::Region;
    walkPosition = taken;
    listener.signatureBlockRead(block);
    // The size is compared with `taken` first, so that a packageSize smaller than what was read
    // cannot wrap the subtraction. Setting tooLarge keeps takeRegion from noting the fault again.
    if (packageSize && *packageSize >= taken && *packageSize - taken > Format::largestSignedRegion) {
        tooLarge = true;
        note(PackageFault::RegionTooLarge, std::nullopt, *packageSize - taken);
    }
}

void PackageReader::takeRegion(std::span<const unsigned char> bytes) {
    taken += bytes.size();
    regionTaken += bytes.size();
    if (!tooLarge && regionTaken > Format::largestSignedRegion) {
        tooLarge = true;
        note(PackageFault::RegionTooLarge, std::nullopt, regionTaken);
    }
    // The listener gets the raw bytes before the records in them are walked, whatever faults those
    // records turn out to have.
    listener.regionBytes(bytes);
    while (!bytes.empty()) {
        if (inData) {
            takeRecordData(bytes);
        } else if (recordHeaderTaken == 0 && bytes.size() >= recordHeaderSize) {
            // The whole header is at hand: the common case, and the one a region of many small
            // records lives on.
            std::memcpy(recordHeader.data(), bytes.data(), recordHeaderSize);
            bytes = bytes.subspan(recordHeaderSize);
            walkPosition += recordHeaderSize;
            startRecord();
        } else {
            // The header is split between pieces, for example 2 bytes now and 3 in the next, and
            // is gathered in recordHeader.
            takeRecordHeader(bytes);
        }
    }
}

void PackageReader::takeRecordHeader(std::span<const unsigned char>& bytes) {
    const std::size_t count =
        takeInto(bytes, recordHeader.data() + recordHeaderTaken, recordHeaderSize - recordHeaderTaken);
    recordHeaderTaken += count;
    walkPosition += count;
    if (recordHeaderTaken == recordHeaderSize) {
        startRecord();
    }
}

void PackageReader::startRecord() {
    current.index = records++;
    current.type = recordHeader[0];
    // walkPosition already stands behind the header, so the type byte lies 5 bytes back.
    current.offset = walkPosition - recordHeaderSize;
    // Little-endian: the bytes 2C 01 00 00 give 300. Each byte is widened before the shift, so
    // that the top one does not reach a sign bit.
    current.length = std::uint32_t{recordHeader[1]} | std::uint32_t{recordHeader[2]} << 8 |
                     std::uint32_t{recordHeader[3]} << 16 | std::uint32_t{recordHeader[4]} << 24;
    recordHeaderTaken = 0;
    dataTaken = 0;
    inData = true;
    listener.recordStarted(current);
    switch (current.type) {
    case Format::PayloadRecord:
        // A later payload replaces an earlier one, so the last of each kind is judged at the end.
        // currentSummary points into the optional and stays valid until the next record of that
        // kind.
        currentSummary = &lastPayload.emplace(ContentSummary{current});
        break;
    case Format::MetadataRecord:
        currentSummary = &lastMetadata.emplace(ContentSummary{current});
        break;
    default:
        // A record of unknown type is still walked over by its length, but nothing of it is
        // summarized or handed out as content.
        currentSummary = nullptr;
        note(PackageFault::RecordType, current, current.type);
        break;
    }
    // An empty record has to end at once. Left open, it would be reported as cut short if the
    // package ended here.
    if (current.length == 0) {
        endRecord();
    }
}

void PackageReader::takeRecordData(std::span<const unsigned char>& bytes) {
    const std::size_t count =
        static_cast<std::size_t>(std::min<std::uint64_t>(current.length - dataTaken, bytes.size()));
    const std::span<const unsigned char> data = bytes.first(count);
    bytes = bytes.subspan(count);
    walkPosition += count;
    if (currentSummary != nullptr) {
        ContentSummary& summary = *currentSummary;
        // The head fills up across pieces: if the first one brought 1 byte, the next continues at
        // index 1.
        if (dataTaken < summary.head.size()) {
            const auto from = static_cast<std::size_t>(dataTaken); // below the head's size
            std::copy_n(data.begin(), std::min(summary.head.size() - from, count),
                        summary.head.begin() + from);
        }
        // Overwritten by each piece, so at the record's end it holds the final byte.
        summary.last = data.back();
        // A metadata record gives out its JSON text, behind the version.
        const std::uint64_t skip = current.type == Format::MetadataRecord ? Format::metadataVersionSize : 0;
        // With a skip of 2, a first piece of 1 byte gives out nothing. A next piece of 4 has from
        // = 1, so its last 3 bytes go out at text offset 1 + 1 - 2 = 0.
        if (dataTaken + count > skip) {
            const std::size_t from = dataTaken >= skip ? 0 : static_cast<std::size_t>(skip - dataTaken);
            listener.contentBytes(current, dataTaken + from - skip, data.subspan(from));
        }
    }
    dataTaken += count;
    if (dataTaken == current.length) {
        endRecord();
    }
}

// Only a record whose data arrived in full is marked complete, and judgeContents passes over the
// contents of others.
void PackageReader::endRecord() {
    if (currentSummary != nullptr) {
        currentSummary->complete = true;
    }
    inData = false;
}

void PackageReader::finish() {
    if (finished) {
        return;
    }
    switch (phase) {
    case Phase::Header:
        judgeHeader();
        break;
    case Phase::BlockHead:
        judgeBlockHeadCutShort();
        break;
    case Phase::BlockBody:
        note(PackageFault::BlockCutShort, std::nullopt, blockHeader.blockSize());
        // The zeros let r and s be read as they would be from a zero-filled block. The phase does
        // not change, so regionOffset still gives nothing.
        keeper->takeZeros(keeper->remaining()); // zeros where the package ended
        keepBlock();
        break;
    case Phase::Region:
        // The end is judged before the contents, so a record cut short is noted ahead of what its
        // absence causes, such as a missing payload.
        judgeEnd();
        judgeContents();
        break;
    case Phase::Stopped:
        break;
    }
    finished = true;
}

void PackageReader::judgeBlockHeadCutShort() {
    // The header is decoded over zeros where the package ended, as a reader of the first 5 bytes
    // of a short file sees it; the fault names what the package itself lacks.
    blockHeader = Format::decodeBlockHeader(blockHead);
    if (blockHeader.accepted()) {
        keeper.emplace(blockHeader, blockHead);
        keeper->takeZeros(keeper->remaining());
        keepBlock();
    }
    // The order of these tests picks the name. A lone 30 decodes over zeros as 30 00, content too
    // short, yet is reported as a missing header. 30 82 01 has 3 of its 4 header bytes and is cut
    // short. 30 45 02 has a whole header, so the block of 2 + 69 = 71 bytes is what is cut.
    if (blockHeadTaken < 2) {
        note(PackageFault::BlockHeaderMissing);
    } else if (blockHeader.fault == Format::BlockHeaderFault::Tag) {
        note(PackageFault::BlockTag, std::nullopt, blockHead[0]);
    } else if (blockHeader.fault == Format::BlockHeaderFault::LengthForm) {
        note(PackageFault::BlockLengthForm, std::nullopt, blockHead[1]);
    } else if (blockHeadTaken < blockHeader.headerSize) {
        note(PackageFault::BlockHeaderCutShort);
    } else if (blockHeader.fault == Format::BlockHeaderFault::ContentTooShort) {
        note(PackageFault::BlockContentTooShort, std::nullopt, blockHeader.contentLength);
    } else {
        note(PackageFault::BlockCutShort, std::nullopt, blockHeader.blockSize());
    }
    // The fault noted above may belong to the SignatureBlock group, which note does not count as a
    // records fault, so it is set here directly.
    if (blockHeader.accepted() && firstRecordsFault == PackageFault::None) {
        firstRecordsFault = PackageFault::BlockCutShort; // an empty region, whatever the fault's name
    }
}

void PackageReader::judgeEnd() {
    // endRecord clears inData with the last data byte, so a record still open here lacks some of
    // its data.
    if (inData) {
        note(PackageFault::RecordCutShort, current, current.length);
    } else if (recordHeaderTaken > 0) {
        // Only the index and offset are known. startRecord has not counted this record, so
        // `records` is already its index.
        RecordInfo cut;
        cut.index = records;
        cut.offset = walkPosition - recordHeaderTaken;
        note(PackageFault::RecordHeaderCutShort, cut);
    }
}

void PackageReader::judgeContents() {
    // Counts started records of any type, so a region with only part of one header is also empty;
    // that cut header was noted before.
    if (records == 0) {
        note(PackageFault::RegionEmpty);
        return;
    }
    // A payload cut short is not judged by its head, because RecordCutShort already stands for it.
    // The length is tested along with the head, as fewer than 4 bytes cannot hold the signature.
    if (!lastPayload) {
        note(PackageFault::NoPayload);
    } else if (lastPayload->complete && (lastPayload->record.length < Format::zipSignature.size() ||
                                         lastPayload->head != Format::zipSignature)) {
        note(PackageFault::PayloadNotZip, lastPayload->record);
    }
    if (!lastMetadata || !lastMetadata->complete) {
        return;
    }
    // The tests below may note several faults for one record; since note keeps the first, their
    // order decides which is reported.
    const ContentSummary& metadata = *lastMetadata;
    if (metadata.record.length < Format::smallestMetadata) {
        note(PackageFault::MetadataTooShort, metadata.record, metadata.record.length);
    }
    if (const std::optional<std::uint16_t> version = metadataVersion();
        version && *version != Format::metadataVersion) {
        note(PackageFault::MetadataVersion, metadata.record, *version);
    }
    // With the version alone there is no text to judge. With 3 bytes a single character cannot be
    // both braces; from 4 on, the text's first byte is head[2] and its last is `last`.
    if (metadata.record.length > Format::metadataVersionSize &&
        (metadata.record.length < Format::smallestMetadata || metadata.head[2] != '{' ||
         metadata.last != '}')) {
        note(PackageFault::MetadataNotObject, metadata.record);
    }
}

// Keeps two firsts: the first fault of any kind, and the first one about records or contents. With
// a wrong magic and later an unknown record type, `first` holds Magic and firstRecordsFault holds
// RecordType.
void PackageReader::note(PackageFault fault, std::optional<RecordInfo> record, std::uint64_t value) {
    if (first.fault == PackageFault::None) {
        first = FaultReport{fault, record, value};
    }
    if (firstRecordsFault == PackageFault::None && isJudgedAfterSignature(fault)) {
        firstRecordsFault = fault;
    }
}

PackageFault PackageReader::headerFault() const {
    // Looking at the first fault is enough, since the header is judged before everything else.
    return groupOf(first.fault) == FaultGroup::Header ? first.fault : PackageFault::None;
}

PackageFault PackageReader::recordsFault() const {
    return firstRecordsFault;
}

std::span<const unsigned char> PackageReader::magicBytes() const {
    return std::span<const unsigned char>(header).first(std::min(headerTaken, Format::magic.size()));
}

// Gives the type byte as read, even one that was refused; nothing while the header is incomplete.
std::optional<std::uint8_t> PackageReader::signatureType() const {
    if (headerTaken < headerSize) {
        return std::nullopt;
    }
    return header[headerSize - 1];
}

// Known only once the whole block has arrived. A block of 71 bytes puts the region at 7 + 71 = 78.
std::optional<std::uint64_t> PackageReader::regionOffset() const {
    if (phase != Phase::Region) {
        return std::nullopt;
    }
    return headerSize + blockHeader.blockSize();
}

std::optional<std::uint16_t> PackageReader::metadataVersion() const {
    if (!lastMetadata || !lastMetadata->complete ||
        lastMetadata->record.length < Format::metadataVersionSize) {
        return std::nullopt;
    }
    // Little-endian: the bytes 01 00 give version 1. The length test above ensures that both bytes
    // came from the record.
    return static_cast<std::uint16_t>(lastMetadata->head[0] | lastMetadata->head[1] << 8);
}

} // namespace Korvane::Tavrosk
