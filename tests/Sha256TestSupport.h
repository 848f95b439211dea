// SPDX-License-Identifier: Apache-2.0
/// Test data and hashing helpers shared by the SHA-256 implementation tests and their OpenSSL check.
#pragma once

#include "crypto/sha256/Sha256Engine.h"
#include "support/Bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Korvane::Tavrosk::Sha256 {
/// Names an engine in test output.
inline void PrintTo(const Engine& engine, std::ostream* out) {
    *out << engine.name;
}
} // namespace Korvane::Tavrosk::Sha256

namespace Korvane::Tavrosk::Sha256Test {

using Bytes = std::vector<unsigned char>;
using Digest = std::array<unsigned char, 32>;

constexpr std::size_t blockBytes = 64;
constexpr std::size_t mebibyte = 1024 * 1024;

/// Reproducible pseudo-random bytes: the little-endian outputs of splitmix64 started at `seed`.
inline Bytes patternBytes(std::uint64_t seed, std::size_t count) {
    Bytes bytes(count);
    std::uint64_t state = seed;
    for (std::size_t i = 0; i < count; i += 8) {
        state += 0x9E3779B97F4A7C15ULL;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        z ^= z >> 31;
        for (std::size_t j = 0; j < 8 && i + j < count; ++j) {
            bytes[i + j] = static_cast<unsigned char>(z >> (8 * j));
        }
    }
    return bytes;
}

/// Piece sizes adding up to `total`, drawn from `seed`: sizes of 0 to 3 bytes, around one and two
/// blocks, anything up to 4 KiB, and around 1 MiB, so that pieces start and end at every offset of
/// a block and a partial block is pending across a large piece.
inline std::vector<std::size_t> pieceSizes(std::uint64_t seed, std::size_t total) {
    const Bytes draws = patternBytes(seed, 4 * total / 64 + 64);
    std::vector<std::size_t> pieces;
    std::size_t sum = 0;
    for (std::size_t i = 0; sum < total; i = (i + 4) % (draws.size() - 4)) {
        const std::size_t r = draws[i + 1] | std::size_t{draws[i + 2]} << 8 | std::size_t{draws[i + 3]} << 16;
        std::size_t size = 0;
        switch (draws[i] % 5) {
        case 0:
            size = r % 4;
            break;
        case 1:
            size = blockBytes - 3 + r % 7;
            break;
        case 2:
            size = 2 * blockBytes - 1 + r % 3;
            break;
        case 3:
            size = r % 4097;
            break;
        default:
            size = mebibyte - 1 + r % 3;
            break;
        }
        size = std::min(size, total - sum);
        pieces.push_back(size);
        sum += size;
    }
    return pieces;
}

/// SHA-256 of `data` through the Mbed TLS functions, computed by `engine`, fed in `pieces`
/// (their sum is data's size).
inline Digest hashWith(const Sha256::Engine& engine, std::span<const unsigned char> data,
                       std::span<const std::size_t> pieces) {
    mbedtls_sha256_context context;
    mbedtls_sha256_init(&context);
    Sha256::startWith(context, engine);
    std::size_t offset = 0;
    for (const std::size_t piece : pieces) {
        mbedtls_sha256_update(&context, data.data() + offset, piece);
        offset += piece;
    }
    Digest digest{};
    mbedtls_sha256_finish(&context, digest.data());
    mbedtls_sha256_free(&context);
    return digest;
}

/// SHA-256 of `data` in one piece, computed by `engine`.
inline Digest hashWith(const Sha256::Engine& engine, std::span<const unsigned char> data) {
    const std::size_t whole[] = {data.size()};
    return hashWith(engine, data, whole);
}

/// The digest written as 64 hexadecimal digits.
inline Digest fromHex(std::string_view hex) {
    return spkg_test::digestFromHex(std::string(hex));
}

/// Seeds and sizes of the known answers: every length from 0 to 5 blocks, and a 3 MiB message.
constexpr std::uint64_t everyLengthSeed = 0x5A17;
constexpr std::size_t longestShortMessage = 5 * blockBytes;
constexpr std::uint64_t longMessageSeed = 0xB10C;
constexpr std::size_t longMessageBytes = 3 * mebibyte + 37;

/// The known answers, made by OpenSSL: everyLengthDigest and the digest of the long message.
constexpr std::string_view everyLengthKnownDigest =
    "de5db93871e36cf73eac8497461f71ecc6880049a7ca5b53b95b7132239672ce";
constexpr std::string_view longMessageKnownDigest =
    "b03a7f82e0fdd070253eaf8ccb9bf77c0ef618b8d3db27e5d8f6613f08990927";

/// SHA-256 of the concatenated digests of patternBytes(everyLengthSeed, n) for n = 0 to
/// longestShortMessage, each digest made by `hash`.
template <typename Hash> Digest everyLengthDigest(const Sha256::Engine& engine, Hash&& hash) {
    Bytes digests;
    const Bytes message = patternBytes(everyLengthSeed, longestShortMessage);
    for (std::size_t n = 0; n <= longestShortMessage; ++n) {
        const Digest digest = hash(std::span(message.data(), n));
        digests.insert(digests.end(), digest.begin(), digest.end());
    }
    return hashWith(engine, digests);
}

/// The Monte Carlo test: from a seed of 32 bytes, 100 chains of 1,000 hashes, each hash over the
/// three digests before it (the first three of a chain are the chain's seed), each chain seeded
/// with the last digest of the one before. Its known answer, made by OpenSSL, is the last digest.
constexpr std::uint64_t monteCarloSeed = 0x307E;
constexpr std::string_view monteCarloKnownDigest =
    "782a01b8d29029a0c30cc6b5d906d20cff456410f4cda2183da6adef59197d4b";

/// The last digest of the Monte Carlo test, each digest made by `hash`.
template <typename Hash> Digest monteCarloDigest(Hash&& hash) {
    const Bytes seed = patternBytes(monteCarloSeed, 32);
    Digest last{};
    std::copy(seed.begin(), seed.end(), last.begin());
    for (int chain = 0; chain < 100; ++chain) {
        std::array<Digest, 3> previous = {last, last, last};
        for (int i = 0; i < 1000; ++i) {
            Bytes message;
            for (const Digest& digest : previous) {
                message.insert(message.end(), digest.begin(), digest.end());
            }
            previous = {previous[1], previous[2], hash(std::span<const unsigned char>(message))};
        }
        last = previous[2];
    }
    return last;
}

/// A test name for a parameterised engine test: the engine's name with "-" made "_".
inline std::string engineName(const testing::TestParamInfo<Sha256::Engine>& info) {
    std::string name = info.param.name;
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

} // namespace Korvane::Tavrosk::Sha256Test
