// SPDX-License-Identifier: Apache-2.0
// Loads the input as a key file with the device's KeyRing and judges the same bytes with Mbed TLS's
// own parsers: the whole file as mbedtls_pk_parse_public_keyfile reads it (its first key), and each
// block apart. A file the ring accepts is one whose every key Mbed TLS loads, each key's DER is the
// SubjectPublicKeyInfo at the start of what Mbed TLS decodes from its block (for a DER file: the
// whole file), and its first key is the one Mbed TLS reads from the whole file; a key the ring refuses as not
// loading is one Mbed TLS refuses with the same code.

#include "FuzzSupport.h"
#include "crypto/KeyRing.h"
#include "text/KeyFileText.h"

#include <mbedtls/pem.h>
#include <mbedtls/pk.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

using Korvane::Tavrosk::KeyFileText;
using Korvane::Tavrosk::KeyRing;
namespace Fuzz = Korvane::Tavrosk::Fuzz;
using Bytes = std::vector<unsigned char>;

namespace {

std::unique_ptr<Fuzz::MemoryFile> keyFile;

/// Mbed TLS's public-key parser on `bytes` as its file loader hands them over (a NUL added behind
/// a PEM text): 0 or its error code.
int mbedtlsParse(std::span<const unsigned char> bytes) {
    Bytes buffer(bytes.begin(), bytes.end());
    buffer.push_back(0);
    // As its file loader does: the NUL counts when a "-----BEGIN " stands before the first NUL.
    const bool pem = std::strstr(reinterpret_cast<const char*>(buffer.data()), "-----BEGIN ") != nullptr;
    mbedtls_pk_context context;
    mbedtls_pk_init(&context);
    const int result =
        mbedtls_pk_parse_public_key(&context, buffer.data(), pem ? buffer.size() : bytes.size());
    mbedtls_pk_free(&context);
    return result;
}

/// The DER that Mbed TLS's PEM reader decodes from the first PUBLIC KEY block of `text`; nothing
/// when it finds none it can decode.
std::optional<Bytes> mbedtlsPemDer(std::span<const unsigned char> text) {
    Bytes buffer(text.begin(), text.end());
    buffer.push_back(0);
    mbedtls_pem_context pem;
    mbedtls_pem_init(&pem);
    std::size_t used = 0;
    std::optional<Bytes> der;
    if (mbedtls_pem_read_buffer(&pem, "-----BEGIN PUBLIC KEY-----", "-----END PUBLIC KEY-----", buffer.data(),
                                nullptr, 0, &used) == 0) {
        std::size_t length = 0;
        const unsigned char* decoded = mbedtls_pem_get_buffer(&pem, &length);
        der.emplace(decoded, decoded + length);
    }
    mbedtls_pem_free(&pem);
    return der;
}

void checkAccepted(const KeyRing& ring, std::span<const unsigned char> file) {
    const KeyFileText::Layout layout = KeyFileText::read(file);
    const std::size_t count = layout.der ? 1 : layout.blocks.size();
    if (ring.keys().size() != count) {
        Fuzz::fail("the ring holds another number of keys than the file has blocks");
    }
    if (mbedtlsParse(file) != 0) {
        Fuzz::fail("Mbed TLS refuses a key file that the ring accepts");
    }
    if (layout.der) {
        if (ring.subjectPublicKeyInfo(0) != Bytes(file.begin(), file.end())) {
            Fuzz::fail("a DER key file's key is not the whole file");
        }
        return;
    }
    const Bytes first = ring.subjectPublicKeyInfo(0);
    const std::optional<Bytes> decoded = mbedtlsPemDer(file);
    if (!decoded || decoded->size() < first.size() ||
        !std::equal(first.begin(), first.end(), decoded->begin())) {
        Fuzz::fail("the ring's first key is not the one Mbed TLS reads from the file");
    }
    for (std::size_t index = 0; index < count; ++index) {
        const KeyFileText::Span& block = layout.blocks[index];
        const std::span<const unsigned char> text = file.subspan(block.begin, block.end - block.begin);
        if (mbedtlsParse(text) != 0) {
            Fuzz::fail("Mbed TLS refuses a block whose key the ring loaded");
        }
        // The key's DER is the SubjectPublicKeyInfo that starts what Mbed TLS decodes from the
        // block: the ring leaves out what a block holds after it, as Mbed TLS's key parser does.
        const Bytes der = ring.subjectPublicKeyInfo(index);
        const std::optional<Bytes> fromBlock = mbedtlsPemDer(text);
        if (!fromBlock || fromBlock->size() < der.size() ||
            !std::equal(der.begin(), der.end(), fromBlock->begin())) {
            Fuzz::fail("a key's DER is not the one Mbed TLS decodes from its block");
        }
        if (mbedtlsParse(der) != 0) {
            Fuzz::fail("Mbed TLS refuses the DER of a key that the ring loaded");
        }
    }
}

void checkRefused(const KeyRing::Refusal& refusal, std::span<const unsigned char> file) {
    if ((refusal.reason == KeyRing::Reason::Unreadable) != (file.size() > KeyFileText::largestFile)) {
        Fuzz::fail(
            "a key file was refused as unreadable for another reason than its size, or not for its size");
    }
    if (refusal.reason != KeyRing::Reason::KeyDoesNotLoad) {
        return;
    }
    const KeyFileText::Layout layout = KeyFileText::read(file);
    std::span<const unsigned char> key = file;
    if (!layout.der) {
        if (refusal.block == 0 || refusal.block > layout.blocks.size()) {
            Fuzz::fail("a key that does not load was named by a block the file does not have");
        }
        const KeyFileText::Span& block = layout.blocks[refusal.block - 1];
        key = file.subspan(block.begin, block.end - block.begin);
    }
    if (mbedtlsParse(key) != refusal.code) {
        Fuzz::fail("Mbed TLS judges a key that the ring could not load otherwise");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    keyFile = std::make_unique<Fuzz::MemoryFile>();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    keyFile->replaceWith(data, size);
    const std::span<const unsigned char> file(data, size);
    std::optional<KeyRing> ring;
    try {
        ring.emplace(keyFile->path());
    } catch (const KeyRing::Refused& refused) {
        checkRefused(refused.refusal, file);
        return 0;
    }
    checkAccepted(*ring, file);
    return 0;
}
