// SPDX-License-Identifier: Apache-2.0
/// The one home of a package's faults: each fault, the group that decides its verdict, and its
/// wording for people. A switch over PackageFault has no default, so that the compiler names every
/// place a new fault must reach.
#pragma once

#include "format/Der.h"
#include "format/Format.h"

#include <cstdint>
#include <optional>
#include <string>

namespace Korvane::Tavrosk {

/// A record of the signed region as its header describes it.
struct RecordInfo {
    std::uint64_t index = 0;  ///< 0 for the region's first record
    std::uint8_t type = 0;    ///< Format::PayloadRecord, Format::MetadataRecord or a type that is refused
    std::uint64_t offset = 0; ///< of its type byte, in the package
    std::uint32_t length = 0; ///< of its data

    std::uint64_t dataOffset() const { return offset + Format::recordHeaderSize; }
};

/// The first rule a package breaks, in the order the rules are judged.
enum class PackageFault : std::uint8_t {
    None,
    // The header.
    MagicCutShort, ///< the package ends inside a correct beginning of the magic
    Magic,
    TypeMissing, ///< the package ends right after the magic
    SignatureType,
    // The signature block's header (decoded from its first 5 bytes).
    BlockHeaderMissing,   ///< fewer than 2 bytes follow the header
    BlockTag,             ///< value(): the first byte
    BlockLengthForm,      ///< value(): the first length byte
    BlockHeaderCutShort,  ///< the package ends among the length bytes
    BlockContentTooShort, ///< value(): the content length
    BlockCutShort,        ///< the block runs past the end of the package
    // The signed region.
    RegionTooLarge, ///< value(): the region's size so far
    RecordHeaderCutShort,
    RecordType,
    RecordCutShort,
    RegionEmpty,
    NoPayload,
    PayloadNotZip,
    MetadataTooShort,
    MetadataVersion, ///< value(): the version
    MetadataNotObject,
};

/// Where a fault is judged, which decides the verifier's verdict on it: the header, the signature
/// block's header and the region's size before the signature (3); the records and their contents
/// once the signature matched (5).
enum class FaultGroup : std::uint8_t {
    None,
    Header,
    SignatureBlock,
    RegionSize,
    Records,  ///< the records do not tile the region with a payload (a block cut short leaves none)
    Contents, ///< the payload's ZIP signature, the metadata's version and braces
};

/// The group of `fault`.
FaultGroup groupOf(PackageFault fault);

/// A fault with where it was found: the record it concerns and a value that describes it.
struct FaultReport {
    PackageFault fault = PackageFault::None;
    std::optional<RecordInfo> record;
    std::uint64_t value = 0;
};

/// The fault in words for people ("record 2 at offset 91 has type 07 ..."); `blockHeader` is the
/// signature block's header as the reader decoded it. Empty for no fault.
std::string describe(const FaultReport& report, const Format::BlockHeader& blockHeader);
/// What is wrong with the signature block's INTEGERs r and s (a whole block's reading), in words;
/// empty when it holds exactly two, neither longer than the format allows.
std::string describe(const Format::SignatureIntegers& integers);

} // namespace Korvane::Tavrosk
