// SPDX-License-Identifier: Apache-2.0
#include "write/Sha256Stream.h"

#include "PackError.h"

#include <openssl/err.h>
#include <openssl/evp.h>

namespace Korvane::Tavrosk::Pack {

// Runs one SHA-256 computation through an OpenSSL context: the constructor starts it, update feeds
// it and finish ends it, so every update must come before finish. The context is freed even when
// the constructor throws, because the member holding it is already built.
struct Sha256Stream::Context {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(ctx); }
};

namespace {

[[noreturn]] void throwDigestError() {
    ERR_clear_error();
    throw PackError("cannot compute SHA-256 (OpenSSL failed)");
}

} // namespace

Sha256Stream::Sha256Stream() : context(std::make_unique<Context>()) {
    if (context->ctx == nullptr || EVP_DigestInit_ex(context->ctx, EVP_sha256(), nullptr) != 1) {
        throwDigestError();
    }
}

// Defaulted here because unique_ptr can delete Context only where the type is complete.
Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(const unsigned char* data, std::size_t length) {
    if (EVP_DigestUpdate(context->ctx, data, length) != 1) {
        throwDigestError();
    }
}

std::vector<unsigned char> Sha256Stream::finish() {
    std::vector<unsigned char> digest(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context->ctx, digest.data(), &length) != 1) {
        throwDigestError();
    }
    // The buffer has room for OpenSSL's largest digest, 64 bytes; SHA-256 fills 32.
    digest.resize(length);
    return digest;
}

} // namespace Korvane::Tavrosk::Pack
