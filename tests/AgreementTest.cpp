// SPDX-License-Identifier: Apache-2.0
// The verifier and spkg-pack agree on what a well-formed package is: a signature whose r or s is
// longer than the format allows is refused by both, and --assemble refuses every region that no
// package can have, naming the fault the inspector names, and writes nothing.
#include "inspect/PackageInspector.h"
#include "support/PackageForge.h"
#include "support/Process.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace Korvane::Tavrosk::Pack;
using spkg_test::concat;
using spkg_test::fromHex;
using spkg_test::TempDir;
using spkg_test::toBytes;
namespace fs = std::filesystem;

const Bytes region =
    concat({record(PayloadRecord, fromHex("504B0304")), record(MetadataRecord, metadataData("{}"))});

/// The DER signature with r (or s) written on `size` bytes, zeros in front: the same numbers.
Bytes padded(const Bytes& der, bool padR, std::size_t size) {
    return padSignatureIntegers(der, padR ? size : 0, padR ? 0 : size);
}

class AgreementTest : public ::testing::Test {
protected:
    TempDir dir;
    SigningKey key = generateKey("secp256r1");
    fs::path publicKey = dir / "key.pem";
    fs::path package = dir / "package.spkg";

    void SetUp() override { spkg_test::writeFile(publicKey, toBytes(key.publicKeyPem())); }
};

TEST_F(AgreementTest, AnIntegerLongerThanTheFormatAllowsIsRefusedByBoth) {
    const Bytes der = key.signDigest(sha256(region));
    struct Case {
        const char* name;
        Bytes block;
        int verifierStatus;
        const char* fault; ///< the start of the inspector's fault; empty for none
    };
    const Case cases[] = {
        {"as signed", der, 0, ""},
        {"r on 40,000 bytes", padded(der, true, 40000), 0, ""},
        {"r on 40,001 bytes", padded(der, true, 40001), 3, "the signature block's INTEGER r has 40001 bytes"},
        {"s on 40,001 bytes", padded(der, false, 40001), 3,
         "the signature block's INTEGER s has 40001 bytes"},
        {"bytes after s",
         concat({forgedSequenceHeader(der.size() - 1, LengthForm::Shortest),
                 Bytes(der.begin() + 2, der.end()),
                 {0x00}}),
         3, "the signature block does not hold exactly two INTEGERs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        spkg_test::writeFile(package, assemble(c.block, region));
        EXPECT_EQ(spkg_test::runVerify({package.string(), publicKey.string()}).status, c.verifierStatus);
        const spkg_test::ProcessResult inspected = spkg_test::runPack({"--inspect", package.string()});
        const bool wellFormed = *c.fault == '\0';
        EXPECT_EQ(inspected.status, wellFormed ? 0 : 3);
        const std::string faultLine = std::string("\nfault: ") + (wellFormed ? "none" : c.fault);
        EXPECT_NE(inspected.out.find(faultLine), std::string::npos) << inspected.out;
    }
}

TEST_F(AgreementTest, AssembleRefusesARegionThatNoPackageCanHave) {
    const Bytes payload = record(PayloadRecord, fromHex("504B0304"));
    const fs::path regionFile = dir / "region.bin";
    const fs::path signature = dir / "signature.der";
    struct Case {
        const char* name;
        Bytes region;
        const char* fault; ///< a part of the fault the inspector names
    };
    const Case cases[] = {
        {"only a metadata record", record(MetadataRecord, metadataData("{}")), "holds no payload record"},
        {"random bytes", fromHex("9C41D2077E5B13A0F4"), "has type 9C"},
        {"a record length that overruns", concat({payload, record(MetadataRecord, metadataData("{}"), 40)}),
         "runs past the end of the file"},
        {"a trailing byte", concat({payload, {0x00}}), "its 5-byte header runs past"},
        {"a payload without the ZIP signature", record(PayloadRecord, toBytes("PK\x05\x06")),
         "does not begin with the ZIP signature"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes der = key.signDigest(sha256(c.region));
        spkg_test::writeFile(regionFile, c.region);
        spkg_test::writeFile(signature, der);
        const spkg_test::ProcessResult result = spkg_test::runPack(
            {"--assemble", "--region", regionFile.string(), "--signature", signature.string(), "--public-key",
             publicKey.string(), "-o", package.string()});
        EXPECT_EQ(result.status, 2);
        const Bytes wouldBe = assemble(der, c.region);
        const PackageDescription described = PackageInspector::inspect(
            wouldBe.size(), [&](std::uint64_t offset, unsigned char* buffer, std::size_t length) {
                std::memcpy(buffer, wouldBe.data() + offset, length);
                return true;
            });
        EXPECT_NE(described.fault.find(c.fault), std::string::npos) << described.fault;
        EXPECT_NE(result.err.find(described.fault), std::string::npos) << result.err;
        EXPECT_FALSE(fs::exists(package));
        EXPECT_TRUE(spkg_test::hiddenEntries(dir.path()).empty());
    }
}

} // namespace
