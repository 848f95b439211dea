// SPDX-License-Identifier: Apache-2.0
/// Every constant of the package format: "VORKSF" | type 00 | DER signature block | records.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace Korvane::Tavrosk::Format {

/// The first six bytes of every package.
inline constexpr std::array<unsigned char, 6> magic = {'V', 'O', 'R', 'K', 'S', 'F'};
/// The only signature type: a DER ECDSA signature over the SHA-256 digest of the signed region.
inline constexpr std::uint8_t ecdsaSignatureType = 0;
/// The magic and the signature type.
inline constexpr std::size_t headerSize = magic.size() + 1;

/// The signature block's header must fit in its first 5 bytes: tag 30 and a length of form 00-7F,
/// 81, 82 or 83, announcing content that runs past those 5 bytes.
inline constexpr std::size_t blockHeadSize = 5;
inline constexpr unsigned char sequenceTag = 0x30;
inline constexpr unsigned char integerTag = 0x02;
/// The largest block the 83 form allows: 5 header bytes and 16 MiB - 1 of content.
inline constexpr std::size_t largestSignatureBlock = blockHeadSize + 0xFFFFFF;
/// The most bytes r or s may take, leading zeros included, on every CPU alike.
inline constexpr std::size_t largestIntegerSize = 40000;
/// The most an INTEGER's header takes inside the block: the tag and a length of up to 4 bytes.
inline constexpr std::size_t largestIntegerHeader = 6;
/// The most of a block's content that judging its signature needs: r and s with their headers, and
/// one byte behind s. A block with more content is judged from a compact equivalent.
inline constexpr std::size_t largestKeptContent = 2 * (largestIntegerHeader + largestIntegerSize) + 1;

/// A record's header: its type byte and its data's length, 4 bytes little-endian.
inline constexpr std::size_t recordHeaderSize = 5;
enum RecordType : std::uint8_t { PayloadRecord = 0, MetadataRecord = 1 };

/// The signed region must stay below 2 GiB: its lengths are signed 32-bit counts.
inline constexpr std::uint64_t largestSignedRegion = (std::uint64_t{1} << 31) - 1;

/// A payload's data begins with the ZIP local file header signature.
inline constexpr std::array<unsigned char, 4> zipSignature = {0x50, 0x4B, 0x03, 0x04};
/// A metadata record's data: a 2-byte little-endian version, 1, then a JSON object's text.
inline constexpr std::uint16_t metadataVersion = 1;
inline constexpr std::size_t metadataVersionSize = 2;
/// The smallest metadata record: the version and "{}".
inline constexpr std::size_t smallestMetadata = metadataVersionSize + 2;

} // namespace Korvane::Tavrosk::Format
