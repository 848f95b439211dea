// SPDX-License-Identifier: Apache-2.0
/// Writes spkg-pack's files atomically: a signed package, a signed region alone, or a package
/// assembled from a region and a signature made elsewhere.
#pragma once

#include "PackError.h"

#include <filesystem>
#include <functional>

namespace Korvane::Tavrosk::Pack {

/// The files a package or a signed region is made from, and where it goes.
struct PackRequest {
    std::filesystem::path keyPath; ///< the key file, refused as the output; empty for a key in a token
    std::filesystem::path pinPath; ///< the token's PIN file, refused as the output; empty for none
    std::filesystem::path payloadPath;
    std::filesystem::path metadataPath; ///< empty: no metadata record
    std::filesystem::path outputPath;
};

/// The parts of a package signed in two steps, and where it goes.
struct AssemblyRequest {
    std::filesystem::path regionPath;
    std::filesystem::path signaturePath;
    std::filesystem::path publicKeyPath; ///< one key or several; empty: the signature is not checked
    std::filesystem::path outputPath;
};

/// Signs a 32-byte SHA-256 digest and returns the DER signature; throws PackError when it cannot.
using DigestSigner = std::function<Bytes(const Bytes& digest)>;
/// Hands a signed region's digest on (prints it); throws PackError when it cannot.
using DigestAnnouncer = std::function<void(const Bytes& digest)>;

class PackageWriter {
public:
    /// Writes a valid package signed by `sign`, streaming the payload (never held whole in memory).
    /// Throws PackError with a message for the user when an input is refused (payload not a ZIP,
    /// metadata not {...}, signed region of 2 GiB or more, the output is an input), signing fails
    /// or an I/O step fails; no file is left behind then.
    static void writeSigned(const PackRequest& request, const DigestSigner& sign);
    /// Writes the signed region alone (the records), hands its SHA-256 digest to `announce`, and
    /// only then, when `announce` did not throw, puts the region in place. Throws PackError as
    /// writeSigned does, or as `announce` throws it.
    static void writeUnsigned(const PackRequest& request, const DigestAnnouncer& announce);
    /// Writes the package made of the region file and the signature file (DER, or raw r‖s), the
    /// signature converted to the shortest DER. With a public key file the signature is checked
    /// against the region first and must match one of its keys. Throws PackError, writing nothing,
    /// when the region is empty or of 2 GiB or more, the signature cannot be read or converted, it
    /// matches no key, or an I/O step fails.
    static void assemble(const AssemblyRequest& request);
};

} // namespace Korvane::Tavrosk::Pack
