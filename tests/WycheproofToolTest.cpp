// SPDX-License-Identifier: Apache-2.0
// The Wycheproof vectors through the whole tool: each row becomes a package (magic, type byte,
// the row's signature, the row's message as the signed region) checked against the row's key.
// No message in the table is a valid record list, so a signature that verifies ends in 5.
#include "support/Process.h"
#include "support/TestData.h"
#include "support/Wycheproof.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using spkg_test::acceptedNonCanonical;
using spkg_test::Bytes;
using spkg_test::WycheproofVector;

bool expectedStatus(const WycheproofVector& row, int status) {
    const bool listed = acceptedNonCanonical().count({row.sourceFile, row.tcId}) != 0;
    if (row.result == "valid" || listed) {
        return status == 5;
    }
    return status == 3 || status == 4;
}

// Each curve's rows are a test of their own (some 470 runs of the tool), so that no test runs long
// and a failure names its curve.
class WycheproofToolRows : public testing::TestWithParam<std::string> {};

TEST_P(WycheproofToolRows, EveryRowEndsInItsStatus) {
    ASSERT_TRUE(spkg_test::wycheproofTablePresent());
    const std::string& sourceFile = GetParam();
    const std::vector<WycheproofVector> rows = spkg_test::wycheproofVectorsOf(sourceFile);
    ASSERT_FALSE(rows.empty()) << "no row of " << sourceFile;

    const spkg_test::TempDir dir;
    std::map<std::string, std::string> keyFiles;      // hex DER -> file name
    std::map<std::string, std::map<int, int>> counts; // result column -> status -> rows
    std::ostringstream failures;
    int failureCount = 0;
    const Bytes header = {'V', 'O', 'R', 'K', 'S', 'F', 0x00};
    for (const WycheproofVector& row : rows) {
        auto [key, added] = keyFiles.try_emplace(row.publicKeyDer, "key" + std::to_string(keyFiles.size()));
        if (added) {
            spkg_test::writeFile(dir / key->second, spkg_test::fromHex(row.publicKeyDer));
        }
        Bytes package = header;
        package.insert(package.end(), row.signature.begin(), row.signature.end());
        package.insert(package.end(), row.message.begin(), row.message.end());
        spkg_test::writeFile(dir / "package", package);

        spkg_test::ProcessOptions options;
        options.workingDirectory = dir.path();
        const spkg_test::ProcessResult result = spkg_test::runVerify({"package", key->second}, options);
        ++counts[row.result][result.status];
        if (!expectedStatus(row, result.status) && ++failureCount <= 40) {
            failures << "  " << row.sourceFile << " tcId " << row.tcId << " (" << row.result << ", "
                     << row.flags << "): status " << result.status << " " << result.err << "\n";
        }
    }
    std::ostringstream summary;
    for (const auto& [expected, statuses] : counts) {
        for (const auto& [status, count] : statuses) {
            summary << "  " << expected << " -> " << status << ": " << count << "\n";
        }
    }
    EXPECT_EQ(failureCount, 0) << "rows with the wrong status (first 40):\n"
                               << failures.str() << "statuses by expected result:\n"
                               << summary.str();
}

INSTANTIATE_TEST_SUITE_P(Curves, WycheproofToolRows, testing::ValuesIn(spkg_test::wycheproofSourceFiles()),
                         spkg_test::wycheproofCurveOf);

} // namespace
