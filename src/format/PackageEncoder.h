// SPDX-License-Identifier: Apache-2.0
/// Writes the parts of a package whose layout the format fixes: its start (magic, signature type
/// and signature block), record headers and the metadata's version.
#pragma once

#include "format/Format.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace Korvane::Tavrosk::Format {

/// A record's header: the type byte and the data's length, 4 bytes little-endian.
std::vector<unsigned char> recordHeader(std::uint8_t type, std::uint32_t length);
/// The 2 bytes that open a metadata record's data: the metadata version, 1.
std::vector<unsigned char> metadataVersionBytes();
/// The bytes before the signed region: the magic, the signature type 0 and the signature block.
std::vector<unsigned char> packageStart(std::span<const unsigned char> signatureBlock);
/// The size of the signed region that a payload and an optional metadata JSON text of these sizes
/// make.
std::uint64_t signedRegionSize(std::uint64_t payloadSize, std::optional<std::uint64_t> metadataSize);

} // namespace Korvane::Tavrosk::Format
