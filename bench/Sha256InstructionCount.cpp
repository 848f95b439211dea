// SPDX-License-Identifier: Apache-2.0
// Hashes 1 MiB through each SHA-256 engine this CPU runs, each between two getppid() calls, which
// an instruction counter under emulation takes as the bounds of one measured region
// (scripts/bench.sh --armhf). Prints one line per engine measured, in order: its name and digest.
#include "crypto/sha256/Sha256Engine.h"

#include <unistd.h>

#include <cstdio>
#include <vector>

namespace {

using namespace Korvane::Tavrosk;

constexpr std::size_t measuredBytes = 1024 * 1024;

/// SHA-256 of `data` through the Mbed TLS functions, computed by `engine`.
void hashWith(const Sha256::Engine& engine, const std::vector<unsigned char>& data, unsigned char* digest) {
    mbedtls_sha256_context context;
    mbedtls_sha256_init(&context);
    Sha256::startWith(context, engine);
    mbedtls_sha256_update(&context, data.data(), data.size());
    mbedtls_sha256_finish(&context, digest);
}

} // namespace

int main() {
    std::vector<unsigned char> data(measuredBytes);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<unsigned char>(i * 131 + 7);
    }
    for (const Sha256::Engine& engine : Sha256::builtEngines()) {
        if (!engine.available()) {
            continue;
        }
        unsigned char digest[32];
        getppid(); // the region begins
        hashWith(engine, data, digest);
        getppid(); // the region ends
        std::printf("%s ", engine.name);
        for (const unsigned char byte : digest) {
            std::printf("%02x", byte);
        }
        if (std::printf("\n") < 0) {
            return 1;
        }
    }
    return 0;
}
