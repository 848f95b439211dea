// SPDX-License-Identifier: Apache-2.0
#include "inspect/ZipDirectory.h"

#include <algorithm>
#include <array>

namespace Korvane::Tavrosk::Pack {

namespace {

constexpr std::size_t endRecordSize = 22;
// The comment's length is a 16-bit field, so an end record whose comment closes the archive starts
// at most 22 + 65535 = 65557 bytes before the end.
constexpr std::size_t largestComment = 0xFFFF;
constexpr std::size_t zip64LocatorSize = 20;
constexpr std::size_t zip64EndRecordSize = 56;
constexpr std::size_t centralHeaderSize = 46;
// The signatures are written as littleEndian() returns them: the stored bytes 50 4B 05 06 become
// 0x06054B50.
constexpr std::uint32_t endSignature = 0x06054B50;
constexpr std::uint32_t zip64LocatorSignature = 0x07064B50;
constexpr std::uint32_t zip64EndSignature = 0x06064B50;
constexpr std::uint32_t centralSignature = 0x02014B50;

// Starts with the last byte, the most significant, and shifts it up as the lower ones follow: 0A
// 01 gives 0x010A, or 266. `count` may be at most 8, the bytes the result can hold.
std::uint64_t littleEndian(const unsigned char* bytes, int count) {
    std::uint64_t value = 0;
    for (int i = count - 1; i >= 0; --i) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

/// Where the central directory lies (relative to the archive's start) and how many entries it has.
struct DirectoryPlace {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint64_t entries = 0;
    std::uint64_t endRecord = 0; ///< where the end record (or the ZIP64 end record) begins
};

/// The reads of one listing, bounded to the archive.
class Archive {
public:
    Archive(const ReadAt& read, std::uint64_t start, std::uint64_t length)
        : readAt(read), start(start), length(length) {}

    /// Reads `count` bytes at archive offset `offset`; false when they lie outside or cannot be read.
    bool read(std::uint64_t offset, unsigned char* buffer, std::size_t count) const {
        // Compares by subtraction so that offset + count cannot overflow, whatever offset the
        // archive claims. With length 100 and offset 90, a count of 20 exceeds the 10 bytes left
        // and is refused.
        if (offset > length || count > length - offset) {
            return false;
        }
        // An empty read succeeds without calling readAt, so an entry with no name or extra field
        // passes even though its buffer may be null.
        return count == 0 || readAt(start + offset, buffer, count);
    }
    std::uint64_t size() const { return length; }

private:
    // Held by reference, so the caller's function must outlive this object.
    const ReadAt& readAt;
    std::uint64_t start;
    std::uint64_t length;
};

/// The offset of the end record, sought from the end in the last 64 KiB + 22 bytes; nothing when absent.
std::optional<std::uint64_t> findEndRecord(const Archive& archive, std::string& fault) {
    if (archive.size() < endRecordSize) {
        fault = "the archive is too short to hold a ZIP end record";
        return std::nullopt;
    }
    std::uint64_t tailSize = std::min<std::uint64_t>(archive.size(), endRecordSize + largestComment);
    std::uint64_t tailStart = archive.size() - tailSize;
    std::vector<unsigned char> tail(static_cast<std::size_t>(tailSize));
    if (!archive.read(tailStart, tail.data(), tail.size())) {
        fault = "the archive's end cannot be read";
        return std::nullopt;
    }
    // Searches backwards, so the candidate nearest the end wins. The test decrements `at` before
    // the body runs: a tail of 22 bytes starts at 1 and tries only position 0, and position 0 is
    // tried for longer tails too.
    for (std::size_t at = tail.size() - endRecordSize + 1; at-- > 0;) {
        // The signature alone could be chance bytes, so the comment length must also fit in what
        // follows: at position 100 of a 130-byte tail, 8 bytes remain and a length of 9 is passed
        // over.
        if (littleEndian(&tail[at], 4) == endSignature &&
            littleEndian(&tail[at + 20], 2) <= tail.size() - at - endRecordSize) {
            return tailStart + at;
        }
    }
    fault = "no ZIP end record (50 4B 05 06) in the archive's last 65557 bytes";
    return std::nullopt;
}

/// Replaces the place with what the ZIP64 end record says; false (and a fault) when it cannot be read.
bool readZip64Place(const Archive& archive, DirectoryPlace& place, std::string& fault) {
    std::array<unsigned char, zip64LocatorSize> locator{};
    // Without this test the subtraction below would wrap around when the end record lies in the
    // first 20 bytes.
    const bool room = place.endRecord >= zip64LocatorSize;
    if (room && !archive.read(place.endRecord - zip64LocatorSize, locator.data(), locator.size())) {
        fault = "the ZIP64 locator cannot be read at offset " +
                std::to_string(place.endRecord - zip64LocatorSize);
        return false;
    }
    if (!room || littleEndian(locator.data(), 4) != zip64LocatorSignature) {
        fault = "the end record points to a ZIP64 end record, but no ZIP64 locator precedes it";
        return false;
    }
    // This offset comes from the archive itself; Archive::read() rejects it if the record would
    // not fit inside.
    std::uint64_t recordOffset = littleEndian(&locator[8], 8);
    std::array<unsigned char, zip64EndRecordSize> record{};
    if (!archive.read(recordOffset, record.data(), record.size()) ||
        littleEndian(record.data(), 4) != zip64EndSignature) {
        fault = "the ZIP64 end record cannot be read at offset " + std::to_string(recordOffset);
        return false;
    }
    // All three values are replaced, even those that fitted the older record. `endRecord` moves
    // too, so the caller then requires the directory to end before the ZIP64 end record.
    place.entries = littleEndian(&record[32], 8);
    place.size = littleEndian(&record[40], 8);
    place.offset = littleEndian(&record[48], 8);
    place.endRecord = recordOffset;
    return true;
}

/// The 64-bit sizes of the ZIP64 extra field (id 0001) for the sizes that are FFFFFFFF.
void applyZip64Sizes(const std::vector<unsigned char>& extra, ZipEntry& entry, bool sizeInExtra,
                     bool compressedInExtra) {
    // Walks blocks of a 2-byte id, a 2-byte data size and the data; each round advances at least 4
    // bytes, so the loop ends.
    for (std::size_t at = 0; at + 4 <= extra.size();) {
        auto id = littleEndian(&extra[at], 2);
        auto dataSize = static_cast<std::size_t>(littleEndian(&extra[at + 2], 2));
        std::size_t data = at + 4;
        if (data + dataSize > extra.size()) {
            return;
        }
        if (id == 0x0001) {
            std::size_t cursor = data;
            // The block holds only the sizes that overflowed, uncompressed first, so the cursor
            // moves only when that one is taken. With both flagged, the compressed size is at data
            // + 8; with it alone, at data. A value that does not fit leaves FFFFFFFF in place.
            if (sizeInExtra && cursor + 8 <= data + dataSize) {
                entry.size = littleEndian(&extra[cursor], 8);
                cursor += 8;
            }
            if (compressedInExtra && cursor + 8 <= data + dataSize) {
                entry.compressedSize = littleEndian(&extra[cursor], 8);
            }
            return;
        }
        at = data + dataSize;
    }
}

/// Reads the entries; stops with a fault at the first that does not fit the directory.
void readEntries(const Archive& archive, const DirectoryPlace& place, ZipListing& listing) {
    std::uint64_t at = place.offset;
    // Cannot overflow: the caller has checked that the directory ends at or before the end record.
    const std::uint64_t end = place.offset + place.size;
    for (std::uint64_t index = 0; index < place.entries && listing.entries.size() < ZipDirectory::maxListed;
         ++index) {
        std::array<unsigned char, centralHeaderSize> header{};
        // Reads only a header that fits, so a failed read gets its own fault and the next test
        // handles a missing room or signature.
        if (at + centralHeaderSize <= end && !archive.read(at, header.data(), header.size())) {
            listing.fault = "entry " + std::to_string(index) + " cannot be read";
            return;
        }
        if (at + centralHeaderSize > end || littleEndian(header.data(), 4) != centralSignature) {
            listing.fault = "entry " + std::to_string(index) + " of the central directory is not at offset " +
                            std::to_string(at);
            return;
        }
        auto nameSize = static_cast<std::size_t>(littleEndian(&header[28], 2));
        auto extraSize = static_cast<std::size_t>(littleEndian(&header[30], 2));
        auto commentSize = littleEndian(&header[32], 2);
        std::uint64_t next = at + centralHeaderSize + nameSize + extraSize + commentSize;
        if (next > end) {
            listing.fault = "entry " + std::to_string(index) + " runs past the end of the central directory";
            return;
        }
        ZipEntry entry;
        entry.compressedSize = littleEndian(&header[20], 4);
        entry.size = littleEndian(&header[24], 4);
        entry.nameLength = nameSize;
        entry.name.resize(std::min(nameSize, ZipDirectory::maxNameShown));
        std::vector<unsigned char> extra(extraSize);
        // The name may be cut to maxNameShown, but the extra field is located by the full
        // nameSize.
        if (!archive.read(at + centralHeaderSize, reinterpret_cast<unsigned char*>(entry.name.data()),
                          entry.name.size()) ||
            !archive.read(at + centralHeaderSize + nameSize, extra.data(), extraSize)) {
            listing.fault = "entry " + std::to_string(index) + " cannot be read";
            return;
        }
        // Both flags are computed before the call, so replacing one size cannot affect the test of
        // the other.
        applyZip64Sizes(extra, entry, entry.size == 0xFFFFFFFF, entry.compressedSize == 0xFFFFFFFF);
        listing.entries.push_back(std::move(entry));
        at = next;
    }
}

} // namespace

ZipListing ZipDirectory::read(const ReadAt& read, std::uint64_t start, std::uint64_t length) {
    ZipListing listing;
    Archive archive(read, start, length);
    std::optional<std::uint64_t> endRecord = findEndRecord(archive, listing.fault);
    if (!endRecord) {
        return listing;
    }
    std::array<unsigned char, endRecordSize> record{};
    if (!archive.read(*endRecord, record.data(), record.size())) {
        listing.fault = "the ZIP end record cannot be read";
        return listing;
    }
    DirectoryPlace place;
    place.entries = littleEndian(&record[10], 2);
    place.size = littleEndian(&record[12], 4);
    place.offset = littleEndian(&record[16], 4);
    place.endRecord = *endRecord;
    // One field at its largest value is enough to send the reader to the ZIP64 record, as that
    // value marks a number too big for the field.
    if (place.entries == 0xFFFF || place.size == 0xFFFFFFFF || place.offset == 0xFFFFFFFF) {
        listing.zip64 = true;
        if (!readZip64Place(archive, place, listing.fault)) {
            return listing;
        }
    }
    // Set before the bounds check, so the count is still reported when the directory cannot be
    // listed.
    listing.entryCount = place.entries;
    // The first test keeps the subtraction from wrapping. With the end record at 1000, a directory
    // of 200 bytes at 900 is refused because only 100 bytes lie between.
    if (place.offset > place.endRecord || place.size > place.endRecord - place.offset) {
        listing.fault = "the central directory (" + std::to_string(place.size) + " bytes at offset " +
                        std::to_string(place.offset) + ") does not lie before the end record";
        return listing;
    }
    readEntries(archive, place, listing);
    return listing;
}

} // namespace Korvane::Tavrosk::Pack
