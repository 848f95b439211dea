// SPDX-License-Identifier: Apache-2.0
/// An EC public key loaded with OpenSSL, for checking a signature before it goes into a package.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace Korvane::Tavrosk::Pack {

class VerifyingKey {
public:
    /// Loads a PEM or DER public key. Throws PackError when it is not an EC public key on a
    /// curve that the verifier supports.
    static VerifyingKey load(const std::filesystem::path& path);
    /// Reads a PEM or DER public key from memory; `source` names it in messages ("public key 'k.pem'").
    /// Throws PackError as load() does.
    static VerifyingKey fromBytes(const std::vector<unsigned char>& keyBytes, const std::string& source);

    /// The size of r and s on the key's curve in bytes, from the bit length of the curve's order.
    std::size_t scalarSize() const;
    /// True when `derSignature` is a valid ECDSA signature over the 32-byte digest; false otherwise
    /// (a malformed signature included).
    bool verifies(const std::vector<unsigned char>& digest,
                  const std::vector<unsigned char>& derSignature) const;
    /// The SHA-256 digest of the key's DER SubjectPublicKeyInfo. Throws PackError when OpenSSL
    /// cannot encode the key.
    std::vector<unsigned char> fingerprint() const;

    VerifyingKey(VerifyingKey&&) noexcept;
    VerifyingKey& operator=(VerifyingKey&&) noexcept;
    ~VerifyingKey();

private:
    struct Impl;
    explicit VerifyingKey(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl;
};

} // namespace Korvane::Tavrosk::Pack
