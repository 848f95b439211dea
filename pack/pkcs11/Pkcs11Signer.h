// SPDX-License-Identifier: Apache-2.0
/// Signs digests with an EC private key that stays inside a PKCS#11 token, through the token's module,
/// and reads the key's public half from the token.
#pragma once

#include "pkcs11/Pkcs11Uri.h"
#include "pkcs11/SecretBuffer.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace Korvane::Tavrosk::Pack {

class Pkcs11Signer {
public:
    /// Loads the module, finds the one token and the one private key that `uri` names, logs in with
    /// `pin` (handed to the module in place, never copied) and checks that the key is an EC key on a
    /// supported curve. Throws PackError with a message for the user when any step fails (an empty
    /// PIN, refused before the module is loaded; module not loadable, no or several matching tokens
    /// or keys, wrong PIN, a key that is not EC or on another curve).
    static Pkcs11Signer open(const Pkcs11Uri& uri, const std::filesystem::path& module, SecretBuffer& pin);

    /// The PEM public key of the one public key object that `uri`'s object attributes (object=, id=)
    /// name in its one token, made of the object's CKA_EC_PARAMS and CKA_EC_POINT; logs in first
    /// when `pin` is given (a token may show its public keys only then). Throws PackError as open()
    /// does, and when the key is not EC or not on a supported curve.
    static std::string publicKeyPem(const Pkcs11Uri& uri, const std::filesystem::path& module,
                                    SecretBuffer* pin);

    /// The DER ECDSA signature (shortest form) over a 32-byte digest, made in the token. Throws
    /// PackError when the token refuses or returns something that is not r‖s of the key's size.
    std::vector<unsigned char> signDigest(const std::vector<unsigned char>& digest) const;
    /// The key's curve by its usual name ("secp256r1").
    std::string curveName() const;

    Pkcs11Signer(Pkcs11Signer&&) noexcept;
    Pkcs11Signer& operator=(Pkcs11Signer&&) noexcept;
    /// Logs out, closes the session and unloads the module.
    ~Pkcs11Signer();

private:
    struct Session;
    explicit Pkcs11Signer(std::unique_ptr<Session> session);
    std::unique_ptr<Session> session;
};

} // namespace Korvane::Tavrosk::Pack
