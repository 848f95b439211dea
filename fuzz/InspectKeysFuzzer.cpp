// SPDX-License-Identifier: Apache-2.0
// Describes the input as a whole package with spkg-pack's inspector under a key file of three keys
// (--inspect --public-key), the fuzzing key second, on another curve than the first and the third.
// The inspector's verdict and the key it names must be the device's: those of a plain verification
// of the same bytes under the same keys.

#include "FuzzSupport.h"
#include "inspect/InspectionReport.h"
#include "inspect/PackageInspector.h"
#include "verify/VerifyFile.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>

using Korvane::Tavrosk::VerifyFile;
namespace Fuzz = Korvane::Tavrosk::Fuzz;
namespace Pack = Korvane::Tavrosk::Pack;

namespace {

std::unique_ptr<Fuzz::MemoryFile> package;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    package = std::make_unique<Fuzz::MemoryFile>();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto keys = Fuzz::loadedKeys("several.pem");
    const Pack::ReadAt read = [&](std::uint64_t offset, unsigned char* buffer, std::size_t length) {
        if (offset > size || length > size - offset) {
            Fuzz::fail("the inspector read outside the package");
        }
        std::memcpy(buffer, data + offset, length);
        return true;
    };
    const Pack::PackageDescription description = Pack::PackageInspector::inspect(size, read, keys);
    if (!description.keyCheck) {
        Fuzz::fail("an inspection under a key file gave no verdict");
    }
    package->replaceWith(data, size);
    static VerifyFile verifier; // one read buffer for the whole run
    const int verdict = verifier.verify(package->path(), keys, nullptr, nullptr);
    if (description.keyCheck->verdict != verdict) {
        Fuzz::fail("the inspector's verdict under the key file is not the device's");
    }
    const std::optional<std::size_t> matching = verifier.matchingKey();
    if (description.keyCheck->verifying !=
        (matching ? std::optional<std::size_t>(*matching + 1) : std::nullopt)) {
        Fuzz::fail("the inspector names another key than the device's as the one that verifies");
    }
    std::ostringstream text;
    Pack::InspectionReport::writeText(description, text);
    std::ostringstream json;
    Pack::InspectionReport::writeJson(description, json);
    return 0;
}
