// The tool as a process: what a verification run writes, where, and with which exit status,
// including destinations that cannot be written.
#include "PackageBuilder.h"
#include "Process.h"
#include "TestData.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace Pack = Korvane::Tavrosk::Pack;
using Pack::Bytes;
using spkg_test::ProcessOptions;
using spkg_test::ProcessResult;
using spkg_test::readFile;
using spkg_test::runVerify;
using spkg_test::TempDir;
using spkg_test::toBytes;
using spkg_test::writeFile;

const std::string json = R"({"name":"update","version":"2.4.1"})";

Bytes payloadData() {
    Bytes data = {0x50, 0x4B, 0x03, 0x04};
    for (int i = 0; i < 300000; ++i) {
        data.push_back(static_cast<unsigned char>(i % 251));
    }
    return data;
}

class ExtractionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        key = new Pack::SigningKey(Pack::SigningKey::generate("secp384r1"));
        payload = new Bytes(payloadData());
    }
    static void TearDownTestSuite() {
        delete key;
        delete payload;
    }

    void SetUp() override {
        const std::string pem = key->publicKeyPem();
        writeFile(dir / "key.pem", toBytes(pem));
        const Bytes payloadRecord = Pack::record(Pack::PayloadRecord, *payload);
        Bytes withMetadata = payloadRecord;
        const Bytes metadataRecord = Pack::record(Pack::MetadataRecord, Pack::metadataData(json));
        withMetadata.insert(withMetadata.end(), metadataRecord.begin(), metadataRecord.end());
        writeFile(dir / "full.spkg", Pack::signedPackage(*key, withMetadata));
        writeFile(dir / "bare.spkg", Pack::signedPackage(*key, payloadRecord));
        Bytes forged = Pack::signedPackage(*key, withMetadata);
        forged.back() ^= 0x01;
        writeFile(dir / "forged.spkg", forged);
    }

    /// Runs the tool in the test's folder on one of its packages.
    ProcessResult run(const std::string& package, std::vector<std::string> options,
                      std::optional<std::filesystem::path> stdoutFile = std::nullopt) {
        std::vector<std::string> args = {package, "key.pem"};
        args.insert(args.end(), options.begin(), options.end());
        ProcessOptions processOptions;
        processOptions.workingDirectory = dir.path();
        processOptions.stdoutFile = stdoutFile;
        return runVerify(args, processOptions);
    }

    bool exists(const std::string& name) const { return std::filesystem::exists(dir / name); }
    std::string contents(const std::string& name) const { return spkg_test::toString(readFile(dir / name)); }

    static Pack::SigningKey* key;
    static Bytes* payload;
    TempDir dir;
};

Pack::SigningKey* ExtractionTest::key = nullptr;
Bytes* ExtractionTest::payload = nullptr;

TEST_F(ExtractionTest, WritesMetadataAndPayloadToFiles) {
    const ProcessResult result = run("full.spkg", {"-m", "meta.json", "-o", "payload.zip"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(contents("meta.json"), json);
    EXPECT_EQ(readFile(dir / "payload.zip"), *payload);
}

TEST_F(ExtractionTest, MetadataToStandardOutputHasNothingAdded) {
    const ProcessResult result = run("full.spkg", {"--metadata", "-"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, json);
    EXPECT_EQ(result.err, "");
}

TEST_F(ExtractionTest, NoMetadataRecordLeavesTheMetadataDestinationAlone) {
    writeFile(dir / "old.json", toBytes("old"));
    for (const std::string destination : {"-", "old.json", "new.json"}) {
        const ProcessResult result = run("bare.spkg", {"-m", destination});
        EXPECT_EQ(result.status, 0) << destination;
        EXPECT_EQ(result.out, "") << destination;
    }
    EXPECT_EQ(contents("old.json"), "old");
    EXPECT_FALSE(exists("new.json"));
}

TEST_F(ExtractionTest, DashNamesAFileExceptForMetadataAlone) {
    ProcessResult result = run("full.spkg", {"-o", "-"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(readFile(dir / "-"), *payload);

    std::filesystem::remove(dir / "-");
    result = run("full.spkg", {"-m", "./-"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(contents("-"), json);
}

TEST_F(ExtractionTest, SameDestinationForBothEndsWithThePayload) {
    const ProcessResult result = run("full.spkg", {"-m", "both", "-o", "both"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(readFile(dir / "both"), *payload);
}

TEST_F(ExtractionTest, FailedVerificationTouchesNoDestination) {
    writeFile(dir / "meta.json", toBytes("old metadata"));
    writeFile(dir / "payload.zip", toBytes("old payload"));
    const ProcessResult result = run("forged.spkg", {"-m", "meta.json", "-o", "payload.zip"});
    EXPECT_EQ(result.status, 4);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(contents("meta.json"), "old metadata");
    EXPECT_EQ(contents("payload.zip"), "old payload");

    EXPECT_EQ(run("forged.spkg", {"-m", "new.json", "-o", "new.zip"}).status, 4);
    EXPECT_FALSE(exists("new.json"));
    EXPECT_FALSE(exists("new.zip"));
}

TEST_F(ExtractionTest, WithoutDestinationsOnlyTheStatusSpeaks) {
    const ProcessResult result = run("full.spkg", {});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
}

// A destination that cannot be written ends in status 6 with one line naming it and the reason,
// and no file written by the run is left behind.
TEST_F(ExtractionTest, UnwritableDestinationsGiveSixAndLeaveNoOutput) {
    struct Case {
        std::vector<std::string> options;
        std::optional<std::filesystem::path> stdoutFile;
        std::string message;
        std::vector<std::string> absent;
    };
    const std::vector<Case> cases = {
        {{"-o", "nodir/out.zip"},
         {},
         "Could not write payload to nodir/out.zip: No such file or directory\n",
         {}},
        {{"-m", "nodir/meta.json", "-o", "payload.zip"},
         {},
         "Could not write metadata to nodir/meta.json: No such file or directory\n",
         {"payload.zip"}},
        {{"-o", "/dev/full"}, {}, "Could not write payload to /dev/full: No space left on device\n", {}},
        {{"-m", "/dev/full", "-o", "payload.zip"},
         {},
         "Could not write metadata to /dev/full: No space left on device\n",
         {"payload.zip"}},
        {{"-m", "meta.json", "-o", "/dev/full"},
         {},
         "Could not write payload to /dev/full: No space left on device\n",
         {"meta.json"}},
        {{"-m", "-", "-o", "payload.zip"},
         std::filesystem::path("/dev/full"),
         "Could not write metadata to standard output: No space left on device\n",
         {"payload.zip"}},
    };
    for (const Case& c : cases) {
        const std::string label = c.options[0] + " " + c.options[1];
        const ProcessResult result = run("full.spkg", c.options, c.stdoutFile);
        EXPECT_EQ(result.status, 6) << label;
        EXPECT_EQ(result.err, c.message) << label;
        for (const std::string& name : c.absent) {
            EXPECT_FALSE(exists(name)) << label << ": " << name << " left behind";
        }
    }
}

TEST_F(ExtractionTest, RefusesToOverwriteThePackageItself) {
    const Bytes before = readFile(dir / "full.spkg");
    for (const std::string destination : {"full.spkg", "./full.spkg"}) {
        const ProcessResult result = run("full.spkg", {"-o", destination});
        EXPECT_EQ(result.status, 6);
        EXPECT_EQ(result.err,
                  "Could not write payload to " + destination + ": it is the package being extracted\n");
    }
    const ProcessResult result = run("full.spkg", {"-m", "full.spkg"});
    EXPECT_EQ(result.status, 6);
    EXPECT_EQ(readFile(dir / "full.spkg"), before) << "the package is neither truncated nor removed";
}

TEST_F(ExtractionTest, FailedPayloadRemovesAnOverwrittenMetadataFile) {
    writeFile(dir / "meta.json", toBytes("previous"));
    const ProcessResult result = run("full.spkg", {"-m", "meta.json", "-o", "nodir/x.zip"});
    EXPECT_EQ(result.status, 6);
    EXPECT_FALSE(exists("meta.json"));
}

} // namespace

namespace {

// The package is rewritten in place after its signature was checked, while the tool is held
// writing metadata into a FIFO: the payload must not be extracted, and the run ends in 6.
TEST(ExtractionRewriteTest, PackageRewrittenDuringExtractionGivesSix) {
    TempDir dir;
    const Pack::SigningKey key = Pack::SigningKey::generate("prime256v1");
    writeFile(dir / "key.pem", toBytes(key.publicKeyPem()));
    // Larger than a pipe's buffer, so that the tool blocks in its write until the test reads.
    const std::string bigJson = "{" + std::string(4 * 1024 * 1024, ' ') + "}";
    Bytes region = Pack::record(Pack::PayloadRecord, {0x50, 0x4B, 0x03, 0x04, 'o', 'k'});
    const std::size_t payloadEndFromBack = bigJson.size() + 2 + 5 + 1; // the payload's last byte
    const Bytes metadata = Pack::record(Pack::MetadataRecord, Pack::metadataData(bigJson));
    region.insert(region.end(), metadata.begin(), metadata.end());
    const Bytes package = Pack::signedPackage(key, region);
    writeFile(dir / "pkg", package);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);

    std::size_t metadataRead = 0;
    ProcessOptions options;
    options.workingDirectory = dir.path();
    options.whileRunning = [&] {
        // Opening the reading end returns once the tool, past verification, opened the writing end.
        const int fifo = ::open((dir / "fifo").c_str(), O_RDONLY);
        ASSERT_GE(fifo, 0);
        const int file = ::open((dir / "pkg").c_str(), O_WRONLY);
        const char changed = 'X';
        EXPECT_EQ(::pwrite(file, &changed, 1, static_cast<off_t>(package.size() - payloadEndFromBack)), 1);
        ::close(file);
        char buffer[65536];
        for (ssize_t n; (n = ::read(fifo, buffer, sizeof buffer)) > 0;) {
            metadataRead += static_cast<std::size_t>(n);
        }
        ::close(fifo);
    };
    const ProcessResult result = runVerify({"pkg", "key.pem", "-m", "fifo", "-o", "payload.zip"}, options);
    EXPECT_EQ(result.status, 6);
    EXPECT_EQ(result.err, "Could not write metadata to fifo: the package changed during extraction\n");
    EXPECT_EQ(metadataRead, bigJson.size());
    EXPECT_FALSE(std::filesystem::exists(dir / "payload.zip"));
    EXPECT_TRUE(std::filesystem::exists(dir / "fifo")) << "only regular files are removed";
}

} // namespace
