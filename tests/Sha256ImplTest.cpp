// Each SHA-256 engine built for this target, tested directly whatever the CPU would choose: engines
// this CPU cannot run are skipped. Known answers were made by OpenSSL; sha256_openssl_tests (host
// only) computes them again with OpenSSL.
#include "Sha256TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

namespace Korvane::Tavrosk::Sha256Test {
namespace {

Bytes repeated(const std::string& text, std::size_t times) {
    Bytes bytes;
    for (std::size_t i = 0; i < times; ++i) {
        bytes.insert(bytes.end(), text.begin(), text.end());
    }
    return bytes;
}

class Sha256EngineTest : public testing::TestWithParam<Sha256::Engine> {
protected:
    void SetUp() override {
        if (!GetParam().available()) {
            GTEST_SKIP() << "this CPU lacks the instructions of " << GetParam().name;
        }
    }
    const Sha256::Engine& engine() const { return GetParam(); }
};

struct KnownAnswer {
    const char* what;
    Bytes message;
    const char* digest;
};

TEST_P(Sha256EngineTest, NistExamples) {
    const KnownAnswer cases[] = {
        {"empty", {}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", repeated("abc", 1), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"448 bits", repeated("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1),
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"896 bits",
         repeated(
             "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopq"
             "rsmnopqrstnopqrstu",
             1),
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {"a million a", repeated("a", 1000000),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const KnownAnswer& known : cases) {
        EXPECT_EQ(hashWith(engine(), known.message), fromHex(known.digest)) << known.what;
    }
}

TEST_P(Sha256EngineTest, EveryLengthUpToFiveBlocksMatchesOpenSsl) {
    const Digest digest = everyLengthDigest(
        engine(), [this](std::span<const unsigned char> data) { return hashWith(engine(), data); });
    EXPECT_EQ(digest, fromHex(everyLengthKnownDigest));
}

TEST_P(Sha256EngineTest, PiecesAroundBlockBoundariesAndOneMebibyteMatchOpenSsl) {
    const Bytes message = patternBytes(longMessageSeed, longMessageBytes);
    const Digest expected = fromHex(longMessageKnownDigest);
    for (std::uint64_t seed = 1; seed <= 4; ++seed) {
        EXPECT_EQ(hashWith(engine(), message, pieceSizes(seed, message.size())), expected) << "seed " << seed;
    }
}

TEST_P(Sha256EngineTest, BlockFunctionAgreesWithPortableOnArbitraryStates) {
    const Bytes blocks = patternBytes(7, 9 * blockBytes);
    const Bytes stateBytes = patternBytes(8, 32);
    std::uint32_t expected[8];
    std::memcpy(expected, stateBytes.data(), sizeof(expected));
    std::uint32_t actual[8];
    std::memcpy(actual, expected, sizeof(actual));
    Sha256::builtEngines().front().compress(expected, blocks.data(), 9);
    engine().compress(actual, blocks.data(), 9);
    EXPECT_TRUE(std::equal(std::begin(actual), std::end(actual), std::begin(expected)));
}

TEST(Sha256Module, DefaultStartHashesOnAnEngineThisCpuRuns) {
    EXPECT_TRUE(Sha256::fastestEngine().available());
    Digest digest{};
    ASSERT_EQ(mbedtls_sha256(reinterpret_cast<const unsigned char*>("abc"), 3, digest.data(), 0), 0);
    EXPECT_EQ(digest, fromHex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

// The device test run names, for each emulated CPU, the engine it must choose (for instance NEON on a
// Cortex-A7, the integer-unit assembly on a Cortex-R5F, which has no NEON).
TEST(Sha256Module, ChoosesTheEngineExpectedForThisCpu) {
    const char* expected = std::getenv("SPKG_EXPECTED_SHA256_ENGINE");
    if (expected == nullptr) {
        GTEST_SKIP() << "SPKG_EXPECTED_SHA256_ENGINE names no engine";
    }
    EXPECT_STREQ(Sha256::fastestEngine().name, expected);
}

TEST(Sha256Module, RefusesSha224AndUseBeforeStart) {
    mbedtls_sha256_context context;
    mbedtls_sha256_init(&context);
    EXPECT_EQ(mbedtls_sha256_starts(&context, 1), MBEDTLS_ERR_SHA256_BAD_INPUT_DATA);
    const unsigned char byte = 0;
    Digest digest{};
    EXPECT_EQ(mbedtls_sha256_update(&context, &byte, 1), MBEDTLS_ERR_SHA256_BAD_INPUT_DATA);
    EXPECT_EQ(mbedtls_sha256_finish(&context, digest.data()), MBEDTLS_ERR_SHA256_BAD_INPUT_DATA);
    mbedtls_sha256_free(&context);
}

INSTANTIATE_TEST_SUITE_P(Engines, Sha256EngineTest,
                         testing::ValuesIn(Sha256::builtEngines().begin(), Sha256::builtEngines().end()),
                         engineName);

} // namespace
} // namespace Korvane::Tavrosk::Sha256Test
