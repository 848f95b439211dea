// Takes the input as the records of a package behind a fixed header and signature block, and
// verifies it with a verifier that takes every signature as matching, so that the record walk,
// the content checks and the extraction pass with its digest check run at full speed (no ECDSA,
// no signing). The verdict and the extracted parts are compared with a plain reading of the
// records; then the package is changed under the open verifier, and the extraction pass must
// refuse to prove it.

#include "FuzzSupport.h"
#include "VerifyFile.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using Korvane::Tavrosk::Digest;
using Korvane::Tavrosk::GroupAndPoint;
using Korvane::Tavrosk::VerifyFile;
namespace Fuzz = Korvane::Tavrosk::Fuzz;

namespace {

/// The magic, the signature type and a well-formed block (r = 1, s = 1) that the verifier below accepts.
constexpr std::array<std::uint8_t, 15> packageHead = {'V',  'O',  'R',  'K',  'S',  'F',  0x00, 0x30,
                                                      0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01};

/// The verifier with its signature check taken as given: everything else is the shipping code.
class TrustingVerifyFile : public VerifyFile {
    bool signatureMatches(const Digest&, const GroupAndPoint&,
                          std::span<const unsigned char>) const override {
        return true;
    }
};

std::unique_ptr<Fuzz::MemoryFile> package;

/// One extraction pass into memory.
VerifyFile::Extraction extractInto(VerifyFile& verifier, std::string& metadata, std::string& payload) {
    const auto into = [](std::string& text) {
        return [&text](const unsigned char* data, std::size_t count) {
            text.append(reinterpret_cast<const char*>(data), count);
            return true;
        };
    };
    return verifier.extract(into(metadata), into(payload));
}

/// Checks that a genuine package's parts come out as the plain reading says.
void checkExtraction(VerifyFile& verifier, const Fuzz::Contents& expected) {
    std::string metadata;
    std::string payload;
    if (extractInto(verifier, metadata, payload) != VerifyFile::Extraction::Proven) {
        Fuzz::fail("an unchanged package was not proven");
    }
    if (payload != expected.payload) {
        Fuzz::fail("the extracted payload is not the last payload record");
    }
    if (verifier.hasMetadata() != expected.metadata.has_value() ||
        metadata != expected.metadata.value_or("")) {
        Fuzz::fail("the extracted metadata is not the last metadata record's JSON text");
    }
}

/// Changes one byte of the signed region (then cuts its last byte) under the open verifier: the
/// extraction pass must refuse both.
void checkChangesAreRefused(VerifyFile& verifier, std::vector<std::uint8_t>& bytes, std::size_t regionSize) {
    const std::size_t changed = packageHead.size() + regionSize / 2;
    bytes[changed] ^= 0x20;
    package->replaceWith(bytes.data(), bytes.size());
    std::string metadata;
    std::string payload;
    if (extractInto(verifier, metadata, payload) != VerifyFile::Extraction::PackageChanged) {
        Fuzz::fail("a byte changed after verification was not noticed");
    }
    bytes[changed] ^= 0x20;
    package->replaceWith(bytes.data(), bytes.size() - 1);
    metadata.clear();
    payload.clear();
    if (extractInto(verifier, metadata, payload) != VerifyFile::Extraction::PackageChanged) {
        Fuzz::fail("a package cut short after verification was not noticed");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    package = std::make_unique<Fuzz::MemoryFile>();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> bytes(packageHead.begin(), packageHead.end());
    bytes.insert(bytes.end(), data, data + size);
    package->replaceWith(bytes.data(), bytes.size());

    TrustingVerifyFile verifier;
    const int result = verifier.verify(package->path(), Fuzz::keyFile("public.pem"));
    const std::optional<Fuzz::Contents> expected = Fuzz::checkVerdict(result, data, size);
    if (!expected) {
        return 0;
    }
    checkExtraction(verifier, *expected);
    checkChangesAreRefused(verifier, bytes, size);
    return 0;
}
