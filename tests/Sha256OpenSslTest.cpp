// SPDX-License-Identifier: Apache-2.0
// Each SHA-256 engine this CPU runs against OpenSSL on fresh random data, and the known answers
// of the unit tests recomputed by OpenSSL. Host only: the device build has no OpenSSL.
#include "Sha256TestSupport.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>

namespace Korvane::Tavrosk::Sha256Test {
namespace {

Digest opensslSha256(std::span<const unsigned char> data) {
    Digest digest{};
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
        size != digest.size()) {
        ADD_FAILURE() << "OpenSSL could not hash";
    }
    return digest;
}

/// A seed for this run, shown with every failure so that it can be replayed.
std::uint64_t runSeed() {
    static const std::uint64_t seed = std::random_device{}() * 0x100000001ULL + std::random_device{}();
    return seed;
}

class Sha256AgainstOpenSsl : public testing::TestWithParam<Sha256::Engine> {
protected:
    void SetUp() override {
        if (!GetParam().available()) {
            GTEST_SKIP() << "this CPU lacks the instructions of " << GetParam().name;
        }
    }
    const Sha256::Engine& engine() const { return GetParam(); }
};

TEST_P(Sha256AgainstOpenSsl, RandomDataOfEveryLengthUpToFiveBlocks) {
    SCOPED_TRACE("seed " + std::to_string(runSeed()));
    const Bytes message = patternBytes(runSeed(), longestShortMessage);
    for (std::size_t n = 0; n <= longestShortMessage; ++n) {
        const std::span<const unsigned char> data(message.data(), n);
        ASSERT_EQ(hashWith(engine(), data), opensslSha256(data)) << n << " bytes";
    }
}

TEST_P(Sha256AgainstOpenSsl, RandomPiecesAroundBlockBoundariesAndOneMebibyte) {
    SCOPED_TRACE("seed " + std::to_string(runSeed()));
    for (std::uint64_t round = 0; round < 6; ++round) {
        const std::uint64_t seed = runSeed() + round;
        const std::size_t size = 2 * mebibyte + seed % (mebibyte + 1);
        const Bytes message = patternBytes(seed, size);
        EXPECT_EQ(hashWith(engine(), message, pieceSizes(seed ^ 0xFF, size)), opensslSha256(message))
            << "round " << round << ", " << size << " bytes";
    }
}

TEST(Sha256KnownAnswers, AreOpenSslsDigests) {
    // The outer hash of everyLengthDigest is the portable engine's: it sees only digests.
    EXPECT_EQ(everyLengthDigest(Sha256::builtEngines().front(), opensslSha256),
              fromHex(everyLengthKnownDigest));
    EXPECT_EQ(opensslSha256(patternBytes(longMessageSeed, longMessageBytes)),
              fromHex(longMessageKnownDigest));
    EXPECT_EQ(monteCarloDigest(opensslSha256), fromHex(monteCarloKnownDigest));
}

INSTANTIATE_TEST_SUITE_P(Engines, Sha256AgainstOpenSsl,
                         testing::ValuesIn(Sha256::builtEngines().begin(), Sha256::builtEngines().end()),
                         engineName);

} // namespace
} // namespace Korvane::Tavrosk::Sha256Test
