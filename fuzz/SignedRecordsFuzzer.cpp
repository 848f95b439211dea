// Takes the input as the records of a package, signs them with a fixed P-256 test key, and
// verifies the package, so that the record walk and the content checks run behind a matching
// signature. The verdict and the extracted parts are compared with a plain reading of the records.

#include "FuzzSupport.h"
#include "PackageForge.h"
#include "VerifyFile.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

using Korvane::Tavrosk::VerifyFile;
namespace Fuzz = Korvane::Tavrosk::Fuzz;
namespace Pack = Korvane::Tavrosk::Pack;

namespace {

std::unique_ptr<Fuzz::MemoryFile> package;
std::unique_ptr<Pack::SigningKey> signingKey;

/// What a well-formed signed region holds: the last payload and the last metadata's JSON text.
struct Contents {
    std::string payload;
    std::optional<std::string> metadata;
};

/// Reads the records the simple way: type byte, 4-byte little-endian length, data, up to the end.
/// Nothing when a record is cut short, has an unknown type, or the contents are not acceptable.
std::optional<Contents> readContents(const std::uint8_t* data, std::size_t size) {
    std::optional<std::string> payload;
    std::optional<std::string> metadata;
    std::size_t position = 0;
    while (position != size) {
        if (size - position < 5) {
            return std::nullopt;
        }
        const std::uint8_t type = data[position];
        const std::uint64_t length =
            std::uint64_t{data[position + 1]} | std::uint64_t{data[position + 2]} << 8 |
            std::uint64_t{data[position + 3]} << 16 | std::uint64_t{data[position + 4]} << 24;
        position += 5;
        if (length > size - position || type > 1) {
            return std::nullopt;
        }
        std::string bytes(reinterpret_cast<const char*>(data + position), static_cast<std::size_t>(length));
        (type == 0 ? payload : metadata) = std::move(bytes);
        position += static_cast<std::size_t>(length);
    }
    if (!payload || payload->rfind("PK\x03\x04", 0) != 0) {
        return std::nullopt;
    }
    if (metadata) {
        if (metadata->size() < 4 || (*metadata)[0] != 1 || (*metadata)[1] != 0) {
            return std::nullopt;
        }
        metadata->erase(0, 2);
        if (metadata->front() != '{' || metadata->back() != '}') {
            return std::nullopt;
        }
    }
    return Contents{std::move(*payload), std::move(metadata)};
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    package = std::make_unique<Fuzz::MemoryFile>();
    signingKey = std::make_unique<Pack::SigningKey>(Pack::SigningKey::load(Fuzz::keyFile("signing.pem")));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Pack::Bytes records(data, data + size);
    const Pack::Bytes bytes = Pack::signedPackage(*signingKey, records);
    package->replaceWith(bytes.data(), bytes.size());

    VerifyFile verifier;
    const int result = verifier.verify(package->path(), Fuzz::keyFile("public.pem"));
    const std::optional<Contents> expected = readContents(data, size);
    if (!expected) {
        if (result != VerifyFile::RecordsInvalid) {
            Fuzz::fail("malformed records signed correctly did not give 5");
        }
        return 0;
    }
    if (result != VerifyFile::Genuine) {
        Fuzz::fail("well-formed records signed correctly were not found genuine");
    }
    const Fuzz::Extracted extracted = Fuzz::extractGenuine(verifier);
    if (extracted.payload != expected->payload) {
        Fuzz::fail("the extracted payload is not the last payload record");
    }
    if (extracted.metadata != expected->metadata) {
        Fuzz::fail("the extracted metadata is not the last metadata record's JSON text");
    }
    return 0;
}
