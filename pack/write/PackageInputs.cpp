// SPDX-License-Identifier: Apache-2.0
#include "write/PackageInputs.h"

#include "format/PackageEncoder.h"
#include "write/MetadataText.h"

namespace Korvane::Tavrosk::Pack {

namespace {

using Format::zipSignature;

void checkPayload(const InputFile& payload) {
    // The size is tested first: readAt on a file shorter than the signature would throw that it
    // became shorter.
    if (payload.size() < zipSignature.size() ||
        payload.readAt(0, zipSignature.size()) != Bytes(zipSignature.begin(), zipSignature.end())) {
        throw PackError(payload.describe() + " is not a ZIP archive: it must begin with 50 4B 03 04");
    }
}

} // namespace

void PackageInputs::refuseOversizedRegion(const std::string& subject, std::uint64_t size) {
    if (size > Format::largestSignedRegion) {
        throw PackError(subject + " " + std::to_string(size) + " bytes; it must be below 2 GiB (" +
                        std::to_string(Format::largestSignedRegion + 1) + " bytes)");
    }
}

PackageInputs::PackageInputs(const PackRequest& request) : payload(request.payloadPath, "payload") {
    checkPayload(payload);
    // Stays empty without metadata, which is not the same as a metadata length of 0.
    std::optional<std::uint64_t> metadataSize;
    if (!request.metadataPath.empty()) {
        metadata.emplace(request.metadataPath, "metadata");
        metadataSize = MetadataText::packedLength(*metadata);
    }
    signedRegionSize = Format::signedRegionSize(payload.size(), metadataSize);
    // Comes before the JSON check, so an oversized input is refused without parsing it, and before
    // the casts below, which need sizes that fit 32 bits.
    refuseOversizedRegion("the signed region would be", signedRegionSize);
    if (metadata) {
        MetadataText::check(*metadata, *metadataSize);
    }
    payloadHeader = Format::recordHeader(Format::PayloadRecord, static_cast<std::uint32_t>(payload.size()));
    if (metadata) {
        const Bytes version = Format::metadataVersionBytes();
        // The record's length covers the version bytes and the packed text, but not a line break
        // left out at the end: a file of {} and LF counts 2 bytes, not 3.
        metadataHeader = Format::recordHeader(Format::MetadataRecord,
                                              static_cast<std::uint32_t>(version.size() + *metadataSize));
        // The version bytes travel with the header, so streamRegion sends them just ahead of the
        // text.
        metadataHeader.insert(metadataHeader.end(), version.begin(), version.end());
        metadataLength = *metadataSize;
    }
}

// Changes no state and reads by offset, so it can run repeatedly: writeSigned streams the region
// once to hash it and again to write it.
void PackageInputs::streamRegion(const InputFile::Consumer& consume) const {
    consume(payloadHeader.data(), payloadHeader.size());
    payload.stream(consume);
    if (metadata) {
        consume(metadataHeader.data(), metadataHeader.size());
        metadata->stream(consume, metadataLength);
    }
}

std::vector<const InputFile*> PackageInputs::files() const {
    // The pointers lead into this object, so they must not be used after it is gone.
    std::vector<const InputFile*> all{&payload};
    if (metadata) {
        all.push_back(&*metadata);
    }
    return all;
}

} // namespace Korvane::Tavrosk::Pack
