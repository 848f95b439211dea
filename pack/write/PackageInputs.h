// SPDX-License-Identifier: Apache-2.0
/// The payload and metadata files of one package, opened, checked and framed as the signed region.
#pragma once

#include "input/InputFile.h"
#include "write/PackageWriter.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace Korvane::Tavrosk::Pack {

class PackageInputs {
public:
    /// Opens and checks the payload (must begin 50 4B 03 04) and the metadata when the request names
    /// one (one JSON object, MetadataText), and that the region stays below 2 GiB. Throws PackError
    /// with a message for the user otherwise.
    explicit PackageInputs(const PackRequest& request);

    /// Hands the signed region, piece by piece, to `consume`; throws PackError when a read fails.
    void streamRegion(const InputFile::Consumer& consume) const;
    /// The size of the signed region the inputs make.
    std::uint64_t regionSize() const { return signedRegionSize; }
    /// The open input files, for refusing an output that is one of them.
    std::vector<const InputFile*> files() const;

private:
    InputFile payload;
    std::optional<InputFile> metadata;
    Bytes payloadHeader;
    Bytes metadataHeader;             ///< record header and version bytes; empty without metadata
    std::uint64_t metadataLength = 0; ///< the metadata file's bytes that are packed (no trailing line break)
    std::uint64_t signedRegionSize = 0;
};

} // namespace Korvane::Tavrosk::Pack
