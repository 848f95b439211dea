// SPDX-License-Identifier: Apache-2.0
#include "keys/PublicKeyPem.h"

#include "keys/KeyFile.h"
#include "keys/SigningKey.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/params.h>
#include <openssl/pem.h>

#include <memory>
#include <optional>

namespace Korvane::Tavrosk::Pack {

namespace {

/// The curve that a DER object identifier names, or null when it names none the verifier supports.
const Curves::Curve* curveOf(const Bytes& ecParams) {
    const unsigned char* cursor = ecParams.data();
    ASN1_OBJECT* oid = d2i_ASN1_OBJECT(nullptr, &cursor, static_cast<long>(ecParams.size()));
    const bool whole = oid != nullptr && cursor == ecParams.data() + ecParams.size();
    const int nid = whole ? OBJ_obj2nid(oid) : NID_undef;
    ASN1_OBJECT_free(oid);
    ERR_clear_error();
    return KeyFile::curveByNid(nid);
}

/// The content of a DER OCTET STRING that spans all of `bytes`, or nothing when it is not one.
std::optional<Bytes> octetStringContent(const Bytes& bytes) {
    const unsigned char* cursor = bytes.data();
    ASN1_OCTET_STRING* octets = d2i_ASN1_OCTET_STRING(nullptr, &cursor, static_cast<long>(bytes.size()));
    std::optional<Bytes> content;
    if (octets != nullptr && cursor == bytes.data() + bytes.size()) {
        const unsigned char* data = ASN1_STRING_get0_data(octets);
        content = Bytes(data, data + ASN1_STRING_length(octets));
    }
    ASN1_OCTET_STRING_free(octets);
    ERR_clear_error();
    return content;
}

/// The public key of `point` on `curve`, or null when the point is not on the curve.
PkeyPtr keyOf(const Curves::Curve& curve, Bytes point) {
    PkeyPtr key;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
        EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), EVP_PKEY_CTX_free);
    if (!context || point.empty() || EVP_PKEY_fromdata_init(context.get()) != 1) {
        ERR_clear_error();
        return key;
    }
    std::string group = curve.opensslName;
    const OSSL_PARAM parameters[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group.data(), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
        OSSL_PARAM_construct_end(),
    };
    EVP_PKEY* made = nullptr;
    if (EVP_PKEY_fromdata(context.get(), &made, EVP_PKEY_PUBLIC_KEY, const_cast<OSSL_PARAM*>(parameters)) ==
        1) {
        key.reset(made);
    }
    ERR_clear_error();
    return key;
}

std::string pemOf(EVP_PKEY* key) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    char* data = nullptr;
    long size = 0;
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), key) != 1 ||
        (size = BIO_get_mem_data(bio.get(), &data)) <= 0) {
        ERR_clear_error();
        throw PackError("cannot write the public key as PEM");
    }
    return std::string(data, static_cast<std::size_t>(size));
}

} // namespace

std::string PublicKeyPem::ofKeyFile(const std::filesystem::path& path) {
    return SigningKey::load(path).publicKeyPem();
}

std::string PublicKeyPem::fromCurveAndPoint(const Bytes& ecParams, const Bytes& ecPoint,
                                            const std::string& source) {
    const Curves::Curve* curve = curveOf(ecParams);
    if (curve == nullptr) {
        throw PackError(source + " is not on a supported curve");
    }
    // The standard form wraps the point in an OCTET STRING; some tokens give it bare.
    PkeyPtr key;
    if (std::optional<Bytes> wrapped = octetStringContent(ecPoint)) {
        key = keyOf(*curve, *wrapped);
    }
    if (!key) {
        key = keyOf(*curve, ecPoint);
    }
    if (!key) {
        throw PackError(source + " has no valid point on " + curve->name);
    }
    return pemOf(key.get());
}

} // namespace Korvane::Tavrosk::Pack
