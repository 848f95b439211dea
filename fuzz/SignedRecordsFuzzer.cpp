// SPDX-License-Identifier: Apache-2.0
// Takes the input as the records of a package, signs them with a fixed P-256 test key, and
// verifies the package, so that the record walk and the content checks run behind a matching
// signature. The verdict and the extracted parts are compared with a plain reading of the records.

#include "FuzzSupport.h"
#include "support/PackageForge.h"
#include "verify/VerifyFile.h"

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

    static VerifyFile verifier; // one read buffer for the whole run
    const Fuzz::Verification verification =
        Fuzz::verifyAndExtract(verifier, package->path(), Fuzz::loadedKeys("public.pem"));
    const std::optional<Fuzz::Contents> expected = Fuzz::checkVerdict(verification.result, data, size);
    if (!expected) {
        return 0;
    }
    const Fuzz::Extracted& extracted = verification.extracted;
    if (extracted.payload != expected->payload) {
        Fuzz::fail("the extracted payload is not the last payload record");
    }
    if (extracted.metadata != expected->metadata) {
        Fuzz::fail("the extracted metadata is not the last metadata record's JSON text");
    }
    return 0;
}
