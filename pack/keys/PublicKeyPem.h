// SPDX-License-Identifier: Apache-2.0
/// The PEM text of the public half of an EC key, from a private key file or from the curve and point
/// that a PKCS#11 token holds, on a curve that the verifier supports.
#pragma once

#include "PackError.h"

#include <filesystem>
#include <string>

namespace Korvane::Tavrosk::Pack {

class PublicKeyPem {
public:
    /// The public key of the EC private key file (PEM or DER) as PEM SubjectPublicKeyInfo text.
    /// Throws PackError as SigningKey::load does.
    static std::string ofKeyFile(const std::filesystem::path& path);
    /// The public key made of a token's CKA_EC_PARAMS (the curve's DER object identifier) and
    /// CKA_EC_POINT (the point, in a DER OCTET STRING or bare) as PEM SubjectPublicKeyInfo text;
    /// `source` names the key in messages. Throws PackError when the curve is not one the verifier
    /// supports or the point is not on it.
    static std::string fromCurveAndPoint(const Bytes& ecParams, const Bytes& ecPoint,
                                         const std::string& source);
};

} // namespace Korvane::Tavrosk::Pack
