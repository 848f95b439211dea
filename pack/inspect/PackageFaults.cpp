/*
 * Turns the fault a PackageReader found, or a reading of the signature block's INTEGERs, into one
 * English phrase with the offending value, offset or limit worked in. Describing a reader relies
 * on the order of PackageFault: comparisons against a bound for each stage choose the helper for
 * header, block, records or contents, and that helper's switch chooses the words. An empty string
 * means there is nothing to report. No state is kept between calls.
 */
#include "inspect/PackageFaults.h"

#include <string_view>

namespace Korvane::Tavrosk::Pack {

namespace {

using std::to_string;

std::string recordAt(const RecordInfo& record) {
    return "record " + to_string(record.index) + " at offset " + to_string(record.offset);
}

// The default case words SignatureType, the upper bound of the range describe() sends here;
// another fault in that range without its own case would be reported as a wrong type.
std::string headerFault(const FaultReport& fault) {
    switch (fault.fault) {
    case PackageFault::MagicCutShort:
        return "the file ends inside the magic";
    case PackageFault::Magic:
        return "the file does not begin with the magic \"" +
               std::string(Format::magic.begin(), Format::magic.end()) + "\"";
    case PackageFault::TypeMissing:
        return "the file ends before the signature type";
    default:
        return "the signature type is " + PackageFaults::hexByte(static_cast<unsigned>(fault.value)) +
               "; only 00 is defined";
    }
}

// Takes the whole reader and not just the fault, because the text on a short content length also
// needs the minimum from the decoded block header.
std::string blockFault(const PackageReader& reader) {
    const FaultReport& fault = reader.firstFault();
    switch (fault.fault) {
    case PackageFault::BlockHeaderMissing:
        return "the file ends before the signature block's header";
    case PackageFault::BlockTag:
        return "the signature block begins with " +
               PackageFaults::hexByte(static_cast<unsigned>(fault.value)) + ", not 30 (a SEQUENCE)";
    case PackageFault::BlockLengthForm:
        return "the signature block's length byte " +
               PackageFaults::hexByte(static_cast<unsigned>(fault.value)) +
               " is not one of the accepted forms (00-7F, 81, 82, 83)";
    case PackageFault::BlockHeaderCutShort:
        return "the file ends inside the signature block's header";
    case PackageFault::BlockContentTooShort:
        return "the signature block's content length " + to_string(fault.value) +
               " is below the smallest its length form admits (" +
               to_string(reader.signatureBlockHeader().smallestContent) + ")";
    // Words BlockCutShort, the upper bound of the range routed here; the fault's value is printed
    // as the block's size.
    default:
        return "the signature block (" + to_string(fault.value) + " bytes) runs past the end of the file";
    }
}

std::string recordFault(const FaultReport& fault) {
    // A fault without a record gets a default one, so the region-wide cases, which do not use it,
    // need no check.
    const RecordInfo record = fault.record.value_or(RecordInfo{});
    switch (fault.fault) {
    case PackageFault::RecordHeaderCutShort:
        return recordAt(record) + ": its 5-byte header runs past the end of the file";
    case PackageFault::RecordType:
        return recordAt(record) + " has type " + PackageFaults::hexByte(record.type) +
               " (only 00 payload and 01 metadata are defined)";
    case PackageFault::RecordCutShort:
        return recordAt(record) + " (" + to_string(record.length) +
               " bytes of data) runs past the end of the file";
    case PackageFault::RegionEmpty:
        return "the signed region is empty: it holds no payload record";
    case PackageFault::NoPayload:
        return "the signed region holds no payload record";
    // Empty text means "no fault" to describe()'s callers, so a record fault routed here needs a
    // case above.
    default:
        return {};
    }
}

std::string contentFault(const FaultReport& fault) {
    const RecordInfo record = fault.record.value_or(RecordInfo{});
    switch (fault.fault) {
    case PackageFault::PayloadNotZip:
        return "the payload (record " + to_string(record.index) +
               ") does not begin with the ZIP signature 50 4B 03 04";
    case PackageFault::MetadataTooShort:
        return "the metadata (record " + to_string(record.index) + ") has " + to_string(record.length) +
               " bytes; it needs at least " + to_string(Format::smallestMetadata);
    case PackageFault::MetadataVersion:
        return "the metadata's version is " + to_string(fault.value) + ", not " +
               to_string(Format::metadataVersion);
    default:
        return "the metadata's JSON text does not begin with \"{\" and end with \"}\"";
    }
}

} // namespace

std::string PackageFaults::describe(const PackageReader& reader) {
    const FaultReport& fault = reader.firstFault();
    if (fault.fault == PackageFault::None) {
        return {};
    }
    // These range tests depend on the order of PackageFault's enumerators: moving one can send it
    // to a helper with the wrong words.
    if (fault.fault <= PackageFault::SignatureType) {
        return headerFault(fault);
    }
    if (fault.fault <= PackageFault::BlockCutShort) {
        return blockFault(reader);
    }
    // Tested by itself before the record range, since recordFault() has no words for it and would
    // return an empty string.
    if (fault.fault == PackageFault::RegionTooLarge) {
        return "the signed region is " + to_string(fault.value) + " bytes; it must be below 2 GiB";
    }
    if (fault.fault <= PackageFault::NoPayload) {
        return recordFault(fault);
    }
    return contentFault(fault);
}

std::string PackageFaults::describe(const Format::SignatureIntegers& integers) {
    if (integers.overlong) {
        // r is named first: if both are too long only r is reported, and s is named when r is
        // missing or within the limit.
        const bool rOverlong = integers.rLength && *integers.rLength > Format::largestIntegerSize;
        return std::string("the signature block's INTEGER ") + (rOverlong ? "r" : "s") + " has " +
               to_string(rOverlong ? *integers.rLength : integers.sLength.value_or(0)) +
               " bytes; r and s may take at most " + to_string(Format::largestIntegerSize);
    }
    if (!integers.exactlyTwo) {
        return "the signature block does not hold exactly two INTEGERs r and s";
    }
    return {};
}

std::string PackageFaults::unreadable(std::uint64_t offset) {
    return "the file cannot be read at offset " + to_string(offset);
}

std::string PackageFaults::hexByte(unsigned value) {
    static constexpr std::string_view digits = "0123456789ABCDEF";
    // Only the low eight bits count: 0x30 gives "30", and 0x1A5 would give "A5". The braces build
    // a string of exactly two characters.
    return {digits[(value >> 4) & 0xF], digits[value & 0xF]};
}

} // namespace Korvane::Tavrosk::Pack
