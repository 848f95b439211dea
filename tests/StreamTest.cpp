// SPDX-License-Identifier: Apache-2.0
// The tool reading its package from a pipe, as an updater piping a download into it would: the
// same verdicts and bytes as from a file, whatever the writer does, and nothing written unless the
// package is genuine.
#include "support/PackageForge.h"
#include "support/Process.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

namespace {

namespace Pack = Korvane::Tavrosk::Pack;
using Pack::Bytes;
using spkg_test::namesIn;
using spkg_test::ProcessOptions;
using spkg_test::ProcessResult;
using spkg_test::readFile;
using spkg_test::TempDir;
using spkg_test::toBytes;
using spkg_test::writeFile;

const std::string json = R"({"release":"9"})";

class StreamTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { key = new Pack::SigningKey(Pack::generateKey("prime256v1")); }
    static void TearDownTestSuite() { delete key; }

    void SetUp() override {
        writeFile(dir / "key.pem", toBytes(key->publicKeyPem()));
        payload = {0x50, 0x4B, 0x03, 0x04};
        for (int i = 0; i < 200000; ++i) {
            payload.push_back(static_cast<unsigned char>(i % 253));
        }
        Bytes region = Pack::record(Pack::PayloadRecord, payload);
        const Bytes metadata = Pack::record(Pack::MetadataRecord, Pack::metadataData(json));
        region.insert(region.end(), metadata.begin(), metadata.end());
        package = Pack::signedPackage(*key, region);
        writeFile(dir / "pkg", package);
        Bytes forged = package;
        forged[forged.size() / 2] ^= 0x01;
        writeFile(dir / "forged", forged);
    }

    /// Runs `writer | spkg-verify ARGS` in the test's folder with sh: the tool reads /dev/stdin.
    ProcessResult piped(const std::string& writer, const std::vector<std::string>& args) {
        std::vector<std::string> command = {"/bin/sh", "-c", writer + " | \"$@\"", "sh"};
        const std::vector<std::string> tool = spkg_test::verifyCommand();
        command.insert(command.end(), tool.begin(), tool.end());
        command.insert(command.end(), args.begin(), args.end());
        ProcessOptions inFolder;
        inFolder.workingDirectory = dir.path();
        return spkg_test::runProcess(command, inFolder);
    }

    std::string contents(const std::string& name) const { return spkg_test::toString(readFile(dir / name)); }

    static Pack::SigningKey* key;
    TempDir dir;
    Bytes payload;
    Bytes package;
};

Pack::SigningKey* StreamTest::key = nullptr;

TEST_F(StreamTest, APipedPackageIsVerifiedAndExtractedInOnePass) {
    // A writer that sends one byte at a time, and one that sends the whole file at once.
    for (const std::string writer : {"dd if=pkg bs=1 status=none", "cat pkg"}) {
        const ProcessResult result =
            piped(writer, {"-m", "meta.json", "-o", "payload.zip", "/dev/stdin", "key.pem"});
        EXPECT_EQ(result.status, 0) << writer << ": " << result.err;
        EXPECT_EQ(contents("meta.json"), json) << writer;
        EXPECT_EQ(readFile(dir / "payload.zip"), payload) << writer;
        std::filesystem::remove(dir / "meta.json");
        std::filesystem::remove(dir / "payload.zip");
    }
    const ProcessResult toStdout = piped("cat pkg", {"-m", "-", "/dev/stdin", "key.pem"});
    EXPECT_EQ(toStdout.status, 0);
    EXPECT_EQ(toStdout.out, json);
}

// A forged package, or one whose writer is killed half-way, leaves the folder exactly as it was:
// the same names, the old destination untouched, no staging file.
TEST_F(StreamTest, NothingIsWrittenForAForgedOrCutPackage) {
    writeFile(dir / "payload.zip", toBytes("old payload"));
    const std::set<std::string> before = namesIn(dir.path());
    const std::string half = std::to_string(package.size() / 2);
    const struct {
        std::string writer;
        int status;
    } cases[] = {
        {"cat forged", 4},
        // The writer is killed by a signal (its shell's report of it goes to /dev/null).
        {"sh -c 'sh -c \"head -c " + half + " pkg; kill -KILL \\$\\$\"; true' 2>/dev/null", 4},
        {"head -c 3 pkg", 3},
    };
    for (const auto& c : cases) {
        const ProcessResult result =
            piped(c.writer, {"-m", "meta.json", "-o", "payload.zip", "/dev/stdin", "key.pem"});
        EXPECT_EQ(result.status, c.status) << c.writer;
        EXPECT_EQ(result.err, "") << c.writer;
        EXPECT_EQ(contents("payload.zip"), "old payload") << c.writer;
        EXPECT_EQ(namesIn(dir.path()), before) << c.writer;
    }
}

// A disk too small for the payload: staging fails, yet a forged package is still 4 (the whole
// package is hashed whatever staging does) and takes no space; a genuine one is 6.
TEST_F(StreamTest, AFullDiskDuringStagingDoesNotChangeTheVerdict) {
    const std::filesystem::path small = dir / "small";
    std::filesystem::create_directory(small);
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0) {
        GTEST_SKIP() << "a small file system needs the right to mount one (CI runs as root)";
    }
    const std::vector<std::string> forged = {"-o", "small/payload.zip", "/dev/stdin", "key.pem"};
    const ProcessResult refused = piped("cat forged", forged);
    EXPECT_EQ(refused.status, 4);
    EXPECT_EQ(refused.err, "");
    EXPECT_TRUE(namesIn(small).empty());
    const ProcessResult full = piped("cat pkg", forged);
    EXPECT_EQ(full.status, 6);
    EXPECT_EQ(full.err, "Could not write payload to small/payload.zip: No space left on device\n");
    EXPECT_TRUE(namesIn(small).empty());
    EXPECT_EQ(::umount(small.c_str()), 0);
}

// A signature block of any size its header allows, 16 MiB included, and odd ones: the same status
// and message from a file and through a pipe as the whole block has always had, though the tool
// holds only what deciding the signature needs.
TEST_F(StreamTest, LargeAndOddSignatureBlocksKeepTheirVerdicts) {
    using Pack::LengthForm;
    const Bytes region = Pack::record(Pack::PayloadRecord, {0x50, 0x4B, 0x03, 0x04, 'z'});
    const Bytes matching = key->signDigest(Pack::sha256(region));
    const Bytes other = key->signDigest(Pack::sha256(toBytes("another region")));
    /// The signature in the largest block the format allows: its header announces 16 MiB - 1 bytes
    /// of content, zeros behind s.
    const auto largest = [](const Bytes& signature) {
        std::size_t at = 0;
        const std::size_t content = *Korvane::Tavrosk::Format::readTagAndLength(signature, at, 0x30);
        return Pack::reencodeSignature(signature, LengthForm::Long83, 0xFFFFFF - content);
    };
    const auto cut = [](Bytes package, std::size_t size) {
        package.resize(size);
        return package;
    };
    const std::string refused = "Cryptographic error: Error verifying signature\n";
    const struct {
        const char* name;
        Bytes package;
        int status;
        std::string err;
    } cases[] = {
        {"16 MiB block, matching r and s", Pack::assemble(largest(matching), region), 3, refused},
        {"16 MiB block, r and s of another region", Pack::assemble(largest(other), region), 4, ""},
        {"263 bytes, ending inside a 16 MiB block", cut(Pack::assemble(largest(matching), region), 263), 4,
         ""},
        {"ending inside r of a 16 MiB block", cut(Pack::assemble(largest(matching), region), 20), 3, refused},
        {"one byte behind matching r and s",
         Pack::assemble(Pack::reencodeSignature(matching, LengthForm::Shortest, 1), region), 3, refused},
        {"one byte behind r and s of another region",
         Pack::assemble(Pack::reencodeSignature(other, LengthForm::Shortest, 1), region), 4, ""},
        {"r on 40,000 bytes", Pack::assemble(Pack::padSignatureIntegers(matching, 40000, 0), region), 0, ""},
        {"r and s on 40,000 bytes",
         Pack::assemble(Pack::padSignatureIntegers(matching, 40000, 40000), region), 0, ""},
        {"r on 40,001 bytes", Pack::assemble(Pack::padSignatureIntegers(matching, 40001, 0), region), 3,
         refused},
        {"16 MiB block, r and s on 40,000 bytes",
         Pack::assemble(largest(Pack::padSignatureIntegers(matching, 40000, 40000)), region), 3, refused},
        {"16 MiB block, s on 40,001 bytes",
         Pack::assemble(largest(Pack::padSignatureIntegers(matching, 0, 40001)), region), 3, refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dir / "odd.spkg", c.package);
        const ProcessResult fromFile =
            spkg_test::runVerify({(dir / "odd.spkg").string(), (dir / "key.pem").string()});
        EXPECT_EQ(fromFile.status, c.status);
        EXPECT_EQ(fromFile.err, c.err);
        const ProcessResult fromPipe = piped("cat odd.spkg", {"/dev/stdin", "key.pem"});
        EXPECT_EQ(fromPipe.status, c.status);
        EXPECT_EQ(fromPipe.err, c.err);
    }
}

} // namespace
