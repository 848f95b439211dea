// The package verifier against the fixtures the host build wrote (MakeVerifierFixtures.cpp): one
// test per line of the table, on every target. Each case verifies its package with a fresh
// VerifyFile and checks the result, standard error and whether metadata was found; a genuine
// package must then give exactly the expected metadata and payload, each copy as often as asked,
// and a package changed after verification, or one that did not verify, must give nothing.
#include "FixtureTable.h"
#include "TestData.h"
#include "VerifyFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <sstream>
#include <unistd.h>

namespace {

using Korvane::Tavrosk::VerifyFile;
using spkg_test::VerifierCase;

const std::filesystem::path fixtureDir = SPKG_VERIFIER_FIXTURES_DIR;

std::string describe(const std::string& bytes) {
    std::ostringstream text;
    text << bytes.size() << " bytes";
    if (bytes.size() <= 80) {
        text << ": \"" << bytes << "\"";
    }
    return text.str();
}

std::string fixtureText(const std::string& name) {
    return spkg_test::toString(spkg_test::readFile(fixtureDir / name));
}

/// Rewrites the file's bytes in place (same inode, as a writer holding it open would).
void rewriteInPlace(const std::filesystem::path& path, const spkg_test::Bytes& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << "cannot open " << path;
    const bool written = ::pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()) &&
                         ::ftruncate(fd, static_cast<off_t>(bytes.size())) == 0;
    EXPECT_EQ(::close(fd), 0);
    ASSERT_TRUE(written) << "cannot rewrite " << path;
}

class FixtureCase : public testing::Test {
public:
    explicit FixtureCase(VerifierCase fixture) : fixture(std::move(fixture)) {}

    void TestBody() override {
        const std::filesystem::path package = packagePath();
        testing::internal::CaptureStderr();
        const int result = verifier.verify(package, fixtureDir / fixture.key);
        const std::string message = testing::internal::GetCapturedStderr();
        EXPECT_NE(std::find(fixture.statuses.begin(), fixture.statuses.end(), result), fixture.statuses.end())
            << "verify() returned " << result;
        if (fixture.message) {
            EXPECT_EQ(message, *fixture.message);
        }
        if (fixture.hasMetadata) {
            EXPECT_EQ(verifier.hasMetadata(), *fixture.hasMetadata);
        }
        if (fixture.changedTo) {
            rewriteInPlace(package, spkg_test::readFile(fixtureDir / *fixture.changedTo));
            expectNothingHandedOut();
        } else if (result == VerifyFile::Genuine) {
            expectContents();
        } else {
            expectNothingHandedOut();
        }
    }

private:
    /// The fixture itself, or a copy in a folder of the test's own when the case changes it.
    std::filesystem::path packagePath() {
        const std::filesystem::path original = fixtureDir / fixture.package;
        if (!fixture.growTo && !fixture.changedTo) {
            return original;
        }
        const std::filesystem::path copy = scratch / "package";
        std::filesystem::copy_file(original, copy);
        if (fixture.growTo) {
            std::filesystem::resize_file(copy, *fixture.growTo);
        }
        return copy;
    }

    void expectContents() {
        ASSERT_TRUE(fixture.metadata && fixture.payload) << "a genuine case names its expected bytes";
        const std::string json = fixtureText(*fixture.metadata);
        const std::string payload = fixtureText(*fixture.payload);
        expectCopy(&VerifyFile::outputMetadata, json, "metadata");
        expectCopy(&VerifyFile::outputPayload, payload, "payload");
        expectCopy(&VerifyFile::outputMetadata, json, "metadata, a second time");

        std::ostringstream failing;
        failing.setstate(std::ios::badbit);
        EXPECT_FALSE(verifier.outputPayload(failing)) << "a destination that fails is reported";
    }

    void expectCopy(bool (VerifyFile::*copyOut)(std::ostream&), const std::string& expected,
                    const char* what) {
        std::ostringstream out;
        EXPECT_TRUE((verifier.*copyOut)(out)) << what;
        EXPECT_TRUE(out.str() == expected)
            << what << ": wrote " << describe(out.str()) << ", expected " << describe(expected);
    }

    /// No extraction is proven, and no copy succeeds (sinks may see bytes before the digest fails).
    void expectNothingHandedOut() {
        const VerifyFile::Sink accept = [](const unsigned char*, std::size_t) { return true; };
        EXPECT_NE(verifier.extract(accept, accept), VerifyFile::Extraction::Proven);
        std::ostringstream out;
        EXPECT_FALSE(verifier.outputPayload(out));
    }

    VerifierCase fixture;
    spkg_test::TempDir scratch;
    VerifyFile verifier;
};

/// A test name of letters, digits and underscores.
std::string testName(const std::string& caseName) {
    std::string name;
    for (char c : caseName) {
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    return name;
}

TEST(VerifierFixtures, TableHoldsTheCases) {
    EXPECT_GE(spkg_test::readFixtureTable(fixtureDir / spkg_test::fixtureTableName).size(), 100u)
        << "the table at " << fixtureDir << " holds too few cases";
}

/// One test per case; a missing or malformed table fails TableHoldsTheCases.
void registerCases() {
    std::vector<VerifierCase> cases;
    try {
        cases = spkg_test::readFixtureTable(fixtureDir / spkg_test::fixtureTableName);
    } catch (const std::exception&) {
        return;
    }
    for (VerifierCase& fixture : cases) {
        const std::string name = testName(fixture.name);
        testing::RegisterTest(
            "VerifierFixture", name.c_str(), nullptr, nullptr, __FILE__, __LINE__,
            [fixture = std::move(fixture)]() -> testing::Test* { return new FixtureCase(fixture); });
    }
}

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    registerCases();
    return RUN_ALL_TESTS();
}
