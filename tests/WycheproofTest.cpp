// SPDX-License-Identifier: Apache-2.0
// Runs the Wycheproof ECDSA / SHA-256 / DER vectors through the verifier's call sequence:
// load the key file, ask for ECDSA, export the curve and point, hash the message, verify; and
// through the recovery that rules out the keys of a key file that cannot have signed.

#include "support/Wycheproof.h"
#include "crypto/Crypto.h"
#include "crypto/CryptoException.h"
#include "crypto/PublicKey.h"
#include "crypto/SHA256.h"
#include "crypto/SignerRecovery.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

using namespace Korvane::Tavrosk;
using spkg_test::acceptedNonCanonical;
using spkg_test::Bytes;
using spkg_test::fromHex;
using Vector = spkg_test::WycheproofVector;

namespace {

enum class Outcome { Verified, NotVerified, Threw, KeyRefused };

const char* outcomeName(Outcome outcome) {
    switch (outcome) {
    case Outcome::Verified:
        return "verified";
    case Outcome::NotVerified:
        return "returned false";
    case Outcome::Threw:
        return "threw";
    case Outcome::KeyRefused:
        return "key refused";
    }
    return "?";
}

struct RowResult {
    Outcome outcome;
    std::string detail;       // exception message and code
    std::vector<bool> kept{}; // SignerRecovery's verdict on the row's key file of several keys
};

/// A copy of the key's curve and point, or with `generator` of its curve's generator: the key of
/// the private value 1.
GroupAndPoint copyOf(const GroupAndPoint& key, bool generator = false) {
    GroupAndPoint copy;
    EXPECT_EQ(mbedtls_ecp_group_load(&copy.first, key.first.id), 0);
    EXPECT_EQ(mbedtls_ecp_copy(&copy.second, generator ? &copy.first.G : &key.second), 0);
    return copy;
}

/// The verifier's sequence for one row, with the key read from `keyFile`; then the keys that
/// SignerRecovery keeps of a key file of the generator of the row's curve, the row's key and
/// `otherCurve`'s key, for the row's signature.
RowResult run(const Vector& vector, const std::filesystem::path& keyFile, const GroupAndPoint& otherCurve) {
    try {
        const PublicKey key(keyFile);
        if (!key.canDo(MBEDTLS_PK_ECDSA)) {
            return {Outcome::KeyRefused, "cannot do ECDSA"};
        }
        const GroupAndPoint pair = key.valuesECP();
        SHA256 hash;
        hash.update(vector.message.data(), static_cast<std::uint32_t>(vector.message.size()));
        const Digest digest = hash.result();
        std::vector<GroupAndPoint> keys;
        keys.push_back(copyOf(pair, true));
        keys.push_back(copyOf(pair));
        keys.push_back(copyOf(otherCurve));
        const std::vector<bool> kept = SignerRecovery::mayHaveSigned(digest, keys, vector.signature);
        try {
            const bool match = Crypto::verify_signature(digest, pair, vector.signature.data(),
                                                        static_cast<std::uint32_t>(vector.signature.size()));
            return {match ? Outcome::Verified : Outcome::NotVerified, {}, kept};
        } catch (const CryptoException& e) {
            return {Outcome::Threw, std::string(e.what()) + " " + std::to_string(e.code()), kept};
        }
    } catch (const CryptoException& e) {
        return {Outcome::KeyRefused, std::string(e.what()) + " " + std::to_string(e.code())};
    }
}

bool acceptable(const Vector& vector, Outcome outcome) {
    const bool listed = acceptedNonCanonical().count({vector.sourceFile, vector.tcId}) != 0;
    if (vector.result == "valid" || listed) {
        return outcome == Outcome::Verified;
    }
    if (vector.result == "invalid") {
        return outcome == Outcome::NotVerified || outcome == Outcome::Threw;
    }
    return outcome != Outcome::KeyRefused; // "acceptable": either verdict
}

TEST(WycheproofTest, TheTableHoldsEveryRowOfEachSourceFile) {
    const std::filesystem::path table = spkg_test::wycheproofTable();
    ASSERT_TRUE(spkg_test::wycheproofTablePresent());
    const std::vector<Vector> vectors = spkg_test::readWycheproofVectors(table);
    EXPECT_EQ(vectors.size(), 3752u) << "rows read from " << table;
    std::set<std::string> files;
    for (const Vector& vector : vectors) {
        files.insert(vector.sourceFile);
    }
    const std::vector<std::string>& tested = spkg_test::wycheproofSourceFiles();
    EXPECT_EQ(files, std::set<std::string>(tested.begin(), tested.end())) << "the source files tested";
}

// Each curve's rows are a test of their own, so that no test runs long and a failure names its curve.
class WycheproofRows : public testing::TestWithParam<std::string> {};

TEST_P(WycheproofRows, EcdsaSha256DerVectors) {
    ASSERT_TRUE(spkg_test::wycheproofTablePresent());
    const std::string& sourceFile = GetParam();
    const std::vector<Vector> vectors = spkg_test::wycheproofVectorsOf(sourceFile);
    ASSERT_FALSE(vectors.empty()) << "no row of " << sourceFile;
    std::set<std::pair<std::string, int>> listed;
    for (const auto& row : acceptedNonCanonical()) {
        if (row.first == sourceFile) {
            listed.insert(row);
        }
    }

    const spkg_test::TempDir dir;
    std::map<std::string, std::filesystem::path> keyFiles;    // hex DER -> file
    std::map<std::string, std::map<std::string, int>> counts; // result column -> outcome -> rows
    std::set<std::pair<std::string, int>> listedSeen;
    std::ostringstream failures;
    int failureCount = 0;
    int recoveryFailures = 0;
    std::ostringstream recoveryReport;
    const GroupAndPoint secp256r1 = PublicKey(spkg_test::testKeysDir() / "ec-secp256r1.pub.der").valuesECP();

    for (const Vector& vector : vectors) {
        auto [entry, added] = keyFiles.try_emplace(vector.publicKeyDer);
        if (added) {
            entry->second = dir / ("key" + std::to_string(keyFiles.size()) + ".der");
            spkg_test::writeFile(entry->second, fromHex(vector.publicKeyDer));
        }
        const RowResult result = run(vector, entry->second, secp256r1);
        ++counts[vector.result][outcomeName(result.outcome)];
        // The recovery never rules out the key that verifies; for a valid signature it rules out
        // the generator where it takes square roots (all curves but secp224r1 and secp224k1), and
        // the key of secp256r1 where r and s are below its order (those of secp384r1 and secp256k1,
        // whose orders are larger, may not be).
        if (result.outcome != Outcome::KeyRefused) {
            const bool roots = vector.curve != "secp224r1" && vector.curve != "secp224k1";
            const bool valid = vector.result == "valid";
            if (result.kept.size() != 3 || (result.outcome == Outcome::Verified && !result.kept[1]) ||
                (valid && result.kept[0] == roots) ||
                (valid && vector.curve != "secp384r1" && vector.curve != "secp256k1" && result.kept[2])) {
                ++recoveryFailures;
                recoveryReport << "  " << vector.sourceFile << " tcId " << vector.tcId << "\n";
            }
        }
        if (acceptedNonCanonical().count({vector.sourceFile, vector.tcId}) != 0) {
            listedSeen.emplace(vector.sourceFile, vector.tcId);
            EXPECT_EQ(vector.result, "invalid") << vector.sourceFile << " tcId " << vector.tcId;
        }
        if (!acceptable(vector, result.outcome)) {
            if (++failureCount <= 40) {
                failures << "  " << vector.sourceFile << " tcId " << vector.tcId << " (" << vector.result
                         << ", " << vector.flags << "): " << outcomeName(result.outcome) << " "
                         << result.detail << "\n";
            }
        }
    }

    std::ostringstream summary;
    for (const auto& [expected, outcomes] : counts) {
        for (const auto& [outcome, rows] : outcomes) {
            summary << "  " << expected << " -> " << outcome << ": " << rows << "\n";
        }
    }
    EXPECT_EQ(listedSeen, listed) << "listed non-canonical rows missing from the table";
    EXPECT_EQ(recoveryFailures, 0) << "rows where the recovery kept the wrong keys:\n"
                                   << recoveryReport.str();
    EXPECT_EQ(failureCount, 0) << "rows with the wrong outcome (first 40):\n"
                               << failures.str() << "outcomes by expected result:\n"
                               << summary.str();
}

INSTANTIATE_TEST_SUITE_P(Curves, WycheproofRows, testing::ValuesIn(spkg_test::wycheproofSourceFiles()),
                         spkg_test::wycheproofCurveOf);

} // namespace
