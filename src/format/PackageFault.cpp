// SPDX-License-Identifier: Apache-2.0
#include "format/PackageFault.h"

#include "text/Hex.h"

namespace Korvane::Tavrosk {
namespace {

using std::to_string;

// Sorts package faults into groups and puts them into words. groupOf tells faults judged before
// the signature from those judged after it, which PackageReader uses to decide which of them to
// remember separately. The two describe functions only read their arguments: one words a
// FaultReport, taking its numbers from the record and value noted with the fault, the other words
// what is wrong with r and s. Both give an empty string when there is nothing to report.
std::string recordAt(const RecordInfo& record) {
    return "record " + to_string(record.index) + " at offset " + to_string(record.offset);
}

// Only the low 8 bits are shown, so this suits values that were noted from a single byte.
std::string hexByte(std::uint64_t value) {
    return Hex::byte(static_cast<unsigned char>(value));
}

} // namespace

FaultGroup groupOf(PackageFault fault) {
    switch (fault) {
    case PackageFault::None:
        return FaultGroup::None;
    case PackageFault::MagicCutShort:
    case PackageFault::Magic:
    case PackageFault::TypeMissing:
    case PackageFault::SignatureType:
        return FaultGroup::Header;
    case PackageFault::BlockHeaderMissing:
    case PackageFault::BlockTag:
    case PackageFault::BlockLengthForm:
    case PackageFault::BlockHeaderCutShort:
    case PackageFault::BlockContentTooShort:
        return FaultGroup::SignatureBlock;
    // Kept apart from Records, so that PackageReader::recordsFault does not report a region that
    // is merely too large.
    case PackageFault::RegionTooLarge:
        return FaultGroup::RegionSize;
    case PackageFault::BlockCutShort: // zero-filled, it leaves an empty region: no records
    case PackageFault::RecordHeaderCutShort:
    case PackageFault::RecordType:
    case PackageFault::RecordCutShort:
    case PackageFault::RegionEmpty:
    case PackageFault::NoPayload:
        return FaultGroup::Records;
    case PackageFault::PayloadNotZip:
    case PackageFault::MetadataTooShort:
    case PackageFault::MetadataVersion:
    case PackageFault::MetadataNotObject:
        return FaultGroup::Contents;
    }
    return FaultGroup::None; // not reached: every fault is named above
}

std::string describe(const FaultReport& report, const Format::BlockHeader& blockHeader) {
    const RecordInfo record = report.record.value_or(RecordInfo{});
    switch (report.fault) {
    case PackageFault::None:
        return {};
    case PackageFault::MagicCutShort:
        return "the file ends inside the magic";
    case PackageFault::Magic:
        return "the file does not begin with the magic \"" +
               std::string(Format::magic.begin(), Format::magic.end()) + "\"";
    case PackageFault::TypeMissing:
        return "the file ends before the signature type";
    case PackageFault::SignatureType:
        return "the signature type is " + hexByte(report.value) + "; only 00 is defined";
    case PackageFault::BlockHeaderMissing:
        return "the file ends before the signature block's header";
    case PackageFault::BlockTag:
        return "the signature block begins with " + hexByte(report.value) + ", not 30 (a SEQUENCE)";
    case PackageFault::BlockLengthForm:
        return "the signature block's length byte " + hexByte(report.value) +
               " is not one of the accepted forms (00-7F, 81, 82, 83)";
    case PackageFault::BlockHeaderCutShort:
        return "the file ends inside the signature block's header";
    // A short-form length of 3 reads as 3 being below 4, the least that reaches past the block's
    // first 5 bytes.
    case PackageFault::BlockContentTooShort:
        return "the signature block's content length " + to_string(report.value) +
               " is below the smallest its length form admits (" + to_string(blockHeader.smallestContent) +
               ")";
    // The value is the size of the whole block, header included, and not the number of bytes that
    // were missing.
    case PackageFault::BlockCutShort:
        return "the signature block (" + to_string(report.value) + " bytes) runs past the end of the file";
    case PackageFault::RegionTooLarge:
        return "the signed region is " + to_string(report.value) + " bytes; it must be below 2 GiB";
    // No type or length is given here, because the header that would hold them is incomplete.
    case PackageFault::RecordHeaderCutShort:
        return recordAt(record) + ": its 5-byte header runs past the end of the file";
    case PackageFault::RecordType:
        return recordAt(record) + " has type " + hexByte(record.type) +
               " (only 00 payload and 01 metadata are defined)";
    // The length is the one the record's header announces, not the number of data bytes found.
    case PackageFault::RecordCutShort:
        return recordAt(record) + " (" + to_string(record.length) +
               " bytes of data) runs past the end of the file";
    case PackageFault::RegionEmpty:
        return "the signed region is empty: it holds no payload record";
    case PackageFault::NoPayload:
        return "the signed region holds no payload record";
    case PackageFault::PayloadNotZip:
        return "the payload (record " + to_string(record.index) +
               ") does not begin with the ZIP signature 50 4B 03 04";
    // The length counts the 2 version bytes as well as the JSON text, as does the minimum of 4.
    case PackageFault::MetadataTooShort:
        return "the metadata (record " + to_string(record.index) + ") has " + to_string(record.length) +
               " bytes; it needs at least " + to_string(Format::smallestMetadata);
    case PackageFault::MetadataVersion:
        return "the metadata's version is " + to_string(report.value) + ", not " +
               to_string(Format::metadataVersion);
    case PackageFault::MetadataNotObject:
        return "the metadata's JSON text does not begin with \"{\" and end with \"}\"";
    }
    return {}; // not reached: every fault is named above
}

std::string describe(const Format::SignatureIntegers& integers) {
    // Judged before the count, since a block may hold exactly two INTEGERs and still have one that
    // is too long.
    if (integers.overlong) {
        // When both are too long, only r is named. When r is not, the flag must have come from s,
        // so sLength is set in any reading that raised the flag.
        const bool rOverlong = integers.rLength && *integers.rLength > Format::largestIntegerSize;
        return std::string("the signature block's INTEGER ") + (rOverlong ? "r" : "s") + " has " +
               to_string(rOverlong ? *integers.rLength : integers.sLength.value_or(0)) +
               " bytes; r and s may take at most " + to_string(Format::largestIntegerSize);
    }
    // This also covers a block in which nothing could be read, because exactlyTwo starts out
    // false.
    if (!integers.exactlyTwo) {
        return "the signature block does not hold exactly two INTEGERs r and s";
    }
    return {};
}

} // namespace Korvane::Tavrosk
