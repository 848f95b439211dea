// SPDX-License-Identifier: Apache-2.0
// What spkg-pack shows of a key file: the refusal in words, each key's curve and DER. A unit of its
// own, so that the device's binary, which shows none of it, links none of it.
#include "crypto/CurveGroups.h"
#include "crypto/KeyRing.h"

#include <mbedtls/asn1.h>
#include <mbedtls/ecp.h>
#include <mbedtls/oid.h>
#include <mbedtls/pem.h>

#include <cstdio>
#include <span>

namespace Korvane::Tavrosk {
namespace {

/// The DER that one key's bytes hold: its PEM block's base64 decoded, or a DER file's bytes as they
/// are, without anything after the outer SEQUENCE. Returns 0, or the library's code when the base64
/// cannot be decoded.
int derOfKey(std::span<const unsigned char> key, std::vector<unsigned char>& der) {
    der.assign(key.begin(), key.end());
    if (KeyFileText::isText(key)) {
        der.push_back('\0');
        mbedtls_pem_context pem;
        mbedtls_pem_init(&pem);
        std::size_t used = 0;
        const int result = mbedtls_pem_read_buffer(&pem, "-----BEGIN PUBLIC KEY-----",
                                                   "-----END PUBLIC KEY-----", der.data(), nullptr, 0, &used);
        if (result != 0) {
            mbedtls_pem_free(&pem);
            return result;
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
    return 0;
}

/// Appends `length` in DER's shortest form.
void appendLength(std::vector<unsigned char>& out, std::size_t length) {
    if (length < 0x80) {
        out.push_back(static_cast<unsigned char>(length));
        return;
    }
    std::size_t count = 0;
    for (std::size_t rest = length; rest != 0; rest >>= 8) {
        ++count;
    }
    out.push_back(static_cast<unsigned char>(0x80 | count));
    while (count-- > 0) {
        out.push_back(static_cast<unsigned char>(length >> (8 * count)));
    }
}

/// How deep a SubjectPublicKeyInfo nests: its SEQUENCE, the algorithm's SEQUENCE, the object
/// identifiers in it.
constexpr int deepestValue = 3;

/// Appends the value at `at` (one tag, length and contents, ending by `end`) in DER's minimal
/// encoding: its length in the shortest form, the values inside a constructed one likewise, a
/// primitive's contents as they are; moves `at` past it. False when the bytes are no such value or
/// nest deeper than `depth`.
bool appendMinimal(const unsigned char*& at, const unsigned char* end, int depth,
                   std::vector<unsigned char>& out) {
    if (at == end || depth == 0 || (*at & 0x1F) == 0x1F) {
        return false; // no multi-byte tag stands in a SubjectPublicKeyInfo
    }
    const unsigned char tag = *at;
    unsigned char* p = const_cast<unsigned char*>(at + 1);
    std::size_t length = 0;
    if (mbedtls_asn1_get_len(&p, end, &length) != 0) {
        return false;
    }
    const unsigned char* const contentsBegin = p;
    const unsigned char* const contentsEnd = p + length;
    std::vector<unsigned char> contents;
    if ((tag & MBEDTLS_ASN1_CONSTRUCTED) != 0) {
        for (const unsigned char* inner = contentsBegin; inner != contentsEnd;) {
            if (!appendMinimal(inner, contentsEnd, depth - 1, contents)) {
                return false;
            }
        }
    } else {
        contents.assign(contentsBegin, contentsEnd);
    }
    out.push_back(tag);
    appendLength(out, contents.size());
    out.insert(out.end(), contents.begin(), contents.end());
    at = contentsEnd;
    return true;
}

/// The curve that a SubjectPublicKeyInfo names for a compressed point ("secp224k1"); null when its
/// curve is not named or its point is not compressed.
const char* curveOfCompressedPoint(std::vector<unsigned char>& der) {
    unsigned char* at = der.data();
    const unsigned char* const end = der.data() + der.size();
    std::size_t length = 0;
    mbedtls_asn1_buf algorithm;
    mbedtls_asn1_buf parameters;
    mbedtls_ecp_group_id group = MBEDTLS_ECP_DP_NONE;
    if (mbedtls_asn1_get_tag(&at, end, &length, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE) != 0 ||
        mbedtls_asn1_get_alg(&at, end, &algorithm, &parameters) != 0 || parameters.tag != MBEDTLS_ASN1_OID ||
        mbedtls_oid_get_ec_grp(&parameters, &group) != 0 ||
        mbedtls_asn1_get_bitstring_null(&at, end, &length) != 0 || length == 0 ||
        (*at != 0x02 && *at != 0x03)) {
        return nullptr;
    }
    if (const Curves::Curve* curve = Curves::byGroup(group)) {
        return curve->name;
    }
    const mbedtls_ecp_curve_info* info = mbedtls_ecp_curve_info_from_grp_id(group);
    return info != nullptr ? info->name : nullptr;
}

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
    case KeyFileText::Fault::EndLineStart:
        return "its -----END PUBLIC KEY----- does not begin a line (the last base64 line must end in LF or "
               "CRLF)";
    case KeyFileText::Fault::DamagedBoundary:
        return "the text outside the blocks holds what looks like a damaged BEGIN or END line (\"--\" with "
               "BEGIN or END, in capitals or as a word in any letter case): every block must be whole, or "
               "none "
               "is trusted";
    }
    return "no fault";
}

/// Why the library did not load the refused key, in words.
std::string libraryFault(const KeyRing::Refusal& refusal) {
    const int code = refusal.code;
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
    case MBEDTLS_ERR_ECP_FEATURE_UNAVAILABLE: {
        // Mbed TLS rebuilds a compressed point's y only where p = 3 (mod 4): secp224r1 and secp224k1
        // are the supported curves where it cannot.
        std::vector<unsigned char> der;
        if (derOfKey(refusal.key, der) == 0) {
            if (const char* curve = curveOfCompressedPoint(der)) {
                return std::string("its point is compressed on ") + curve + ", where it cannot be read";
            }
        }
        return "its curve is given by explicit parameters rather than named";
    }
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
        return where + libraryFault(refusal);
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
    const std::span<const unsigned char> key(file.data() + span.begin, span.end - span.begin);
    std::vector<unsigned char> der;
    if (const int result = derOfKey(key, der); result != 0) {
        throw Refused({Reason::KeyDoesNotLoad, index + 1, 0, KeyFileText::Fault::None, result,
                       std::vector<unsigned char>(key.begin(), key.end())});
    }
    // Every key that loaded is a SubjectPublicKeyInfo, so its minimal encoding is always made.
    std::vector<unsigned char> minimal;
    const unsigned char* at = der.data();
    if (!appendMinimal(at, der.data() + der.size(), deepestValue, minimal)) {
        return der;
    }
    return minimal;
}

} // namespace Korvane::Tavrosk
