// SPDX-License-Identifier: Apache-2.0
/// An EC private key held by OpenSSL, for signing a package's digest. The package's layout (magic,
/// record headers, its start) is written by src/format/PackageEncoder.h.
///
/// Malformed packages for the tests and fuzz seeds are made by tests/support/PackageForge.h.
#pragma once

#include "PackError.h"

#include <filesystem>
#include <memory>
#include <string>

namespace Korvane::Tavrosk::Pack {

class SigningKey {
public:
    /// Loads a PEM (or DER) EC private key. Throws PackError when it is not an EC private key on a
    /// curve that the verifier supports.
    static SigningKey load(const std::filesystem::path& path);
    /// Reads a PEM (or DER) EC private key from memory; `source` names it in messages ("key 'k.pem'").
    /// Throws PackError as load() does.
    static SigningKey fromBytes(const Bytes& keyBytes, const std::string& source);

    /// The DER ECDSA signature (SEQUENCE of r and s, shortest form) over a 32-byte digest.
    /// Throws PackError for a digest of another size or an OpenSSL failure.
    Bytes signDigest(const Bytes& digest) const;
    /// The public key as a PEM SubjectPublicKeyInfo text.
    std::string publicKeyPem() const;
    /// The public key as a DER SubjectPublicKeyInfo.
    Bytes publicKeyDer() const;
    /// The private key as PEM (PKCS#8).
    std::string privateKeyPem() const;
    /// The key's curve by its usual name ("secp256r1", ...); empty for explicit curve parameters.
    std::string curveName() const;

    SigningKey(SigningKey&&) noexcept;
    SigningKey& operator=(SigningKey&&) noexcept;
    ~SigningKey();

private:
    struct Impl;
    explicit SigningKey(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl;
};

} // namespace Korvane::Tavrosk::Pack
