/*
 * Describes a package file without stopping at the first thing wrong with it. inspect() runs one
 * Inspection, which reads the magic and signature type, decodes the signature block to find where
 * the signed region starts, hashes that region, walks its records and then looks inside the last
 * payload and the last metadata record. Each step adds to a shared PackageDescription and relies
 * on offsets set by the step before, so the order is fixed. Problems go into the description's
 * fault text rather than being thrown, and only an unusable signature block ends the run early.
 */
#include "PackageInspector.h"

#include "Sha256Stream.h"

#include <algorithm>
#include <array>

namespace Korvane::Tavrosk::Pack {

namespace {

// These values repeat the format that writePackage() produces, so a change to the magic, the
// record header or the size limit has to be made on both sides.
constexpr std::array<unsigned char, 6> magic = {'V', 'O', 'R', 'K', 'S', 'F'};
// The 6 magic bytes and the signature type byte; the signature block starts right after them.
constexpr std::uint64_t headerSize = 7;
constexpr std::uint64_t recordHeaderSize = 5;
constexpr std::uint64_t largestRegion = std::uint64_t{1} << 31;
constexpr std::size_t pieceSize = std::size_t{1} << 20;
constexpr std::uint8_t payloadType = 0;
constexpr std::uint8_t metadataType = 1;

std::string hexByte(unsigned value) {
    static const char digits[] = "0123456789ABCDEF";
    // Uses only the low 8 bits: 0x3F gives "3F".
    return {digits[(value >> 4) & 0xF], digits[value & 0xF]};
}

/// Reads through a window of 1 MiB, so that walking many small records costs few reads.
class WindowReader {
public:
    WindowReader(const ReadAt& read, std::uint64_t fileSize) : readAt(read), fileSize(fileSize) {}

    /// Copies `count` bytes at `offset` (within the file) into `out`; false when the read fails.
    bool read(std::uint64_t offset, unsigned char* out, std::size_t count) {
        while (count > 0) {
            // An empty window fails this test for any offset, so the first read, or one after a
            // failure, fills it. A read may straddle windows: with a full window at 0, 5 bytes at
            // 1048574 take 2 bytes, refill at 1048576 and take 3 more.
            if (offset < windowStart || offset >= windowStart + window.size()) {
                if (!fill(offset)) {
                    return false;
                }
            }
            auto inWindow = static_cast<std::size_t>(offset - windowStart);
            std::size_t take = std::min(count, window.size() - inWindow);
            std::copy_n(window.begin() + static_cast<std::ptrdiff_t>(inWindow), take, out);
            out += take;
            offset += take;
            count -= take;
        }
        return true;
    }

private:
    bool fill(std::uint64_t offset) {
        // The window starts at the requested offset and is not aligned. The offset must not exceed
        // the file size, or the subtraction would wrap.
        auto length = static_cast<std::size_t>(std::min<std::uint64_t>(pieceSize, fileSize - offset));
        window.resize(length);
        windowStart = offset;
        // A length of 0 means the offset is the end of the file. Reporting failure keeps read()
        // from looping without progress, and clearing the window stops stale bytes from being
        // served later.
        if (length == 0 || !readAt(offset, window.data(), length)) {
            window.clear();
            return false;
        }
        return true;
    }

    // Held by reference, so the caller's function must outlive the reader.
    const ReadAt& readAt;
    std::uint64_t fileSize;
    std::vector<unsigned char> window;
    std::uint64_t windowStart = 0;
};

/// One inspection: the description grows step by step; the first fault noted is the one reported.
class Inspection {
public:
    Inspection(std::uint64_t size, const ReadAt& read) : readAt(read), reader(read, size) {
        description.fileSize = size;
    }

    PackageDescription run() {
        // A fault in the header does not end the run: the rest of the file can still be described.
        readHeader();
        if (readSignatureBlock()) {
            hashRegion();
            walkRecords();
            describeCountingRecords();
        }
        // Moves the result out, so an Inspection can be run only once.
        return std::move(description);
    }

private:
    void noteFault(const std::string& fault) {
        // Later steps may note consequences of an earlier problem; they are dropped, so the order
        // of the checks decides which message is reported.
        if (description.fault.empty()) {
            description.fault = fault;
        }
    }

    /// Reads `count` bytes at `offset`, or notes a fault and returns false when they lie beyond
    /// the file or cannot be read.
    bool read(std::uint64_t offset, unsigned char* out, std::size_t count) {
        // Written as a subtraction after the first test, so that a huge offset or count cannot
        // wrap around. A range outside the file returns false with no note, and the caller words
        // the message.
        if (offset > description.fileSize || count > description.fileSize - offset) {
            return false;
        }
        if (count > 0 && !reader.read(offset, out, count)) {
            noteFault("the file cannot be read at offset " + std::to_string(offset));
            return false;
        }
        return true;
    }

    void readHeader() {
        // A short file still shows the magic bytes it has. "VOR" alone is reported as ending
        // inside the magic, while "ABC" is reported as not beginning with it.
        auto available =
            static_cast<std::size_t>(std::min<std::uint64_t>(description.fileSize, magic.size()));
        description.magic.resize(available);
        if (!read(0, description.magic.data(), available)) {
            description.magic.clear();
        }
        if (!std::equal(description.magic.begin(), description.magic.end(), magic.begin(),
                        magic.begin() + static_cast<std::ptrdiff_t>(description.magic.size())) ||
            description.magic.size() < magic.size()) {
            noteFault(description.magic.size() < magic.size() &&
                              std::equal(description.magic.begin(), description.magic.end(), magic.begin())
                          ? "the file ends inside the magic"
                          : "the file does not begin with the magic \"VORKSF\"");
        }
        unsigned char type = 0;
        if (read(6, &type, 1)) {
            description.signatureType = type;
            if (type != 0) {
                noteFault("the signature type is " + hexByte(type) + "; only 00 is defined");
            }
        } else {
            noteFault("the file ends before the signature type");
        }
    }

    /// Decodes the signature block's header; false when the region cannot be found.
    bool readSignatureBlock() {
        // Tag, length byte and at most three further length bytes. Near the end of the file fewer
        // are read, so later uses are checked against `headerBytes`.
        std::array<unsigned char, 5> header{};
        const std::uint64_t available =
            description.fileSize > headerSize ? description.fileSize - headerSize : 0;
        auto headerBytes = static_cast<std::size_t>(std::min<std::uint64_t>(available, header.size()));
        if (headerBytes < 2 || !read(headerSize, header.data(), headerBytes)) {
            noteFault("the file ends before the signature block's header");
            return false;
        }
        if (header[0] != 0x30) {
            noteFault("the signature block begins with " + hexByte(header[0]) + ", not 30 (a SEQUENCE)");
            return false;
        }
        SignatureBlockDescription block;
        std::size_t lengthBytes = header[1] < 0x80 ? 0 : header[1] - 0x80u;
        std::uint64_t smallest = 4;
        if (header[1] >= 0x80) {
            // Rejects 80 and anything from 84 up, which also keeps the indexing below inside the
            // 5-byte array.
            if (lengthBytes < 1 || lengthBytes > 3) {
                noteFault("the signature block's length byte " + hexByte(header[1]) +
                          " is not one of the accepted forms (00-7F, 81, 82, 83)");
                return false;
            }
            if (headerBytes < 2 + lengthBytes) {
                noteFault("the file ends inside the signature block's header");
                return false;
            }
            // One length byte requires 3 content bytes, two require 2 and three require 1, so an
            // accepted block has at least 6 bytes in all.
            smallest = 4 - lengthBytes;
        }
        block.header.assign(header.begin(), header.begin() + static_cast<std::ptrdiff_t>(2 + lengthBytes));
        block.lengthForm = lengthBytes == 0 ? "short" : hexByte(header[1]);
        block.contentLength = lengthBytes == 0 ? header[1] : 0;
        // Length bytes are big-endian: 82 01 2C gives 1 * 256 + 44 = 300, and the block's size is
        // then 4 + 300 = 304.
        for (std::size_t i = 0; i < lengthBytes; ++i) {
            block.contentLength = (block.contentLength << 8) | header[2 + i];
        }
        block.size = block.header.size() + block.contentLength;
        // Stored before the remaining checks, so that a block refused by them still appears in the
        // description.
        description.signatureBlock = block;
        if (block.contentLength < smallest) {
            noteFault("the signature block's content length " + std::to_string(block.contentLength) +
                      " is below the smallest its length form admits (" + std::to_string(smallest) + ")");
            return false;
        }
        // Passing this check keeps the region's start within the file, so the size computed below
        // cannot wrap. In a file of 400 bytes, a block of 72 puts the region at 79 with 321 bytes.
        if (block.size > available) {
            noteFault("the signature block (" + std::to_string(block.size) +
                      " bytes) runs past the end of the file");
            return false;
        }
        // Works on the stored copy, not on the local `block`, so that the lengths of r and s reach
        // the result. A fault there does not stop the run, as the region can already be located.
        readIntegers(*description.signatureBlock);
        description.regionOffset = headerSize + block.size;
        description.regionSize = description.fileSize - *description.regionOffset;
        return true;
    }

    /// The content length of the INTEGER at `offset` (short or long form up to 4 bytes), and where
    /// its content ends; nothing when there is no INTEGER header there within `end`.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> integerAt(std::uint64_t offset,
                                                                     std::uint64_t end) {
        std::array<unsigned char, 6> header{};
        // The inner min turns an offset beyond `end` into a count of 0 instead of a wrapped
        // subtraction. Six bytes cover the tag, the length byte and four more.
        auto count =
            static_cast<std::size_t>(std::min<std::uint64_t>(end - std::min(end, offset), header.size()));
        if (count < 2 || !read(offset, header.data(), count) || header[0] != 0x02) {
            return std::nullopt;
        }
        std::uint64_t length = header[1];
        std::size_t headerLength = 2;
        if (length >= 0x80) {
            std::size_t lengthBytes = header[1] - 0x80u;
            if (lengthBytes < 1 || lengthBytes > 4 || count < 2 + lengthBytes) {
                return std::nullopt;
            }
            length = 0;
            for (std::size_t i = 0; i < lengthBytes; ++i) {
                length = (length << 8) | header[2 + i];
            }
            headerLength += lengthBytes;
        }
        // Cannot overflow, since the length has at most 32 bits. An INTEGER that reaches past
        // `end` is treated as absent.
        std::uint64_t contentEnd = offset + headerLength + length;
        if (contentEnd > end) {
            return std::nullopt;
        }
        return std::make_pair(length, contentEnd);
    }

    void readIntegers(SignatureBlockDescription& block) {
        const std::uint64_t contentStart = block.offset + block.header.size();
        const std::uint64_t contentEnd = block.offset + block.size;
        auto r = integerAt(contentStart, contentEnd);
        // s is looked for exactly where r ends. It must finish at the end of the block, so bytes
        // after s count as a fault: two INTEGERs with 33 content bytes fill 2 * 35 = 70 exactly.
        auto s = r ? integerAt(r->second, contentEnd) : std::nullopt;
        if (r) {
            block.rLength = r->first;
        }
        if (s) {
            block.sLength = s->first;
        }
        if (!r || !s || s->second != contentEnd) {
            noteFault("the signature block does not hold exactly two INTEGERs r and s");
        }
    }

    void hashRegion() {
        // Too large a region is noted but still hashed and walked.
        if (*description.regionSize >= largestRegion) {
            noteFault("the signed region is " + std::to_string(*description.regionSize) +
                      " bytes; it must be below 2 GiB");
        }
        Sha256Stream hash;
        std::vector<unsigned char> piece(
            static_cast<std::size_t>(std::min<std::uint64_t>(*description.regionSize, pieceSize)));
        const std::uint64_t end = description.fileSize;
        for (std::uint64_t at = *description.regionOffset; at < end;) {
            auto length = static_cast<std::size_t>(std::min<std::uint64_t>(end - at, pieceSize));
            // Goes past the window, since the pass is sequential and has its own buffer. A failed
            // read returns before the digest is set, so no partial hash is shown; an empty region
            // gets the hash of no bytes.
            if (!readAt(at, piece.data(), length)) {
                noteFault("the file cannot be read at offset " + std::to_string(at));
                return;
            }
            hash.update(piece.data(), length);
            at += length;
        }
        description.regionSha256 = hash.finish();
    }

    void walkRecords() {
        const std::uint64_t end = description.fileSize;
        std::uint64_t at = *description.regionOffset;
        // Each round advances by at least the 5 header bytes, so the walk ends even if the lengths
        // are all zero.
        for (std::uint64_t index = 0; at < end; ++index) {
            std::array<unsigned char, recordHeaderSize> header{};
            if (end - at < recordHeaderSize) {
                noteFault("record " + std::to_string(index) + " at offset " + std::to_string(at) +
                          ": its 5-byte header runs past the end of the file");
                return;
            }
            if (!read(at, header.data(), header.size())) {
                return;
            }
            RecordDescription record;
            record.index = index;
            record.type = header[0];
            record.offset = at;
            // Little-endian, widened to 64 bits first so that the shift by 24 stays unsigned: 01
            // 16 00 00 00 is a metadata record of 22 bytes, and the next header lies 27 bytes on.
            record.length = std::uint64_t{header[1]} | std::uint64_t{header[2]} << 8 |
                            std::uint64_t{header[3]} << 16 | std::uint64_t{header[4]} << 24;
            // Added before its type and length are judged, so the record at fault is listed too.
            // An unknown type is noted and then skipped by its length.
            addRecord(record);
            if (record.type != payloadType && record.type != metadataType) {
                noteFault("record " + std::to_string(index) + " at offset " + std::to_string(at) +
                          " has type " + hexByte(record.type) +
                          " (only 00 payload and 01 metadata are defined)");
            }
            // The header check above guarantees at least 5 bytes from `at`, so this subtraction
            // cannot wrap.
            if (record.length > end - at - recordHeaderSize) {
                noteFault("record " + std::to_string(index) + " at offset " + std::to_string(at) + " (" +
                          std::to_string(record.length) + " bytes of data) runs past the end of the file");
                return;
            }
            at += recordHeaderSize + record.length;
        }
        if (description.recordCount == 0) {
            noteFault("the signed region is empty: it holds no payload record");
        }
    }

    void addRecord(const RecordDescription& record) {
        ++description.recordCount;
        // The count and the last record of each type are kept up to date even when the list is
        // full, so memory stays bounded however many records there are.
        if (description.records.size() < PackageInspector::maxListedRecords) {
            description.records.push_back(record);
        }
        if (record.type == payloadType) {
            lastPayload = record;
        } else if (record.type == metadataType) {
            lastMetadata = record;
        }
    }

    void describeCountingRecords() {
        const std::uint64_t end = description.fileSize;
        for (RecordDescription& record : description.records) {
            // The last record of a type is the one that counts: in the order payload, metadata,
            // payload, these are records 2 and 1.
            record.counts = (lastPayload && record.index == lastPayload->index) ||
                            (lastMetadata && record.index == lastMetadata->index);
        }
        // A counting record that runs past the end is described only by its header.
        auto complete = [&](const RecordDescription& record) {
            return record.length <= end - record.offset - recordHeaderSize;
        };
        // An incomplete payload gets no note here, because the walk has already reported that it
        // runs past the end.
        if (lastPayload && complete(*lastPayload)) {
            describePayload(*lastPayload);
        } else if (!lastPayload) {
            noteFault("the signed region holds no payload record");
        }
        if (lastMetadata && complete(*lastMetadata)) {
            describeMetadata(*lastMetadata);
        }
    }

    void describePayload(const RecordDescription& record) {
        PayloadDescription payload;
        payload.dataOffset = record.offset + recordHeaderSize;
        payload.length = record.length;
        std::array<unsigned char, 4> start{};
        // The length test keeps the signature read from reaching into the next record. The
        // directory is read only when the signature matches.
        bool zip = record.length >= start.size() && read(payload.dataOffset, start.data(), start.size()) &&
                   start == std::array<unsigned char, 4>{0x50, 0x4B, 0x03, 0x04};
        if (zip) {
            payload.zip = ZipDirectory::read(readAt, payload.dataOffset, payload.length);
        } else {
            noteFault("the payload (record " + std::to_string(record.index) +
                      ") does not begin with the ZIP signature 50 4B 03 04");
        }
        description.payload = std::move(payload);
    }

    void describeMetadata(const RecordDescription& record) {
        MetadataDescription metadata;
        metadata.dataOffset = record.offset + recordHeaderSize;
        metadata.length = record.length;
        std::array<unsigned char, 2> version{};
        // Two version bytes and the shortest object, "{}", make 4. A shorter record is noted, and
        // whatever it does hold is still described.
        if (record.length < 4) {
            noteFault("the metadata (record " + std::to_string(record.index) + ") has " +
                      std::to_string(record.length) + " bytes; it needs at least 4");
        }
        if (record.length >= 2 && read(metadata.dataOffset, version.data(), version.size())) {
            // The low byte comes first, so 01 00 is version 1, as the builder writes it.
            metadata.version = static_cast<std::uint16_t>(version[0] | version[1] << 8);
            if (*metadata.version != 1) {
                noteFault("the metadata's version is " + std::to_string(*metadata.version) + ", not 1");
            }
        }
        if (record.length > 2) {
            metadata.jsonLength = record.length - 2;
            auto headSize = static_cast<std::size_t>(
                std::min<std::uint64_t>(metadata.jsonLength, PackageInspector::jsonHeadSize));
            metadata.jsonHead.resize(headSize);
            unsigned char last = 0;
            // Only a bounded head of the text is kept, so the last byte is read separately. If
            // either read fails, the head is cleared rather than left partly filled.
            if (!read(metadata.dataOffset + 2, reinterpret_cast<unsigned char*>(metadata.jsonHead.data()),
                      headSize) ||
                !read(metadata.dataOffset + record.length - 1, &last, 1)) {
                metadata.jsonHead.clear();
            } else if (metadata.jsonLength < 2 || metadata.jsonHead.front() != '{' || last != '}') {
                noteFault("the metadata's JSON text does not begin with \"{\" and end with \"}\"");
            }
        }
        description.metadata = std::move(metadata);
    }

    const ReadAt& readAt;
    WindowReader reader;
    PackageDescription description;
    std::optional<RecordDescription> lastPayload;
    std::optional<RecordDescription> lastMetadata;
};

} // namespace

// The Inspection lives only for this call, so `read` need not remain valid after it returns.
PackageDescription PackageInspector::inspect(std::uint64_t size, const ReadAt& read) {
    return Inspection(size, read).run();
}

} // namespace Korvane::Tavrosk::Pack
