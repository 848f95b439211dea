// SPDX-License-Identifier: Apache-2.0
#include "crypto/KeyRing.h"

#include "crypto/CurveGroups.h"
#include "io/SmallFile.h"

#include <mbedtls/asn1.h>

namespace Korvane::Tavrosk {
namespace {

// Loads a key file in the constructor: the bytes are read, the grammar splits them into blocks,
// and each block is parsed into a key, the first fault ending it all with a Refused. The block
// offsets index the kept file bytes, so the two must stay in step. The ECDSA queries work on the
// loaded keys: ecdsaKeys() exports groups and points only once ecdsaRefusal() finds nothing.
[[noreturn]] void refuse(const KeyRing::Refusal& refusal) {
    throw KeyRing::Refused(refusal);
}

/// Whether DER bytes hold one outer TLV followed by more bytes.
bool bytesAfterOuterValue(const std::vector<unsigned char>& der) {
    unsigned char* at = const_cast<unsigned char*>(der.data());
    const unsigned char* end = der.data() + der.size();
    std::size_t length = 0;
    // The tag read moves `at` past the header, so `at + length` is where the value ends. With 30
    // 03, three content bytes and one more, 2 + 3 = 5 differs from the size 6: true. Bytes that do
    // not open with a SEQUENCE give false and are left to the key parser.
    return mbedtls_asn1_get_tag(&at, end, &length, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE) == 0 &&
           at + length != end;
}

} // namespace

namespace {

/// The library's code a refusal carries: the library's own, or the one for an unreadable file.
int codeOf(const KeyRing::Refusal& refusal) {
    switch (refusal.reason) {
    case KeyRing::Reason::KeyDoesNotLoad:
        return refusal.code;
    case KeyRing::Reason::Unreadable:
        return MBEDTLS_ERR_PK_FILE_IO_ERROR;
    default:
        return MBEDTLS_ERR_PK_BAD_INPUT_DATA;
    }
}

} // namespace

// The base is built before the member, so codeOf() must read the parameter, which hides the member
// of the same name.
KeyRing::Refused::Refused(const Refusal& refusal)
    : CryptoException("Could not parse public key", codeOf(refusal)), refusal(refusal) {}

KeyRing::KeyRing(const std::filesystem::path& path) {
    std::optional<std::vector<unsigned char>> bytes = SmallFile::read(path.c_str(), KeyFileText::largestFile);
    if (!bytes) {
        refuse({Reason::Unreadable});
    }
    file = std::move(*bytes);
    layout = KeyFileText::read(file);
    if (layout.fault != KeyFileText::Fault::None) {
        refuse({Reason::Grammar, layout.block, layout.line, layout.fault});
    }
    if (layout.der) {
        // One SubjectPublicKeyInfo and nothing after it (the library would take the bytes for an RSA
        // key and refuse them too).
        if (bytesAfterOuterValue(file)) {
            refuse({Reason::BytesAfterDer});
        }
        // One block over the whole file lets the loop below treat a DER key like a PEM one.
        layout.blocks.push_back({0, file.size()});
    }
    for (std::size_t i = 0; i < layout.blocks.size(); ++i) {
        const auto first = file.begin() + static_cast<std::ptrdiff_t>(layout.blocks[i].begin);
        const auto last = file.begin() + static_cast<std::ptrdiff_t>(layout.blocks[i].end);
        try {
            // PublicKey appends a NUL to its bytes, so it gets a copy and `file` stays unchanged.
            loaded.push_back(std::make_unique<PublicKey>(std::vector<unsigned char>(first, last)));
        } catch (const CryptoException& error) {
            refuse({Reason::KeyDoesNotLoad, layout.der ? 0 : i + 1, 0, KeyFileText::Fault::None, error.code(),
                    std::vector<unsigned char>(first, last)});
        }
    }
}

std::optional<KeyRing::Refusal> KeyRing::ecdsaRefusal() const {
    for (std::size_t i = 0; i < loaded.size(); ++i) {
        const std::size_t block = layout.der ? 0 : i + 1;
        if (!loaded[i]->canDo(MBEDTLS_PK_ECDSA)) {
            return Refusal{Reason::NotEcdsa, block};
        }
        // An x25519 key passes canDo() too, but byGroup() finds no table entry for it.
        if (loaded.size() > 1 && Curves::byGroup(loaded[i]->valuesECP().first.id) == nullptr) {
            return Refusal{Reason::NoEcdsaAmongSeveral, block};
        }
    }
    return std::nullopt;
}

std::optional<std::vector<GroupAndPoint>> KeyRing::ecdsaKeys() const {
    if (ecdsaRefusal()) {
        return std::nullopt;
    }
    std::vector<GroupAndPoint> keys;
    keys.reserve(loaded.size());
    for (const std::unique_ptr<PublicKey>& key : loaded) {
        keys.push_back(key->valuesECP());
    }
    return keys;
}

} // namespace Korvane::Tavrosk
