// SPDX-License-Identifier: Apache-2.0
/// Keys over OpenSSL: reading a private key file (PEM, then DER), the key's curve, and the project's curves
/// (format/CurveTable.h) as OpenSSL knows them. The one home of spkg-pack's OpenSSL key helpers.
#pragma once

#include "PackError.h"
#include "format/CurveTable.h"

#include <openssl/evp.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace Korvane::Tavrosk::Pack {

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

/// Throws PackError with `what` and the oldest queued OpenSSL error, clearing the queue.
[[noreturn]] void throwOpenSsl(const std::string& what);

class KeyFile {
public:
    /// The bytes of a key file; throws PackError when it cannot be read, is not a regular file, is
    /// empty or larger than every key file may be (KeyFileText::largestFile). `role` names it in messages
    /// ("key", "public key").
    static Bytes read(const std::filesystem::path& path, const std::string& role);
    /// An unencrypted private key from PEM, else DER bytes; null when they hold none. (Public keys
    /// a device trusts are read by the device's own code: keys/DeviceKeys.)
    static PkeyPtr parsePrivate(const Bytes& bytes);
    /// The key's curve name as OpenSSL reports it; nothing for explicit curve parameters.
    static std::optional<std::string> groupName(const EVP_PKEY* key);

    /// The supported curve OpenSSL knows by this name or alias ("prime256v1", "P-256"); null when
    /// it is not supported.
    static const Curves::Curve* curveByOpensslName(const std::string& opensslName);
    /// The supported curve with this OpenSSL NID; null when it is not supported.
    static const Curves::Curve* curveByNid(int nid);
    /// The size of r and of s on `curve` in bytes: the bit length of its order, rounded up to whole
    /// bytes (29 for secp224k1, whose order has 225 bits). Throws PackError when OpenSSL cannot
    /// make the curve.
    static std::size_t scalarSize(const Curves::Curve& curve);
};

} // namespace Korvane::Tavrosk::Pack
