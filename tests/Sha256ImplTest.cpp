// SPDX-License-Identifier: Apache-2.0
// Each SHA-256 engine built for this target, tested directly whatever the CPU would choose: engines
// this CPU cannot run are skipped. Known answers were made by OpenSSL; sha256_openssl_tests (host
// only) computes them again with OpenSSL.
#include "Sha256TestSupport.h"
#include "support/Sha256KnownAnswers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

namespace Korvane::Tavrosk::Sha256Test {
namespace {

// Runs the same SHA-256 checks on each engine in the built list, which arrives as the test
// parameter. SetUp skips the body when the CPU lacks the instructions, so the tests may call
// engine() without checking again. Most of them hash through hashWith and compare with a stored
// digest, while the block function test compares with the first built engine. The Sha256Module
// tests take no parameter and go through the mbedtls calls or fastestEngine().
class Sha256EngineTest : public testing::TestWithParam<Sha256::Engine> {
protected:
    void SetUp() override {
        if (!GetParam().available()) {
            GTEST_SKIP() << "this CPU lacks the instructions of " << GetParam().name;
        }
    }
    const Sha256::Engine& engine() const { return GetParam(); }
};

TEST_P(Sha256EngineTest, NistExamples) {
    for (const spkg_test::Sha256KnownAnswer& known : spkg_test::sha256KnownAnswers()) {
        const Bytes message(known.message.begin(), known.message.end());
        EXPECT_EQ(hashWith(engine(), message), fromHex(known.digest)) << known.what;
    }
}

TEST_P(Sha256EngineTest, EveryLengthUpToFiveBlocksMatchesOpenSsl) {
    // The whole run of lengths ends in one digest, so a mismatch shows that some length failed but
    // not which one.
    const Digest digest = everyLengthDigest(
        engine(), [this](std::span<const unsigned char> data) { return hashWith(engine(), data); });
    EXPECT_EQ(digest, fromHex(everyLengthKnownDigest));
}

TEST_P(Sha256EngineTest, PiecesAroundBlockBoundariesAndOneMebibyteMatchOpenSsl) {
    // The stored digest belongs to this exact seed and length; changing either constant needs a
    // new digest.
    const Bytes message = patternBytes(longMessageSeed, longMessageBytes);
    const Digest expected = fromHex(longMessageKnownDigest);
    for (std::uint64_t seed = 1; seed <= 4; ++seed) {
        // The seed changes only how the message is cut into pieces, so all four runs must reach
        // the same digest.
        EXPECT_EQ(hashWith(engine(), message, pieceSizes(seed, message.size())), expected) << "seed " << seed;
    }
}

TEST_P(Sha256EngineTest, MonteCarloChainsMatchOpenSsl) {
    const Digest digest =
        monteCarloDigest([this](std::span<const unsigned char> data) { return hashWith(engine(), data); });
    EXPECT_EQ(digest, fromHex(monteCarloKnownDigest));
}

TEST_P(Sha256EngineTest, BlockFunctionAgreesWithPortableOnArbitraryStates) {
    const Bytes blocks = patternBytes(7, 9 * blockBytes);
    const Bytes stateBytes = patternBytes(8, 32);
    std::uint32_t expected[8];
    std::memcpy(expected, stateBytes.data(), sizeof(expected));
    // compress updates the state in place, so each engine gets its own copy of the same eight
    // words (32 bytes).
    std::uint32_t actual[8];
    std::memcpy(actual, expected, sizeof(actual));
    // The first built engine is the reference and runs with no available() check, so the head of
    // the list must be one that every CPU can run.
    Sha256::builtEngines().front().compress(expected, blocks.data(), 9);
    engine().compress(actual, blocks.data(), 9);
    EXPECT_TRUE(std::equal(std::begin(actual), std::end(actual), std::begin(expected)));
}

TEST(Sha256Module, DefaultStartHashesOnAnEngineThisCpuRuns) {
    EXPECT_TRUE(Sha256::fastestEngine().available());
    Digest digest{};
    // Length 3 leaves out the terminating zero, and the last argument 0 selects SHA-256 rather
    // than SHA-224.
    ASSERT_EQ(mbedtls_sha256(reinterpret_cast<const unsigned char*>("abc"), 3, digest.data(), 0), 0);
    // Index 1 must stay the "abc" entry of the known answers.
    EXPECT_EQ(digest, fromHex(spkg_test::sha256KnownAnswers()[1].digest)) << "abc";
}

// The device test run names, for each emulated CPU, the engine it must choose (for instance NEON on a
// Cortex-A7, the integer-unit assembly on a Cortex-R5F, which has no NEON).
TEST(Sha256Module, ChoosesTheEngineExpectedForThisCpu) {
    const char* expected = std::getenv("SPKG_EXPECTED_SHA256_ENGINE");
    if (expected == nullptr) {
        GTEST_SKIP() << "SPKG_EXPECTED_SHA256_ENGINE names no engine";
    }
    // Compares the text, not the pointers; a variable that is set but empty is compared too, not
    // skipped.
    EXPECT_STREQ(Sha256::fastestEngine().name, expected);
}

TEST(Sha256Module, RefusesSha224AndUseBeforeStart) {
    mbedtls_sha256_context context;
    mbedtls_sha256_init(&context);
    // The refused start must leave the context unstarted, which the update and finish below rely
    // on to be refused.
    EXPECT_EQ(mbedtls_sha256_starts(&context, 1), MBEDTLS_ERR_SHA256_BAD_INPUT_DATA);
    const unsigned char byte = 0;
    Digest digest{};
    EXPECT_EQ(mbedtls_sha256_update(&context, &byte, 1), MBEDTLS_ERR_SHA256_BAD_INPUT_DATA);
    EXPECT_EQ(mbedtls_sha256_finish(&context, digest.data()), MBEDTLS_ERR_SHA256_BAD_INPUT_DATA);
    mbedtls_sha256_free(&context);
}

// Engines are not filtered by CPU here, so one that cannot run shows up as skipped.
INSTANTIATE_TEST_SUITE_P(Engines, Sha256EngineTest,
                         testing::ValuesIn(Sha256::builtEngines().begin(), Sha256::builtEngines().end()),
                         engineName);

} // namespace
} // namespace Korvane::Tavrosk::Sha256Test
