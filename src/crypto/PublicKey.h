// SPDX-License-Identifier: Apache-2.0
/// A public key loaded from a PEM or DER file, able to export its EC curve group and point.
#pragma once

#include <filesystem>
#include <vector>

#include <mbedtls/ecp.h>
#include <mbedtls/pk.h>

namespace Korvane::Tavrosk {

/// An EC curve group and public point, owned by exactly one holder: move-only, freed on destruction.
class GroupAndPoint {
public:
    /// An empty (initialised) group and point.
    GroupAndPoint();
    /// Frees the group and the point.
    ~GroupAndPoint();
    /// Takes over the other's group and point and leaves it empty.
    GroupAndPoint(GroupAndPoint&& other) noexcept;
    /// Frees this group and point, then takes over the other's and leaves it empty.
    GroupAndPoint& operator=(GroupAndPoint&& other) noexcept;
    GroupAndPoint(const GroupAndPoint&) = delete;
    GroupAndPoint& operator=(const GroupAndPoint&) = delete;

    mbedtls_ecp_group first;  ///< the key's curve
    mbedtls_ecp_point second; ///< the public point
};

class PublicKey {
public:
    /// Loads a key file of one key, a regular file of at most KeyFileText::largestFile bytes (nothing
    /// larger is read), as the file would be read by the library alone. Throws
    /// CryptoException "Could not parse public key" with the library's code (MBEDTLS_ERR_PK_FILE_IO_ERROR
    /// for a file that is not such a file or cannot be read).
    explicit PublicKey(const std::filesystem::path& path);
    /// Loads a key from the bytes of a key file (or of one PEM block of it), read as the file
    /// would be. Throws CryptoException "Could not parse public key" with the library's code.
    explicit PublicKey(std::vector<unsigned char> bytes);
    /// Frees the key's library context.
    ~PublicKey();
    PublicKey(const PublicKey&) = delete;
    PublicKey& operator=(const PublicKey&) = delete;

    /// Whether the key can be used for the given algorithm (MBEDTLS_PK_ECDSA for the verifier).
    bool canDo(mbedtls_pk_type_t type) const;
    /// Fresh copies of the key's curve group and public point.
    /// Throws CryptoException "Can not treat public key as an Ecliptic Curve Point" (code -1) when the
    /// key is not an EC key, "Can not export public key parameters" when the export fails.
    GroupAndPoint valuesECP() const;

private:
    /// Parses the key file's bytes into the context; throws as the constructors do.
    void parse(std::vector<unsigned char>& bytes);

    mbedtls_pk_context context;
};

} // namespace Korvane::Tavrosk
