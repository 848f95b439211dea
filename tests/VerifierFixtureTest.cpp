// SPDX-License-Identifier: Apache-2.0
// The package verifier against the fixtures the host build wrote (MakeVerifierFixtures.cpp): one
// test per line of the table, on every target. Each case verifies its package with a fresh
// VerifyFile, once from the file and once through a pipe, and checks the result, standard error,
// whether metadata was found and, for a genuine package, the metadata and payload handed out in
// that one pass; the pipe must give exactly what the file gives.
#include "support/FixtureTable.h"
#include "support/TestData.h"
#include "verify/VerifyFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

using Korvane::Tavrosk::ExitStatus;
using Korvane::Tavrosk::FileIdentity;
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

/// Keeps what it is handed since its last restart, as a destination's staging does.
class MemorySink : public VerifyFile::Sink {
public:
    void prepare(const FileIdentity&) override { prepared = true; }
    void restart() override { bytes.clear(); }
    void write(std::span<const unsigned char> more) override { bytes.append(more.begin(), more.end()); }

    bool prepared = false;
    std::string bytes;
};

/// What one verification gave.
struct Outcome {
    int result = -1;
    std::string message;
    bool hasMetadata = false;
    MemorySink metadata;
    MemorySink payload;
};

Outcome verifyFrom(const std::filesystem::path& package, const std::filesystem::path& key) {
    Outcome outcome;
    VerifyFile verifier;
    testing::internal::CaptureStderr();
    outcome.result = verifier.verify(package, key, &outcome.metadata, &outcome.payload);
    outcome.message = testing::internal::GetCapturedStderr();
    outcome.hasMetadata = verifier.hasMetadata();
    return outcome;
}

/// Verifies the package through a pipe that a thread fills from the file, as a download would.
Outcome verifyThroughPipe(const std::filesystem::path& package, const std::filesystem::path& key) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no pipe";
        return {};
    }
    std::thread writer([&package, in = ends[1]] {
        const int file = ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
        std::vector<char> piece(1 << 20);
        for (ssize_t count; file >= 0 && (count = ::read(file, piece.data(), piece.size())) > 0;) {
            if (::write(in, piece.data(), static_cast<std::size_t>(count)) != count) {
                break; // the verifier stopped reading
            }
        }
        ::close(file);
        ::close(in);
    });
    Outcome outcome = verifyFrom("/dev/fd/" + std::to_string(ends[0]), key);
    ::close(ends[0]); // a writer still blocked in write() now fails with EPIPE
    writer.join();
    return outcome;
}

class FixtureCase : public testing::Test {
public:
    explicit FixtureCase(VerifierCase fixture) : fixture(std::move(fixture)) {}

    void TestBody() override {
        const std::filesystem::path package = packagePath();
        const std::filesystem::path key = fixtureDir / fixture.key;
        const Outcome fromFile = verifyFrom(package, key);
        EXPECT_NE(std::find(fixture.statuses.begin(), fixture.statuses.end(), fromFile.result),
                  fixture.statuses.end())
            << "verify() returned " << fromFile.result;
        if (fixture.message) {
            EXPECT_EQ(fromFile.message, *fixture.message);
        }
        if (fixture.hasMetadata) {
            EXPECT_EQ(fromFile.hasMetadata, *fixture.hasMetadata);
        }
        if (fromFile.result == ExitStatus::Genuine) {
            expectContents(fromFile);
        }

        const Outcome throughPipe = verifyThroughPipe(package, key);
        EXPECT_EQ(throughPipe.result, fromFile.result) << "through a pipe";
        EXPECT_EQ(throughPipe.message, fromFile.message) << "through a pipe";
        EXPECT_EQ(throughPipe.hasMetadata, fromFile.hasMetadata) << "through a pipe";
        if (fromFile.result == ExitStatus::Genuine) {
            expectContents(throughPipe);
        }
    }

private:
    /// The fixture itself, or a copy extended with zeros in a folder of the test's own.
    std::filesystem::path packagePath() {
        std::filesystem::path original = fixtureDir / fixture.package;
        if (!fixture.growTo) {
            return original;
        }
        std::filesystem::path copy = scratch / "package";
        std::filesystem::copy_file(original, copy);
        std::filesystem::resize_file(copy, *fixture.growTo);
        return copy;
    }

    void expectContents(const Outcome& outcome) {
        ASSERT_TRUE(fixture.metadata && fixture.payload) << "a genuine case names its expected bytes";
        EXPECT_TRUE(outcome.metadata.prepared && outcome.payload.prepared);
        const std::string json = fixtureText(*fixture.metadata);
        const std::string payload = fixtureText(*fixture.payload);
        if (outcome.hasMetadata) {
            EXPECT_TRUE(outcome.metadata.bytes == json)
                << "metadata: handed out " << describe(outcome.metadata.bytes) << ", expected "
                << describe(json);
        }
        EXPECT_TRUE(outcome.payload.bytes == payload)
            << "payload: handed out " << describe(outcome.payload.bytes) << ", expected "
            << describe(payload);
    }

    VerifierCase fixture;
    spkg_test::TempDir scratch;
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
    std::signal(SIGPIPE, SIG_IGN); // a pipe's writer learns from EPIPE that the verifier stopped
    testing::InitGoogleTest(&argc, argv);
    registerCases();
    return RUN_ALL_TESTS();
}
