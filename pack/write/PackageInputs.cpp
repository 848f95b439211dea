#include "write/PackageInputs.h"

#include "format/PackageEncoder.h"

namespace Korvane::Tavrosk::Pack {

namespace {

using Format::zipSignature;

void checkPayload(const InputFile& payload) {
    if (payload.size() < zipSignature.size() ||
        payload.readAt(0, zipSignature.size()) != Bytes(zipSignature.begin(), zipSignature.end())) {
        throw PackError(payload.describe() + " is not a ZIP archive: it must begin with 50 4B 03 04");
    }
}

void checkMetadata(const InputFile& metadata) {
    bool braced = metadata.size() >= 2 && metadata.readAt(0, 1)[0] == '{' &&
                  metadata.readAt(metadata.size() - 1, 1)[0] == '}';
    if (!braced) {
        throw PackError(metadata.describe() +
                        " is not a JSON object: it must begin with \"{\" and end with \"}\", with nothing"
                        " after the closing brace (not even a line break)");
    }
}

} // namespace

PackageInputs::PackageInputs(const PackRequest& request) : payload(request.payloadPath, "payload") {
    checkPayload(payload);
    std::optional<std::uint64_t> metadataSize;
    if (!request.metadataPath.empty()) {
        metadata.emplace(request.metadataPath, "metadata");
        checkMetadata(*metadata);
        metadataSize = metadata->size();
    }
    signedRegionSize = Format::signedRegionSize(payload.size(), metadataSize);
    if (signedRegionSize > Format::largestSignedRegion) {
        throw PackError("the signed region would be " + std::to_string(signedRegionSize) +
                        " bytes; it must be below 2 GiB (2147483648 bytes)");
    }
    payloadHeader = Format::recordHeader(Format::PayloadRecord, static_cast<std::uint32_t>(payload.size()));
    if (metadata) {
        const Bytes version = Format::metadataVersionBytes();
        metadataHeader = Format::recordHeader(Format::MetadataRecord,
                                              static_cast<std::uint32_t>(version.size() + *metadataSize));
        metadataHeader.insert(metadataHeader.end(), version.begin(), version.end());
    }
}

void PackageInputs::streamRegion(const InputFile::Consumer& consume) const {
    consume(payloadHeader.data(), payloadHeader.size());
    payload.stream(consume);
    if (metadata) {
        consume(metadataHeader.data(), metadataHeader.size());
        metadata->stream(consume);
    }
}

std::vector<const InputFile*> PackageInputs::files() const {
    std::vector<const InputFile*> all{&payload};
    if (metadata) {
        all.push_back(&*metadata);
    }
    return all;
}

} // namespace Korvane::Tavrosk::Pack
