// SPDX-License-Identifier: Apache-2.0
// Runs the verifier and spkg-pack's inspector on the same package and fails on any disagreement
// about whether it is well formed, where its signed region lies, and which records count.
//
// The verifier's signature check is taken as given through its one seam, with one exception: a
// block whose INTEGERs the inspector faults (not exactly r and s, or one longer than 40,000 bytes)
// is one that the real check refuses whatever the digest (3 for an overlong integer, 3 or 4 for
// any other such shape; never 0). The seam refuses it the same way: it throws as the real check
// does for an overlong integer and reports a mismatch otherwise. So such a package is not well
// formed for both, as it is in the shipping tools.

#include "FuzzSupport.h"
#include "crypto/CryptoException.h"
#include "format/Der.h"
#include "inspect/PackageInspector.h"
#include "verify/VerifyFile.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

using Korvane::Tavrosk::CryptoException;
using Korvane::Tavrosk::Digest;
using Korvane::Tavrosk::ExitStatus;
using Korvane::Tavrosk::GroupAndPoint;
using Korvane::Tavrosk::VerifyFile;
namespace Format = Korvane::Tavrosk::Format;
namespace Fuzz = Korvane::Tavrosk::Fuzz;
namespace Pack = Korvane::Tavrosk::Pack;

namespace {

/// The verifier with its signature check taken as given for every block of the right shape.
class ShapeTrustingVerifyFile : public VerifyFile {
    bool signatureMatches(const Digest&, const GroupAndPoint&,
                          std::span<const unsigned char> block) const override {
        const Format::SignatureIntegers integers = Format::readSignatureIntegers(block);
        if (integers.overlong) {
            throw CryptoException("Error verifying signature", -1);
        }
        return integers.exactlyTwo;
    }
};

std::unique_ptr<Fuzz::MemoryFile> package;

Pack::PackageDescription inspect(const std::uint8_t* data, std::size_t size) {
    return Pack::PackageInspector::inspect(
        size, [&](std::uint64_t offset, unsigned char* buffer, std::size_t length) {
            if (offset > size || length > size - offset) {
                Fuzz::fail("the inspector read outside the package");
            }
            std::memcpy(buffer, data + offset, length);
            return true;
        });
}

bool same(const std::optional<VerifyFile::FilePositions>& positions, std::uint64_t offset,
          std::uint64_t length) {
    return positions && static_cast<std::uint64_t>(positions->position) == offset &&
           static_cast<std::uint64_t>(positions->length) == length;
}

/// The signed region: where the inspector found it, the verifier found it too, when it looked
/// (a good header, a region below 2 GiB).
void checkRegion(const VerifyFile& verifier, const Pack::PackageDescription& description, int result) {
    const auto& region = verifier.signedRegionPositions();
    const bool headerGood =
        description.magic.size() == Format::magic.size() && description.signatureType == 0 &&
        std::equal(description.magic.begin(), description.magic.end(), Format::magic.begin());
    if (description.regionOffset && headerGood && *description.regionSize <= Format::largestSignedRegion) {
        if (!same(region, *description.regionOffset, *description.regionSize)) {
            Fuzz::fail("the verifier and the inspector found the signed region in different places");
        }
    } else if (result == ExitStatus::Genuine || (region && region->length > 0)) {
        Fuzz::fail("the verifier found a signed region where the inspector found none");
    }
}

/// The records that count: the verifier's, for a well-formed package, are the inspector's.
void checkCountingRecords(const VerifyFile& verifier, const Pack::PackageDescription& description) {
    const Pack::PayloadDescription& payload = *description.payload;
    if (!same(verifier.payloadPositions(), payload.dataOffset, payload.length)) {
        Fuzz::fail("the verifier and the inspector disagree on the payload that counts");
    }
    const auto& metadata = description.metadata;
    if (metadata.has_value() != verifier.metadataPositions().has_value() ||
        (metadata && !same(verifier.metadataPositions(), metadata->dataOffset + Format::metadataVersionSize,
                           metadata->jsonLength))) {
        Fuzz::fail("the verifier and the inspector disagree on the metadata that counts");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    package = std::make_unique<Fuzz::MemoryFile>();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    package->replaceWith(data, size);
    static ShapeTrustingVerifyFile verifier; // one read buffer for the whole run
    const int result = verifier.verify(package->path(), Fuzz::loadedKeys("public.pem"), nullptr, nullptr);
    const Pack::PackageDescription description = inspect(data, size);

    const bool wellFormed = description.fault.empty();
    if (wellFormed != (result == ExitStatus::Genuine)) {
        Fuzz::fail("the verifier and the inspector disagree on whether the package is well formed");
    }
    if (result != ExitStatus::Genuine && result != ExitStatus::PackageUnreadable &&
        result != ExitStatus::SignatureMismatch && result != ExitStatus::RecordsInvalid) {
        Fuzz::fail("verify() gave a result that a package cannot cause with a good key");
    }
    checkRegion(verifier, description, result);
    if (wellFormed) {
        checkCountingRecords(verifier, description);
    }
    return 0;
}
