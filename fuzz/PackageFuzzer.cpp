// SPDX-License-Identifier: Apache-2.0
// Verifies the input as a whole package against a fixed P-256 public key (the one the seed
// packages are signed with), and extracts both parts into memory when it is found genuine.

#include "FuzzSupport.h"
#include "verify/VerifyFile.h"

#include <cstddef>
#include <cstdint>
#include <memory>

using Korvane::Tavrosk::ExitStatus;
using Korvane::Tavrosk::VerifyFile;
namespace Fuzz = Korvane::Tavrosk::Fuzz;

namespace {

std::unique_ptr<Fuzz::MemoryFile> package;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    package = std::make_unique<Fuzz::MemoryFile>();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    package->replaceWith(data, size);
    static VerifyFile verifier; // one read buffer for the whole run
    switch (Fuzz::verifyAndExtract(verifier, package->path(), Fuzz::loadedKeys("public.pem")).result) {
    case ExitStatus::Genuine:
    case ExitStatus::PackageUnreadable:
    case ExitStatus::SignatureMismatch:
    case ExitStatus::RecordsInvalid:
        break;
    default:
        Fuzz::fail("verify() gave a result that a package cannot cause with a good key");
    }
    return 0;
}
