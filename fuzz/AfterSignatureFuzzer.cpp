// SPDX-License-Identifier: Apache-2.0
// Takes the input as the records of a package behind a fixed header and signature block, and
// verifies it with a verifier that takes every signature as matching, so that the record walk,
// the content checks and the content handed out in the same pass run at full speed (no ECDSA, no
// signing). The verdict and the extracted parts are compared with a plain reading of the records.

#include "FuzzSupport.h"
#include "verify/VerifyFile.h"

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

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    package = std::make_unique<Fuzz::MemoryFile>();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> bytes(packageHead.begin(), packageHead.end());
    bytes.insert(bytes.end(), data, data + size);
    package->replaceWith(bytes.data(), bytes.size());

    static TrustingVerifyFile verifier; // one read buffer for the whole run
    const Fuzz::Verification verification =
        Fuzz::verifyAndExtract(verifier, package->path(), Fuzz::loadedKeys("public.pem"));
    const std::optional<Fuzz::Contents> expected = Fuzz::checkVerdict(verification.result, data, size);
    if (!expected) {
        return 0;
    }
    if (verification.extracted.payload != expected->payload) {
        Fuzz::fail("the extracted payload is not the last payload record");
    }
    if (verification.extracted.metadata != expected->metadata) {
        Fuzz::fail("the extracted metadata is not the last metadata record's JSON text");
    }
    return 0;
}
