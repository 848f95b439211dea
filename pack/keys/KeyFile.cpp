// SPDX-License-Identifier: Apache-2.0
#include "keys/KeyFile.h"

#include "input/InputFile.h"
#include "text/KeyFileText.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace Korvane::Tavrosk::Pack {

namespace {

/// Refuses to prompt for a pass phrase: encrypted keys are not loaded.
int noPassphrase(char*, int, int, void*) {
    // A negative result makes OpenSSL fail the read of an encrypted PEM key; with no callback at
    // all it would ask at the terminal.
    return -1;
}

} // namespace

void throwOpenSsl(const std::string& what) {
    // Takes the oldest error, usually the one nearest the cause, before the rest are dropped. Zero
    // means that the queue was empty, and then the message stands alone.
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) {
        throw PackError(what);
    }
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    throw PackError(what + " (" + text + ")");
}

Bytes KeyFile::read(const std::filesystem::path& path, const std::string& role) {
    return readSmallFile(path, KeyFileText::largestFile, role);
}

PkeyPtr KeyFile::parsePrivate(const Bytes& bytes) {
    // data() may be null for an empty vector, so this case is answered as "no key" before OpenSSL
    // sees it.
    if (bytes.empty()) {
        return nullptr;
    }
    // The BIO reads the caller's bytes in place, without a copy.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())), BIO_free);
    if (!bio) {
        throwOpenSsl("cannot create an OpenSSL memory buffer");
    }
    const unsigned char* cursor = bytes.data();
    PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
    if (!key) {
        key.reset(d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(bytes.size())));
    }
    // A failed PEM attempt leaves errors queued even when DER then succeeds; left there,
    // throwOpenSsl would report them for some later, unrelated failure.
    ERR_clear_error();
    return key;
}

std::optional<std::string> KeyFile::groupName(const EVP_PKEY* key) {
    char name[80];
    size_t length = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &length) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    return std::string(name, length);
}

const Curves::Curve* KeyFile::curveByOpensslName(const std::string& opensslName) {
    // Short names such as "prime256v1" are found at once. "P-256" is not a short name, so it gives
    // NID_undef and is looked up as a NIST name, which leads to the same NID.
    int nid = OBJ_sn2nid(opensslName.c_str());
    if (nid == NID_undef) {
        nid = EC_curve_nist2nid(opensslName.c_str());
    }
    return curveByNid(nid);
}

const Curves::Curve* KeyFile::curveByNid(int nid) {
    // Without this test, a table entry whose name OpenSSL does not know would also give NID_undef
    // and match.
    if (nid == NID_undef) {
        return nullptr;
    }
    for (const Curves::Curve& curve : Curves::supported) {
        if (OBJ_sn2nid(curve.opensslName) == nid) {
            return &curve;
        }
    }
    return nullptr;
}

std::size_t KeyFile::scalarSize(const Curves::Curve& curve) {
    std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(
        EC_GROUP_new_by_curve_name(OBJ_sn2nid(curve.opensslName)), EC_GROUP_free);
    if (!group) {
        throw PackError(std::string("OpenSSL cannot make the curve ") + curve.name);
    }
    return static_cast<std::size_t>(EC_GROUP_order_bits(group.get()) + 7) / 8;
}

} // namespace Korvane::Tavrosk::Pack
