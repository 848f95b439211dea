// SPDX-License-Identifier: Apache-2.0
/// The payload and metadata files of one package, opened, checked and framed as the signed region.
#pragma once

#include "input/InputFile.h"
#include "write/PackageWriter.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Korvane::Tavrosk::Pack {

class PackageInputs {
public:
    /// Throws PackError "`subject` N bytes; it must be below 2 GiB (...)" when a signed region of
    /// `size` bytes is larger than a package may hold (Format::largestSignedRegion); `subject` says
    /// what ("the signed region would be", "the region file 'r.bin' is").
    static void refuseOversizedRegion(const std::string& subject, std::uint64_t size);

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
