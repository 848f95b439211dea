// SPDX-License-Identifier: Apache-2.0
// Files dated past January 2038, where a 32-bit time_t ends: from then on every package a device
// downloads carries such a date. A package, a key and existing destinations dated 2040 or 2200
// verify and extract like any others (run on the device build too, under emulation).
#include "support/PackageForge.h"
#include "support/Process.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>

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

/// Sets the access and modification times of a file and checks that the file system kept them.
void dateFile(const std::filesystem::path& path, std::time_t when) {
    const timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0) << path;
    ASSERT_EQ(status.st_mtime, when) << path << ": the file system cannot hold this date";
}

TEST(FarFutureTest, FilesDatedPast2038VerifyAndExtract) {
    static_assert(sizeof(std::time_t) == 8, "the test itself needs a 64-bit time_t");
    const struct {
        const char* name;
        std::time_t when;
    } dates[] = {
        {"2040-01-01", 2208988800},
        {"2200-01-01", 7258118400},
    };
    const Pack::SigningKey key = Pack::generateKey("prime256v1");
    const std::string json = R"({"name":"update"})";
    const Bytes payload = {0x50, 0x4B, 0x03, 0x04, 'z', 'i', 'p'};
    Bytes region = Pack::record(Pack::PayloadRecord, payload);
    const Bytes metadata = Pack::record(Pack::MetadataRecord, Pack::metadataData(json));
    region.insert(region.end(), metadata.begin(), metadata.end());

    for (const auto& date : dates) {
        SCOPED_TRACE(date.name);
        TempDir dir;
        writeFile(dir / "update.spkg", Pack::signedPackage(key, region));
        writeFile(dir / "vendor.pub", toBytes(key.publicKeyPem()));
        writeFile(dir / "update.json", toBytes("old metadata"));
        writeFile(dir / "update.zip", toBytes("old payload"));
        for (const char* name : {"update.spkg", "vendor.pub", "update.json", "update.zip"}) {
            dateFile(dir / name, date.when);
        }
        ProcessOptions options;
        options.workingDirectory = dir.path();
        const ProcessResult result =
            runVerify({"-m", "update.json", "-o", "update.zip", "update.spkg", "vendor.pub"}, options);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(spkg_test::toString(readFile(dir / "update.json")), json);
        EXPECT_EQ(readFile(dir / "update.zip"), payload);
    }
}

} // namespace
