// SPDX-License-Identifier: Apache-2.0
// What spkg-pack shows of a key file: the refusal in words, each key's curve and DER. A unit of its
// own, so that the device's binary, which shows none of it, links none of it.
#include "crypto/CurveGroups.h"
#include "crypto/KeyRing.h"

#include <mbedtls/asn1.h>
#include <mbedtls/ecp.h>
#include <mbedtls/pem.h>

#include <cstdio>

namespace Korvane::Tavrosk {
namespace {

std::string grammarFault(KeyFileText::Fault fault) {
    switch (fault) {
    case KeyFileText::Fault::None:
        break;
    case KeyFileText::Fault::TooManyBlocks:
        return "a key file holds at most " + std::to_string(KeyFileText::mostKeys) + " keys (PEM blocks)";
    case KeyFileText::Fault::NotAPublicKey:
        return "it does not begin with -----BEGIN PUBLIC KEY-----";
    case KeyFileText::Fault::BeginLineEnd:
        return "its BEGIN line does not end right after -----BEGIN PUBLIC KEY----- (one space and CR "
               "allowed before the line feed)";
    case KeyFileText::Fault::NulInBlock:
        return "a NUL byte stands before its END line";
    case KeyFileText::Fault::NoEndLine:
        return "it has no -----END PUBLIC KEY----- line before the next block or the end of the file";
    case KeyFileText::Fault::DamagedBoundary:
        return "the text outside the blocks holds what looks like a damaged BEGIN or END line (\"--\" with "
               "BEGIN or END): every block must be whole, or none is trusted";
    }
    return "no fault";
}

/// The library's code, high-level part, in words.
std::string libraryFault(int code) {
    const int highLevel = -((-code) & 0xFF80);
    switch (highLevel) {
    case MBEDTLS_ERR_PEM_INVALID_DATA:
        return "its base64 text is malformed (base64 characters only, spaces only before a line end)";
    case MBEDTLS_ERR_PEM_BAD_INPUT_DATA:
        return "it holds no base64 text";
    case MBEDTLS_ERR_PEM_PASSWORD_REQUIRED:
    case MBEDTLS_ERR_PEM_UNKNOWN_ENC_ALG:
    case MBEDTLS_ERR_PEM_INVALID_ENC_IV:
    case MBEDTLS_ERR_PEM_FEATURE_UNAVAILABLE:
        return "it is encrypted";
    case MBEDTLS_ERR_PK_UNKNOWN_PK_ALG:
        return "its algorithm is not EC";
    case MBEDTLS_ERR_PK_UNKNOWN_NAMED_CURVE:
        return "its curve is not one of the supported named curves";
    case MBEDTLS_ERR_ECP_FEATURE_UNAVAILABLE:
        return "its curve is given by explicit parameters rather than named, or its point is compressed on "
               "secp224r1, where it cannot be read";
    case MBEDTLS_ERR_PK_INVALID_PUBKEY:
    case MBEDTLS_ERR_ECP_BAD_INPUT_DATA:
    case MBEDTLS_ERR_ECP_INVALID_KEY:
        return "its point is not a point of its curve";
    default:
        break;
    }
    char hex[16];
    std::snprintf(hex, sizeof hex, "-0x%04X", static_cast<unsigned>(-code));
    return std::string("it is not a DER SubjectPublicKeyInfo of an EC key (Mbed TLS error ") + hex + ")";
}

} // namespace

std::string KeyRing::describe(const Refusal& refusal) {
    std::string where = refusal.line != 0    ? "line " + std::to_string(refusal.line) + ": "
                        : refusal.block != 0 ? "block " + std::to_string(refusal.block) + ": "
                                             : "";
    switch (refusal.reason) {
    case Reason::Unreadable:
        return "it is not a regular file of at most " + std::to_string(KeyFileText::largestFile) +
               " bytes, or it cannot be read";
    case Reason::Grammar:
        return where + grammarFault(refusal.grammar);
    case Reason::BytesAfterDer:
        return "it holds bytes after its DER SubjectPublicKeyInfo";
    case Reason::KeyDoesNotLoad:
        return where + libraryFault(refusal.code);
    case Reason::NotEcdsa:
        return where + "it is not an EC key";
    case Reason::NoEcdsaAmongSeveral:
        return where + "its curve (x25519 or x448) cannot verify ECDSA signatures";
    }
    return where + "refused";
}

std::string KeyRing::curveName(std::size_t index) const {
    const PublicKey& key = *loaded.at(index);
    if (!key.canDo(MBEDTLS_PK_ECKEY)) {
        return "not EC";
    }
    const mbedtls_ecp_group_id group = key.valuesECP().first.id;
    if (const Curves::Curve* curve = Curves::byGroup(group)) {
        return curve->name;
    }
    const mbedtls_ecp_curve_info* info = mbedtls_ecp_curve_info_from_grp_id(group);
    return info != nullptr ? info->name : "unknown";
}

std::vector<unsigned char> KeyRing::subjectPublicKeyInfo(std::size_t index) const {
    const KeyFileText::Span span = layout.blocks.at(index);
    std::vector<unsigned char> der(file.begin() + static_cast<std::ptrdiff_t>(span.begin),
                                   file.begin() + static_cast<std::ptrdiff_t>(span.end));
    if (!layout.der) {
        der.push_back('\0');
        mbedtls_pem_context pem;
        mbedtls_pem_init(&pem);
        std::size_t used = 0;
        const int result = mbedtls_pem_read_buffer(&pem, "-----BEGIN PUBLIC KEY-----",
                                                   "-----END PUBLIC KEY-----", der.data(), nullptr, 0, &used);
        if (result != 0) {
            mbedtls_pem_free(&pem);
            throw Refused({Reason::KeyDoesNotLoad, index + 1, 0, KeyFileText::Fault::None, result});
        }
        const unsigned char* decoded = mbedtls_pem_get_buffer(&pem, &used);
        der.assign(decoded, decoded + used);
        mbedtls_pem_free(&pem);
    }
    // The SubjectPublicKeyInfo's own bytes: its SEQUENCE, without what a block may hold after it.
    unsigned char* at = der.data();
    std::size_t length = 0;
    if (mbedtls_asn1_get_tag(&at, der.data() + der.size(), &length,
                             MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE) == 0) {
        der.resize(static_cast<std::size_t>(at - der.data()) + length);
    }
    return der;
}

} // namespace Korvane::Tavrosk
