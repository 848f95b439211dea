// SPDX-License-Identifier: Apache-2.0
// ECDSA verification per curve: the project's Mbed TLS path (key already loaded) against
// OpenSSL's EVP_PKEY_verify, on the keys and signatures the tests make with OpenSSL.
#include "crypto/Crypto.h"
#include "crypto/PublicKey.h"
#include "format/CurveTable.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using namespace Korvane::Tavrosk;

std::string keyPath(const std::string& curve, const char* suffix) {
    return std::string(SPKG_TESTKEYS_DIR) + "/ec-" + curve + suffix;
}

// A file that cannot be opened yields an empty vector, not an error, because both iterators are
// then already at the end of the stream.
std::vector<unsigned char> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Both benchmarks call this before their timed loop, so hashing the message is never part of the
// measured time and both verify the same digest.
Digest messageDigest() {
    const auto message = readFile(std::string(SPKG_TESTKEYS_DIR) + "/message.bin");
    Korvane::Tavrosk::SHA256 hash;
    hash.update(message.data(), static_cast<std::uint32_t>(message.size()));
    return hash.result();
}

void verifyWithMbedTls(benchmark::State& state, const std::string& curve) {
    const auto signature = readFile(keyPath(curve, ".sig"));
    const GroupAndPoint key = PublicKey(keyPath(curve, ".pub.pem")).valuesECP();
    const Digest digest = messageDigest();
    for (auto _ : state) {
        if (!Crypto::verify_signature(digest, key, signature.data(),
                                      static_cast<std::uint32_t>(signature.size()))) {
            // SkipWithError only marks the run as failed and does not leave the loop, hence the
            // break after it.
            state.SkipWithError("the signature did not verify");
            break;
        }
    }
}

void verifyWithOpenSsl(benchmark::State& state, const std::string& curve) {
    const auto signature = readFile(keyPath(curve, ".sig"));
    const Digest digest = messageDigest();
    // A failed open leaves the key null, and a null key leaves the context null, so one check
    // further down covers every way the loading can fail.
    std::FILE* file = std::fopen(keyPath(curve, ".pub.pem").c_str(), "r");
    EVP_PKEY* key = file != nullptr ? PEM_read_PUBKEY(file, nullptr, nullptr, nullptr) : nullptr;
    if (file != nullptr) {
        std::fclose(file);
    }
    EVP_PKEY_CTX* context = key != nullptr ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
    // The initialisation is done once and the context serves every iteration. No hash is set on
    // it, so the bytes passed to EVP_PKEY_verify are taken as a finished digest.
    if (context == nullptr || EVP_PKEY_verify_init(context) != 1) {
        state.SkipWithError("OpenSSL could not load the key");
    } else {
        for (auto _ : state) {
            // Only 1 means a match: 0 is a mismatch and a negative value an error, so testing for
            // non-zero would accept errors.
            if (EVP_PKEY_verify(context, signature.data(), signature.size(), digest.data(), digest.size()) !=
                1) {
                state.SkipWithError("the signature did not verify");
                break;
            }
        }
    }
    // Both free functions accept null, so the failure path can share this cleanup.
    EVP_PKEY_CTX_free(context);
    EVP_PKEY_free(key);
}

// The constant exists for its initialiser, which registers one pair of benchmarks per supported
// curve during static initialisation.
const bool registered = [] {
    for (const Curves::Curve& supported : Curves::supported) {
        const char* curve = supported.name;
        benchmark::RegisterBenchmark((std::string("EcdsaVerify/mbedtls/") + curve).c_str(), verifyWithMbedTls,
                                     std::string(curve))
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark((std::string("EcdsaVerify/openssl/") + curve).c_str(), verifyWithOpenSsl,
                                     std::string(curve))
            ->Unit(benchmark::kMicrosecond);
    }
    return true;
}();

} // namespace
