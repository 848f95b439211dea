// The extraction pass in the process: it hands out only bytes it proved to be the verified ones,
// whatever happened to the package since verify(), and a destination is replaced only by proven
// bytes, never by the package.
#include "Destination.h"
#include "Extraction.h"
#include "PackageForge.h"
#include "TestData.h"
#include "VerifyFile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <functional>
#include <set>
#include <sstream>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

using Korvane::Tavrosk::Destination;
using Korvane::Tavrosk::Extraction;
using Korvane::Tavrosk::FileIdentity;
using Korvane::Tavrosk::VerifyFile;
namespace Pack = Korvane::Tavrosk::Pack;
using Pack::Bytes;
using spkg_test::namesIn;
using spkg_test::readFile;
using spkg_test::TempDir;
using spkg_test::toBytes;
using spkg_test::writeFile;

const std::string json = R"({"release":"7"})";

/// Stores `bytes` at `offset` through a shared writable mapping: size and timestamps may stay as they were.
void storeThroughMapping(const std::filesystem::path& path, std::size_t offset, const std::string& bytes) {
    const int file = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(file, 0);
    const std::size_t size = std::filesystem::file_size(path);
    void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    std::memcpy(static_cast<char*>(mapped) + offset, bytes.data(), bytes.size());
    ::munmap(mapped, size);
    ::close(file);
}

/// One key for every test here: making keys is slow.
const Pack::SigningKey& signingKey() {
    static const Pack::SigningKey key = Pack::generateKey("prime256v1");
    return key;
}

class ExtractionPassTest : public ::testing::Test {
protected:
    void SetUp() override {
        writeFile(dir / "key.pem", toBytes(signingKey().publicKeyPem()));
        payload = {0x50, 0x4B, 0x03, 0x04};
        payload.resize(3 * 1024 * 1024 + 17, 'z'); // more than one piece of the pass
        Bytes region = Pack::record(Pack::PayloadRecord, payload);
        const Bytes metadata = Pack::record(Pack::MetadataRecord, Pack::metadataData(json));
        region.insert(region.end(), metadata.begin(), metadata.end());
        package = Pack::signedPackage(signingKey(), region);
        payloadOffset = package.size() - region.size() + 5;
        metadataOffset = package.size() - json.size();
        writeFile(dir / "pkg", package);
        ASSERT_EQ(verifier.verify(dir / "pkg", dir / "key.pem"), 0);
    }

    /// One extraction pass into memory.
    VerifyFile::Extraction extract(std::string& metadataOut, std::string& payloadOut) {
        const auto into = [](std::string& text) {
            return [&text](const unsigned char* data, std::size_t count) {
                text.append(reinterpret_cast<const char*>(data), count);
                return true;
            };
        };
        return verifier.extract(into(metadataOut), into(payloadOut));
    }

    TempDir dir;
    Bytes payload;
    Bytes package;
    std::size_t payloadOffset = 0;
    std::size_t metadataOffset = 0;
    VerifyFile verifier;
};

TEST_F(ExtractionPassTest, HandsOutTheVerifiedBytes) {
    std::string metadata;
    std::string payloadOut;
    ASSERT_EQ(extract(metadata, payloadOut), VerifyFile::Extraction::Proven);
    EXPECT_EQ(metadata, json);
    EXPECT_EQ(toBytes(payloadOut), payload);
    std::ostringstream stream;
    EXPECT_TRUE(verifier.outputPayload(stream));
    EXPECT_EQ(toBytes(stream.str()), payload);
    std::ostringstream header;
    EXPECT_FALSE(verifier.copyFile(header, {0, 6})) << "the magic is not in the signed region";
}

// What happens to the package between verify() and the pass decides whether its bytes are proven.
TEST_F(ExtractionPassTest, ProvesOnlyTheBytesThatVerified) {
    struct Case {
        std::string label;
        std::function<void()> change;
        VerifyFile::Extraction expected;
    };
    const std::filesystem::path path = dir / "pkg";
    const std::vector<Case> cases = {
        {"payload rewritten through a mapping", [&] { storeThroughMapping(path, payloadOffset + 4, "EVIL"); },
         VerifyFile::Extraction::PackageChanged},
        {"metadata rewritten through a mapping", [&] { storeThroughMapping(path, metadataOffset + 1, "!"); },
         VerifyFile::Extraction::PackageChanged},
        {"same bytes written back", [&] { storeThroughMapping(path, payloadOffset, "PK"); },
         VerifyFile::Extraction::Proven},
        {"truncated", [&] { std::filesystem::resize_file(path, package.size() - 1); },
         VerifyFile::Extraction::PackageChanged},
        {"grown", [&] { std::filesystem::resize_file(path, package.size() + 100); },
         VerifyFile::Extraction::Proven},
        {"replaced by a rename",
         [&] {
             Bytes other = package;
             other[payloadOffset + 4] ^= 1;
             writeFile(dir / "other", other);
             std::filesystem::rename(dir / "other", path);
         },
         VerifyFile::Extraction::Proven},
    };
    for (const Case& c : cases) {
        writeFile(path, package);
        ASSERT_EQ(verifier.verify(path, dir / "key.pem"), 0) << c.label;
        c.change();
        std::string metadata;
        std::string payloadOut;
        EXPECT_EQ(extract(metadata, payloadOut), c.expected) << c.label;
        std::ostringstream stream;
        EXPECT_EQ(verifier.outputPayload(stream), c.expected == VerifyFile::Extraction::Proven) << c.label;
    }
}

TEST_F(ExtractionPassTest, NothingIsHandedOutWithoutAGenuineVerification) {
    Bytes forged = package;
    forged.back() ^= 1;
    writeFile(dir / "forged", forged);
    ASSERT_EQ(verifier.verify(dir / "forged", dir / "key.pem"), 4);
    EXPECT_FALSE(verifier.hasMetadata()) << "nothing of the earlier package counts";
    std::string metadata;
    std::string payloadOut;
    EXPECT_EQ(extract(metadata, payloadOut), VerifyFile::Extraction::PackageChanged);
    EXPECT_EQ(metadata + payloadOut, "");
    std::ostringstream stream;
    EXPECT_FALSE(verifier.outputMetadata(stream)) << "no metadata is not proven either";
    EXPECT_FALSE(verifier.outputPayload(stream));

    VerifyFile fresh;
    EXPECT_EQ(fresh.extract([](const unsigned char*, std::size_t) { return true; }, {}),
              VerifyFile::Extraction::PackageChanged);
}

TEST_F(ExtractionPassTest, ChangedPackageLeavesEveryDestinationAsItWas) {
    writeFile(dir / "meta.json", toBytes("old metadata"));
    writeFile(dir / "payload.zip", toBytes("old payload"));
    const std::set<std::string> before = namesIn(dir.path());
    storeThroughMapping(dir / "pkg", payloadOffset + 4, "EVIL");
    std::optional<Destination> metadata(std::in_place, "metadata", (dir / "meta.json").string());
    std::optional<Destination> payloadDestination(std::in_place, "payload", (dir / "payload.zip").string());
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Extraction::run(verifier, metadata, payloadDestination));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Could not write metadata to " +
                                                          (dir / "meta.json").string() +
                                                          ": the package changed during extraction\n");
    metadata.reset();
    payloadDestination.reset();
    EXPECT_EQ(spkg_test::toString(readFile(dir / "meta.json")), "old metadata");
    EXPECT_EQ(spkg_test::toString(readFile(dir / "payload.zip")), "old payload");
    EXPECT_EQ(namesIn(dir.path()), before);
}

// The destination's name is swapped between staging and commit: a hard link to the package is
// refused; a symbolic link to it is replaced itself (a rename does not follow links).
TEST_F(ExtractionPassTest, PackageSwappedInBeforeTheCommitIsNeverWritten) {
    const FileIdentity identity = verifier.packageIdentity();
    const unsigned char bytes[] = {'n', 'e', 'w'};
    for (const bool hardLink : {true, false}) {
        writeFile(dir / "out", toBytes("old"));
        Destination destination("payload", (dir / "out").string());
        ASSERT_TRUE(destination.prepare(identity));
        ASSERT_TRUE(destination.write(bytes, sizeof bytes));
        ASSERT_TRUE(destination.sync());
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
    Destination destination("payload", (dir / "out").string());
    ASSERT_TRUE(destination.prepare(verifier.packageIdentity()));
    const unsigned char bytes[] = {'n', 'e', 'w'};
    ASSERT_TRUE(destination.write(bytes, sizeof bytes));
    ASSERT_TRUE(destination.sync());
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
    Destination destination("payload", (dir / "other-node").string());
    EXPECT_FALSE(destination.prepare(FileIdentity::of(package)));
    EXPECT_EQ(destination.failure(), "Could not write payload to " + (dir / "other-node").string() +
                                         ": it is the package being extracted");
}

} // namespace
