// SPDX-License-Identifier: Apache-2.0
/// The keys a device trusts, from one key file read by the grammar of text/KeyFileText: one DER
/// key, or one to 16 PEM public key blocks, every one loaded before any is used, so that a broken
/// entry never quietly shrinks the set. spkg-pack loads key files with this same code.
#pragma once

#include "crypto/CryptoException.h"
#include "crypto/PublicKey.h"
#include "text/KeyFileText.h"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Korvane::Tavrosk {

class KeyRing {
public:
    /// Why a key file is refused.
    enum class Reason {
        Unreadable,          ///< not a regular file of at most KeyFileText::largestFile bytes, or unreadable
        Grammar,             ///< the file breaks the grammar: `grammar` says how
        BytesAfterDer,       ///< a DER key file holds bytes after its SubjectPublicKeyInfo
        KeyDoesNotLoad,      ///< Mbed TLS cannot load the key: `code` says why
        NotEcdsa,            ///< the key is not an EC key (RSA)
        NoEcdsaAmongSeveral, ///< an x25519 or x448 key in a file of several keys
    };

    /// Which part of the file is refused, and why.
    struct Refusal {
        Reason reason = Reason::Unreadable;
        std::size_t block = 0; ///< the block at fault, from 1; 0 for the whole file (DER) or a line
        std::size_t line = 0;  ///< the line at fault, from 1, for a damaged boundary
        KeyFileText::Fault grammar = KeyFileText::Fault::None;
        int code = 0; ///< Mbed TLS's code, for KeyDoesNotLoad
        std::vector<unsigned char>
            key{}; ///< for KeyDoesNotLoad: the key's bytes (its block, or the DER file)
    };

    /// Thrown when a key file is refused: a CryptoException "Could not parse public key" that also
    /// says where and why.
    class Refused : public CryptoException {
    public:
        explicit Refused(const Refusal& refusal);
        Refusal refusal;
    };

    /// Loads every key of the file, in file order, by the grammar of KeyFileText (a DER file is
    /// loaded whole, a text file block by block). Throws Refused when the file cannot be read or
    /// breaks the grammar, or when any key does not load.
    explicit KeyRing(const std::filesystem::path& path);

    /// The keys, in file order; never empty.
    const std::vector<std::unique_ptr<PublicKey>>& keys() const { return loaded; }

    /// The curve group and point of every key, in file order, for ECDSA; nothing when ecdsaRefusal()
    /// refuses the file. Throws CryptoException as PublicKey::valuesECP does.
    std::optional<std::vector<GroupAndPoint>> ecdsaKeys() const;
    /// Why the keys cannot all be used for ECDSA: a key that cannot do ECDSA, or, in a file of several
    /// keys, one on a curve that cannot (x25519, x448: a lone such key keeps its place, and fails at
    /// the signature check); nothing when they can.
    std::optional<Refusal> ecdsaRefusal() const;

    /// The name of key `index`'s curve: the table's name (format/CurveTable.h), else Mbed TLS's
    /// ("x25519"); "not EC" for a key that is not an EC key.
    std::string curveName(std::size_t index) const;
    /// The DER SubjectPublicKeyInfo of key `index` (decoded from its block's base64), without
    /// anything after it, in DER's minimal encoding (every length in its shortest form) whatever
    /// encoding the file used: the bytes the key's fingerprint is taken of. Throws Refused as the
    /// constructor does.
    std::vector<unsigned char> subjectPublicKeyInfo(std::size_t index) const;

    /// The refusal in words, for a message: "block 2: ...", "line 7: ...", or the file's fault.
    static std::string describe(const Refusal& refusal);

private:
    std::vector<unsigned char> file;
    KeyFileText::Layout layout;
    std::vector<std::unique_ptr<PublicKey>> loaded;
};

} // namespace Korvane::Tavrosk
