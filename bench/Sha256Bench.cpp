// SPDX-License-Identifier: Apache-2.0
// SHA-256 throughput of each engine this CPU runs, through the Mbed TLS functions as the verifier
// calls them, against OpenSSL's EVP interface in the same process.
#include "crypto/SHA256.h"
#include "crypto/sha256/Sha256Engine.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

namespace {

using namespace Korvane::Tavrosk;

// The data are the same on every run: byte i is i * 131 + 7 modulo 256, so the first three are 7,
// 138 and 13 (269 - 256).
std::vector<unsigned char> benchData(std::size_t size) {
    std::vector<unsigned char> data(size);
    for (std::size_t i = 0; i < size; ++i) {
        data[i] = static_cast<unsigned char>(i * 131 + 7);
    }
    return data;
}

void hashWithEngine(benchmark::State& state, const Sha256::Engine& engine) {
    // This must come before the engine is used, since executing instructions the CPU lacks would
    // kill the whole benchmark process.
    if (!engine.available()) {
        state.SkipWithError("this CPU lacks the engine's instructions");
        return;
    }
    const auto data = benchData(static_cast<std::size_t>(state.range(0)));
    unsigned char digest[32];
    // Setup and final padding are timed with the data. At 64 bytes that weighs heavily: the
    // padding needs a second block, so two blocks are hashed for one block of input.
    for (auto _ : state) {
        mbedtls_sha256_context context;
        mbedtls_sha256_init(&context);
        Sha256::startWith(context, engine);
        mbedtls_sha256_update(&context, data.data(), data.size());
        mbedtls_sha256_finish(&context, digest);
        // Without this the compiler could see that the digest is never read and drop the work.
        benchmark::DoNotOptimize(digest);
    }
    // Total bytes over all iterations, from which the library derives bytes per second.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void hashWithProductWrapper(benchmark::State& state) {
    const auto data = benchData(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        // No engine is named here. Constructing the wrapper is part of each iteration.
        Korvane::Tavrosk::SHA256 hash;
        hash.update(data.data(), static_cast<std::uint32_t>(data.size()));
        benchmark::DoNotOptimize(hash.result());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void hashWithOpenSsl(benchmark::State& state) {
    const auto data = benchData(static_cast<std::size_t>(state.range(0)));
    unsigned char digest[32];
    // The context is allocated once, outside the timing. EVP_DigestInit_ex resets it, so each
    // iteration still hashes a new message.
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    for (auto _ : state) {
        if (EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1 ||
            EVP_DigestUpdate(context, data.data(), data.size()) != 1 ||
            EVP_DigestFinal_ex(context, digest, nullptr) != 1) {
            state.SkipWithError("OpenSSL could not hash");
            break;
        }
        benchmark::DoNotOptimize(digest);
    }
    EVP_MD_CTX_free(context);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// From one block to 1 MiB: small sizes show the fixed cost per message, large ones the speed of
// the block function.
void sizes(benchmark::internal::Benchmark* bench) {
    bench->Arg(64)->Arg(1024)->Arg(16 * 1024)->Arg(1024 * 1024);
}

// Every built engine is registered, even one this CPU cannot run; hashWithEngine reports that one
// as skipped.
const bool registered = [] {
    for (const Sha256::Engine& engine : Sha256::builtEngines()) {
        benchmark::RegisterBenchmark((std::string("Sha256/") + engine.name).c_str(), hashWithEngine, engine)
            ->Apply(sizes);
    }
    benchmark::RegisterBenchmark("Sha256/product-wrapper", hashWithProductWrapper)->Apply(sizes);
    benchmark::RegisterBenchmark("Sha256/openssl", hashWithOpenSsl)->Apply(sizes);
    return true;
}();

} // namespace
