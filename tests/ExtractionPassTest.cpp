// SPDX-License-Identifier: Apache-2.0
// Verification and extraction in one pass, in the process: the destinations receive exactly the
// content of the records that count, staged as the package is read, and only when it is genuine;
// a destination is replaced only by those bytes, never by the package.
#include "support/PackageForge.h"
#include "support/TestData.h"
#include "verify/Extraction.h"
#include "verify/Output.h"
#include "verify/VerifyFile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

namespace {

using Korvane::Tavrosk::Extraction;
using Korvane::Tavrosk::FileIdentity;
using Korvane::Tavrosk::Output;
using Korvane::Tavrosk::VerifyFile;
namespace Pack = Korvane::Tavrosk::Pack;
using Pack::Bytes;
using spkg_test::namesIn;
using spkg_test::readFile;
using spkg_test::TempDir;
using spkg_test::toBytes;
using spkg_test::writeFile;

const std::string json = R"({"release":"7"})";

/// One key for every test here: making keys is slow.
const Pack::SigningKey& signingKey() {
    static const Pack::SigningKey key = Pack::generateKey("prime256v1");
    return key;
}

Bytes zipOf(std::size_t size, unsigned char fill) {
    Bytes data = {0x50, 0x4B, 0x03, 0x04};
    data.resize(size, fill);
    return data;
}

class ExtractionPassTest : public ::testing::Test {
protected:
    void SetUp() override {
        writeFile(dir / "key.pem", toBytes(signingKey().publicKeyPem()));
        payload = zipOf(3 * 1024 * 1024 + 17, 'z'); // more than one piece of the pass
    }

    /// Writes a package of these records to `name`, signed (or with its last byte changed).
    std::filesystem::path packageOf(const std::string& name, std::initializer_list<Bytes> records,
                                    bool forged = false) {
        Bytes region;
        for (const Bytes& record : records) {
            region.insert(region.end(), record.begin(), record.end());
        }
        Bytes package = Pack::signedPackage(signingKey(), region);
        if (forged) {
            package.back() ^= 1;
        }
        writeFile(dir / name, package);
        return dir / name;
    }

    /// Runs the extraction into dir/meta.json and dir/payload.zip; returns its status.
    int extract(const std::filesystem::path& package) {
        std::optional<Output> metadata(std::in_place, "metadata", (dir / "meta.json").string());
        std::optional<Output> payloadOut(std::in_place, "payload", (dir / "payload.zip").string());
        VerifyFile verifier;
        return Extraction::run(verifier, package, dir / "key.pem", metadata, payloadOut);
    }

    TempDir dir;
    Bytes payload;
};

TEST_F(ExtractionPassTest, DestinationsHoldTheContentOfTheRecordsThatCount) {
    // An earlier, larger payload is staged first and must leave nothing behind.
    const auto package = packageOf(
        "pkg", {Pack::record(Pack::PayloadRecord, zipOf(4 * 1024 * 1024, 'a')),
                Pack::record(Pack::MetadataRecord,
                             Pack::metadataData("{\"old\":\"longer than the metadata that counts\"}")),
                Pack::record(Pack::PayloadRecord, payload),
                Pack::record(Pack::MetadataRecord, Pack::metadataData(json))});
    ASSERT_EQ(extract(package), 0);
    EXPECT_EQ(spkg_test::toString(readFile(dir / "meta.json")), json);
    EXPECT_EQ(readFile(dir / "payload.zip"), payload);
}

TEST_F(ExtractionPassTest, NothingReachesADestinationUnlessThePackageIsGenuine) {
    writeFile(dir / "meta.json", toBytes("old metadata"));
    writeFile(dir / "payload.zip", toBytes("old payload"));
    const std::set<std::string> before = namesIn(dir.path());
    const struct {
        const char* name;
        std::initializer_list<Bytes> records;
        bool forged;
        int status;
    } cases[] = {
        {"forged", {Pack::record(Pack::PayloadRecord, payload)}, true, 4},
        {"malformed after a staged payload",
         {Pack::record(Pack::PayloadRecord, payload),
          Pack::record(Pack::MetadataRecord, Pack::metadataData("[]"))},
         false,
         5},
    };
    for (const auto& c : cases) {
        const auto package = packageOf(c.name, c.records, c.forged);
        EXPECT_EQ(extract(package), c.status) << c.name;
        EXPECT_EQ(spkg_test::toString(readFile(dir / "meta.json")), "old metadata") << c.name;
        EXPECT_EQ(spkg_test::toString(readFile(dir / "payload.zip")), "old payload") << c.name;
        std::filesystem::remove(package);
        EXPECT_EQ(namesIn(dir.path()), before) << c.name << ": no staging file is left";
    }
}

// A pipe and a socket (which cannot be opened by name: the descriptor this process holds is read)
// give the package as a file does.
TEST_F(ExtractionPassTest, APackageIsReadFromAPipeOrASocket) {
    const Bytes package =
        readFile(packageOf("pkg", {Pack::record(Pack::PayloadRecord, payload),
                                   Pack::record(Pack::MetadataRecord, Pack::metadataData(json))}));
    for (const bool socket : {false, true}) {
        int ends[2];
        ASSERT_EQ(socket ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends)
                         : ::pipe2(ends, O_CLOEXEC),
                  0);
        std::thread writer([&package, out = ends[1]] {
            for (std::size_t at = 0; at < package.size();) {
                const ssize_t count = ::write(out, package.data() + at, package.size() - at);
                if (count <= 0) {
                    break;
                }
                at += static_cast<std::size_t>(count);
            }
            ::close(out);
        });
        EXPECT_EQ(extract("/dev/fd/" + std::to_string(ends[0])), 0) << (socket ? "socket" : "pipe");
        ::close(ends[0]);
        writer.join();
        EXPECT_EQ(spkg_test::toString(readFile(dir / "meta.json")), json);
        EXPECT_EQ(readFile(dir / "payload.zip"), payload);
    }
}

// A destination that cannot be staged decides nothing before the verdict: a forged package is
// still 4, and a metadata destination is not consulted for a package without metadata.
TEST_F(ExtractionPassTest, AFailedDestinationCountsOnlyAfterTheVerdictAndOnlyWhenUsed) {
    const auto forged = packageOf("forged", {Pack::record(Pack::PayloadRecord, payload)}, true);
    const auto genuine = packageOf("genuine", {Pack::record(Pack::PayloadRecord, payload)});
    const std::string missing = (dir / "missing" / "meta.json").string();
    for (const auto& [package, status] : {std::pair{forged, 4}, std::pair{genuine, 0}}) {
        std::optional<Output> metadata(std::in_place, "metadata", missing);
        std::optional<Output> payloadOut(std::in_place, "payload", (dir / "payload.zip").string());
        VerifyFile verifier;
        testing::internal::CaptureStderr();
        EXPECT_EQ(Extraction::run(verifier, package, dir / "key.pem", metadata, payloadOut), status);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    EXPECT_EQ(readFile(dir / "payload.zip"), payload);

    std::optional<Output> none;
    std::optional<Output> payloadOut(std::in_place, "payload", (dir / "missing" / "p.zip").string());
    VerifyFile verifier;
    testing::internal::CaptureStderr();
    EXPECT_EQ(Extraction::run(verifier, genuine, dir / "key.pem", none, payloadOut), 6);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Could not write payload to " +
                                                          (dir / "missing" / "p.zip").string() +
                                                          ": No such file or directory\n");
}

// The destination's name is swapped between staging and commit: a hard link to the package is
// refused; a symbolic link to it is replaced itself (a rename does not follow links).
TEST_F(ExtractionPassTest, PackageSwappedInBeforeTheCommitIsNeverWritten) {
    const Bytes package = readFile(packageOf("pkg", {Pack::record(Pack::PayloadRecord, payload)}));
    VerifyFile verifier;
    ASSERT_EQ(verifier.verify(dir / "pkg", dir / "key.pem"), 0);
    const FileIdentity identity = verifier.packageIdentity();
    const unsigned char bytes[] = {'n', 'e', 'w'};
    for (const bool hardLink : {true, false}) {
        writeFile(dir / "out", toBytes("old"));
        Output destination("payload", (dir / "out").string());
        destination.prepare(identity);
        destination.write(bytes);
        ASSERT_TRUE(destination.sync()) << destination.failure();
        std::filesystem::remove(dir / "out");
        if (hardLink) {
            std::filesystem::create_hard_link(dir / "pkg", dir / "out");
            EXPECT_FALSE(destination.commit());
            EXPECT_EQ(destination.failure(), "Could not write payload to " + (dir / "out").string() +
                                                 ": it is the package being extracted");
        } else {
            std::filesystem::create_symlink("pkg", dir / "out");
            EXPECT_TRUE(destination.commit());
            EXPECT_FALSE(std::filesystem::is_symlink(dir / "out"));
            EXPECT_EQ(spkg_test::toString(readFile(dir / "out")), "new");
        }
        EXPECT_EQ(readFile(dir / "pkg"), package);
        std::filesystem::remove(dir / "out");
    }
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"key.pem", "pkg"}));
}

// A FIFO destination swapped for a regular file between staging and commit is not written into.
TEST_F(ExtractionPassTest, StreamDestinationIsCheckedAgainAtCommit) {
    ASSERT_EQ(::mkfifo((dir / "out").c_str(), 0600), 0);
    Output destination("payload", (dir / "out").string());
    destination.prepare(FileIdentity{});
    const unsigned char bytes[] = {'n', 'e', 'w'};
    destination.write(bytes);
    ASSERT_TRUE(destination.sync()) << destination.failure();
    std::filesystem::remove(dir / "out");
    writeFile(dir / "out", toBytes("old contents"));
    EXPECT_FALSE(destination.commit());
    EXPECT_EQ(destination.failure(), "Could not write payload to " + (dir / "out").string() +
                                         ": it was replaced by another file before it was written");
    EXPECT_EQ(spkg_test::toString(readFile(dir / "out")), "old contents");
}

// Two nodes of one block device are one file: a package read from one is never written through
// the other.
TEST_F(ExtractionPassTest, BlockDeviceIsMatchedByTheDeviceItStandsFor) {
    const dev_t disk = makedev(7, 200);
    ASSERT_EQ(::mknod((dir / "package-node").c_str(), S_IFBLK | 0600, disk), 0);
    ASSERT_EQ(::mknod((dir / "other-node").c_str(), S_IFBLK | 0600, disk), 0);
    struct stat package {};
    ASSERT_EQ(::stat((dir / "package-node").c_str(), &package), 0);
    Output destination("payload", (dir / "other-node").string());
    destination.prepare(FileIdentity::of(package));
    EXPECT_TRUE(destination.failed());
    EXPECT_EQ(destination.failure(), "Could not write payload to " + (dir / "other-node").string() +
                                         ": it is the package being extracted");
}

} // namespace
