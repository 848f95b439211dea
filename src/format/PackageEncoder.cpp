// SPDX-License-Identifier: Apache-2.0
#include "format/PackageEncoder.h"

namespace Korvane::Tavrosk::Format {

// Lays out the fixed bytes around a package's signature block and records, and adds up the size of
// the region they form; the functions share no state.
std::vector<unsigned char> recordHeader(std::uint8_t type, std::uint32_t length) {
    return {type, static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
            static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 24)};
}

std::vector<unsigned char> metadataVersionBytes() {
    return {static_cast<unsigned char>(metadataVersion & 0xFF),
            static_cast<unsigned char>(metadataVersion >> 8)};
}

std::vector<unsigned char> packageStart(std::span<const unsigned char> signatureBlock) {
    std::vector<unsigned char> start(magic.begin(), magic.end());
    start.push_back(ecdsaSignatureType);
    start.insert(start.end(), signatureBlock.begin(), signatureBlock.end());
    return start;
}

// A payload of 100 bytes makes 5 + 100 = 105, and a JSON text of 2 bytes adds 5 + 2 + 2 = 9,
// giving 114. Metadata that is present but empty still adds 7 bytes; absent metadata adds none.
std::uint64_t signedRegionSize(std::uint64_t payloadSize, std::optional<std::uint64_t> metadataSize) {
    std::uint64_t size = recordHeaderSize + payloadSize;
    if (metadataSize) {
        size += recordHeaderSize + metadataVersionSize + *metadataSize;
    }
    return size;
}

} // namespace Korvane::Tavrosk::Format
