// The package verifier against packages made with OpenSSL: result codes, the order of the
// checks, the record rules, and copying the metadata and payload out.
#include "VerifyFile.h"
#include "PackageBuilder.h"
#include "TestData.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

using Korvane::Tavrosk::VerifyFile;
namespace Pack = Korvane::Tavrosk::Pack;
using Pack::Bytes;
using Pack::LengthForm;
using spkg_test::fromHex;
using spkg_test::TempDir;
using spkg_test::toBytes;
using spkg_test::writeFile;

// Joins the parts in order. A braced byte list such as {0x00} converts to a part of its own, which
// lets the tests splice raw bytes between built records.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// Also the smallest payload that passes: RecordRules refuses its first three bytes alone and
// accepts exactly these four.
const Bytes zipHead = {0x50, 0x4B, 0x03, 0x04};
// Six magic bytes and signature type 00, seven bytes in all, so the signature block starts at
// offset 7.
const Bytes header = cat({toBytes("VORKSF"), {0x00}});

// A record is a type byte, a four-byte length with the low byte first, then the data; the default
// gives 00 04000000 504B0304.
Bytes payload(const Bytes& data = zipHead) {
    return Pack::record(Pack::PayloadRecord, data);
}
// The record's data is a two-byte version, low byte first, followed by the text: version 1 with
// "{}" is 01 00 7B 7D, four bytes.
Bytes metadata(const std::string& json, std::uint16_t version = 1) {
    return Pack::record(Pack::MetadataRecord, Pack::metadataData(json, version));
}

// One signing key serves the whole suite, while each test gets its own folder, key file and
// verifier. Tests that verify several packages reuse the name "package" but make a new VerifyFile
// for each one.
class VerifyFileTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { key = new Pack::SigningKey(Pack::SigningKey::generate("prime256v1")); }
    static void TearDownTestSuite() {
        delete key;
        key = nullptr;
    }

    // Only the public half reaches the disk, as PEM; signing uses the key in memory.
    void SetUp() override {
        keyPath = dir / "key.pem";
        std::string pem = key->publicKeyPem();
        writeFile(keyPath, Bytes(pem.begin(), pem.end()));
    }

    /// Writes the package and verifies it with `verifier`; returns the result code.
    int verify(const Bytes& package, const std::filesystem::path& withKey = {}) {
        // An empty withKey selects the suite's key, so a test that wants a missing key has to pass
        // a path that names no file.
        writeFile(dir / "package", package);
        return verifier.verify(dir / "package", withKey.empty() ? keyPath : withKey);
    }
    // Signs the region as given, without checking its records, so a malformed region still gets
    // past the signature check and reaches the record rules.
    int verifySigned(const Bytes& region, LengthForm form = LengthForm::Shortest) {
        return verify(Pack::signedPackage(*key, region, form));
    }
    /// The signature block over `region`, with `extraInside` zero bytes added inside its SEQUENCE.
    Bytes blockOver(const Bytes& region, std::size_t extraInside = 0) const {
        // Signs the SHA-256 of the region passed here, which need not be the region put in the
        // package; passing other data yields a well-formed signature that does not match. The
        // extra bytes leave r and s themselves unchanged.
        return Pack::reencodeSignature(key->signDigest(Pack::sha256(region)), LengthForm::Shortest,
                                       extraInside);
    }
    // Call after verify(). The copy must report success even for a package without a metadata
    // record, where it writes nothing.
    std::string metadataText() {
        std::ostringstream out;
        EXPECT_TRUE(verifier.outputMetadata(out));
        return out.str();
    }
    Bytes payloadBytes() {
        std::ostringstream out;
        EXPECT_TRUE(verifier.outputPayload(out));
        return toBytes(out.str());
    }

    static Pack::SigningKey* key;
    TempDir dir;
    std::filesystem::path keyPath;
    // Declared after dir, hence destroyed before it, since members are destroyed in reverse order.
    VerifyFile verifier;
};

Pack::SigningKey* VerifyFileTest::key = nullptr;

TEST_F(VerifyFileTest, ReadsBackTheMetadataTextAndThePayload) {
    ASSERT_EQ(verifySigned(cat({payload(), metadata("{}")})), 0);
    EXPECT_TRUE(verifier.hasMetadata());
    EXPECT_EQ(metadataText(), "{}");
    EXPECT_EQ(metadataText(), "{}") << "each copy seeks to its region first";
    EXPECT_EQ(payloadBytes(), zipHead);
}

TEST_F(VerifyFileTest, WithoutMetadataRecordCopiesNoMetadata) {
    ASSERT_EQ(verifySigned(payload()), 0);
    EXPECT_FALSE(verifier.hasMetadata());
    EXPECT_EQ(metadataText(), "");
}

// The first payload is no ZIP, yet the result is 0: the payload's content is judged only on the
// last record of its type, once a later one has replaced it.
TEST_F(VerifyFileTest, LastRecordOfATypeCounts) {
    const Bytes second = cat({zipHead, toBytes("second")});
    ASSERT_EQ(verifySigned(cat({payload(toBytes("not a zip")), metadata("{\"a\":1}"), payload(second),
                                metadata("{\"b\":2}")})),
              0);
    EXPECT_EQ(payloadBytes(), second);
    EXPECT_EQ(metadataText(), "{\"b\":2}");
}

// The space inside the braces must come back too, as the text is copied out byte for byte.
TEST_F(VerifyFileTest, RecordsMayComeInEitherOrder) {
    ASSERT_EQ(verifySigned(cat({metadata("{ }"), payload()})), 0);
    EXPECT_EQ(metadataText(), "{ }");
}

TEST_F(VerifyFileTest, CopiesAPayloadLargerThanOnePiece) {
    // 2,109,497 bytes that keep the ZIP signature in the first four. i * 7 alone repeats every 256
    // bytes; adding i / 1000 makes blocks 1 MiB apart differ, so a piece dropped, repeated or
    // swapped at such a boundary changes the result.
    Bytes data = zipHead;
    data.resize(2 * 1024 * 1024 + 12345);
    for (std::size_t i = 4; i < data.size(); ++i) {
        data[i] = static_cast<unsigned char>(i * 7 + i / 1000);
    }
    ASSERT_EQ(verifySigned(cat({payload(data), metadata("{}")})), 0);
    EXPECT_EQ(payloadBytes(), data);
}

TEST_F(VerifyFileTest, AcceptsEveryHeaderForm) {
    // The content of a P-256 signature is under 128 bytes, for which DER allows just the one-byte
    // length. The longer forms must pass all the same, whereas
    // HeaderFaultsGiveThreeWithoutAMessage has 80, 84, 85 and FF refused as the length byte.
    for (LengthForm form : {LengthForm::Short, LengthForm::Long81, LengthForm::Long82, LengthForm::Long83}) {
        VerifyFile fresh;
        writeFile(dir / "package", Pack::signedPackage(*key, payload(), form));
        EXPECT_EQ(fresh.verify(dir / "package", keyPath), 0) << "form " << static_cast<int>(form);
    }
}

// The record rules, each with the smallest region that breaks or keeps it; all regions are signed.
TEST_F(VerifyFileTest, RecordRules) {
    struct Case {
        const char* name;
        Bytes region;
        int expected;
    };
    // The third argument of Pack::record replaces the true length. With 9 declared for 4 bytes,
    // the data swallows the next record's five header bytes, leaving 50 4B 03 04, too few for
    // another header. FFFFFFFF would wrap round if added to an offset in 32 bits, and version 256
    // is stored as 00 01, which reads as 1 if the bytes are swapped.
    const std::vector<Case> cases = {
        {"empty region", {}, 5},
        {"metadata only", metadata("{}"), 5},
        {"payload of exactly the ZIP signature", payload(), 0},
        {"payload of 3 bytes", payload({0x50, 0x4B, 0x03}), 5},
        {"payload not a ZIP", payload(toBytes("PK\x03\x05")), 5},
        {"record type 02 after a complete payload", cat({payload(), Pack::record(2, {})}), 5},
        {"record type FF first", cat({Pack::record(0xFF, {}), payload()}), 5},
        {"metadata of 3 bytes", cat({payload(), Pack::record(1, {0x01, 0x00, 0x7B})}), 5},
        {"metadata of 4 bytes", cat({payload(), Pack::record(1, {0x01, 0x00, 0x7B, 0x7D})}), 0},
        {"metadata of 1 byte", cat({payload(), Pack::record(1, {0x01})}), 5},
        {"metadata of 0 bytes", cat({payload(), Pack::record(1, {})}), 5},
        {"metadata version 2", cat({payload(), metadata("{}", 2)}), 5},
        {"metadata version 256", cat({payload(), metadata("{}", 256)}), 5},
        {"JSON text ending in a line break", cat({payload(), metadata("{}\n")}), 5},
        {"JSON array", cat({payload(), metadata("[]")}), 5},
        {"JSON text of one brace", cat({payload(), metadata("{")}), 5},
        {"header cut short at the end", cat({payload(), {0x01, 0x00, 0x00}}), 5},
        {"data running past the end", Pack::record(0, zipHead, 5), 5},
        {"data length FFFFFFFF", Pack::record(0, zipHead, 0xFFFFFFFF), 5},
        {"data shorter than declared, then more records", cat({Pack::record(0, zipHead, 9), payload()}), 5},
        {"trailing zero byte", cat({payload(), {0x00}}), 5},
    };
    for (const Case& c : cases) {
        VerifyFile fresh;
        writeFile(dir / "package", Pack::signedPackage(*key, c.region));
        EXPECT_EQ(fresh.verify(dir / "package", keyPath), c.expected) << c.name;
    }
}

// The text opens with a brace but does not close with one. hasMetadata() is true although the
// result is 5, so it says that a record was found and not that the package passed.
TEST_F(VerifyFileTest, MetadataIsNarrowedEvenWhenItsTextFails) {
    ASSERT_EQ(verifySigned(cat({payload(), metadata("{]", 1)})), 5);
    EXPECT_TRUE(verifier.hasMetadata());
}

TEST_F(VerifyFileTest, BadMetadataVersionStillLeavesMetadataRecorded) {
    // The version bytes 00 01 mean 256; the text after them is a proper "{}", leaving the version
    // as the only fault.
    ASSERT_EQ(verifySigned(cat({payload(), Pack::record(1, {0x00, 0x01, 0x7B, 0x7D})})), 5);
    EXPECT_TRUE(verifier.hasMetadata());
}

TEST_F(VerifyFileTest, HeaderFaultsGiveThreeWithoutAMessage) {
    const Bytes region = payload();
    // A genuine signature over the region, so the cases with a changed magic, type or tag byte
    // fail for that byte alone.
    const Bytes block = blockOver(region);
    struct Case {
        const char* name;
        Bytes package;
    };
    // The filler of 70 bytes keeps a package from failing merely for being short. 30 84 00000046
    // states a readable length of 70 and is still refused for its form. A content of 3 bytes
    // cannot hold both r and s; one of 6 gets as far as the signature check in
    // CryptographicErrorsGiveThreeWithTheirMessage.
    const std::vector<Case> cases = {
        {"empty file", {}},
        {"five bytes of the magic", toBytes("VORKS")},
        {"magic alone", toBytes("VORKSF")},
        {"magic and type byte alone", header},
        {"wrong first byte", cat({toBytes("WORKSF"), {0x00}, block, region})},
        {"wrong last magic byte", cat({toBytes("VORKSG"), {0x00}, block, region})},
        {"signature type 01", cat({toBytes("VORKSF"), {0x01}, block, region})},
        {"block of tag 31", cat({header, {0x31}, Bytes(block.begin() + 1, block.end()), region})},
        {"block 30 03 and three bytes", cat({header, {0x30, 0x03, 0x02, 0x01, 0x01}, region})},
        {"block 30 80", cat({header, {0x30, 0x80}, Bytes(70, 0x02), region})},
        {"block 30 84", cat({header, {0x30, 0x84, 0x00, 0x00, 0x00, 0x46}, block, region})},
        {"block 30 85", cat({header, {0x30, 0x85}, Bytes(70, 0x02), region})},
        {"block 30 FF", cat({header, {0x30, 0xFF}, Bytes(70, 0x02), region})},
    };
    for (const Case& c : cases) {
        VerifyFile fresh;
        writeFile(dir / "package", c.package);
        // GoogleTest allows one capture of standard error at a time, so each must be collected
        // before the next begins.
        testing::internal::CaptureStderr();
        EXPECT_EQ(fresh.verify(dir / "package", keyPath), 3) << c.name;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.name;
    }
}

TEST_F(VerifyFileTest, MissingPackageGivesThreeWhateverTheKey) {
    // Both files are absent, and 3 instead of 2 shows that the package is looked at before the
    // key.
    EXPECT_EQ(verifier.verify(dir / "absent", dir / "absent-key"), 3);
}

TEST_F(VerifyFileTest, UnusableKeyGivesTwoWithoutAMessage) {
    // A good header followed by bytes that are no signature block. The block alone would give 3,
    // so a result of 2 shows that the key is loaded first.
    const Bytes package = cat({header, Bytes(20, 0xEE)});
    for (const std::filesystem::path& badKey :
         {dir / "absent-key", spkg_test::testKeysDir() / "rsa.pub.pem",
          spkg_test::testKeysDir() / "rsa.pub.der", spkg_test::testKeysDir() / "private.pkcs8.pem"}) {
        VerifyFile fresh;
        writeFile(dir / "package", package);
        testing::internal::CaptureStderr();
        EXPECT_EQ(fresh.verify(dir / "package", badKey), 2) << badKey;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << badKey;
    }
}

TEST_F(VerifyFileTest, CryptographicErrorsGiveThreeWithTheirMessage) {
    const Bytes region = payload();
    const std::string message = "Cryptographic error: Error verifying signature\n";
    testing::internal::CaptureStderr();
    // A SEQUENCE of the right length, but holding two OCTET STRINGs of one zero byte each where
    // the INTEGERs r and s belong.
    EXPECT_EQ(verify(cat({header, fromHex("3006040100040100"), region})), 3) << "OCTET STRINGs";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), message);

    VerifyFile second;
    writeFile(dir / "package", cat({header, blockOver(region, 1), region}));
    testing::internal::CaptureStderr();
    EXPECT_EQ(second.verify(dir / "package", keyPath), 3) << "extra byte inside a matching signature";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), message);
}

TEST_F(VerifyFileTest, ExtraByteInsideAMismatchingSignatureGivesFour) {
    // The same extra byte gives 3 when the signature matches, so the mismatch is found before the
    // surplus byte is reported.
    EXPECT_EQ(verify(cat({header, blockOver(toBytes("other data"), 1), payload()})), 4);
}

// X25519 and X448 serve key agreement, not signatures. Unlike an RSA key, which gives 2, these are
// taken as keys and fail only when the signature is checked, hence 3 and a message.
TEST_F(VerifyFileTest, MontgomeryKeysCannotVerify) {
    for (const char* name : {"x25519.pub.pem", "x448.pub.pem"}) {
        VerifyFile fresh;
        writeFile(dir / "package", Pack::signedPackage(*key, payload()));
        testing::internal::CaptureStderr();
        EXPECT_EQ(fresh.verify(dir / "package", spkg_test::testKeysDir() / name), 3) << name;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Cryptographic error: Error verifying signature\n");
    }
}

// Each package has two faults with different codes, and the code returned tells which check came
// first: header, key, signature block, signature, records.
TEST_F(VerifyFileTest, ChecksRunInTheirFixedOrder) {
    // A bad header beats a missing key.
    EXPECT_EQ(verify(toBytes("NOTAPKG"), dir / "absent-key"), 3);
    // A bad key beats a bad signature block.
    VerifyFile second;
    writeFile(dir / "package", cat({header, {0x30, 0x84}}));
    EXPECT_EQ(second.verify(dir / "package", dir / "absent-key"), 2);
    // A mismatching signature beats bad records.
    VerifyFile third;
    // Record type 7 would give 5 had the signature matched.
    writeFile(dir / "package", cat({header, blockOver(toBytes("other")), Pack::record(7, {})}));
    EXPECT_EQ(third.verify(dir / "package", keyPath), 4);
}

TEST_F(VerifyFileTest, PackageEndingInsideItsSignatureNeverPasses) {
    const Bytes region = payload();
    const Bytes whole = cat({header, blockOver(region), region});
    // Cuts from offset 7, the header alone, to 46. The block runs to about offset 77, so each cut
    // falls inside it.
    for (std::size_t cut = header.size(); cut < header.size() + 40; ++cut) {
        VerifyFile fresh;
        writeFile(dir / "package", Bytes(whole.begin(), whole.begin() + static_cast<long>(cut)));
        // Captured only to keep the output quiet: whether a message appears may depend on where
        // the cut falls, so it is not checked.
        testing::internal::CaptureStderr();
        const int result = fresh.verify(dir / "package", keyPath);
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(result == 3 || result == 4) << "cut at " << cut << " gave " << result;
    }
}

TEST_F(VerifyFileTest, AnyChangeToTheSignedRegionFailsTheSignature) {
    const Bytes region = cat({payload(), metadata("{}")});
    const Bytes genuine = Pack::signedPackage(*key, region);
    // The region is the tail of the package, here 18 bytes: two records of 9.
    const std::size_t start = genuine.size() - region.size();
    for (std::size_t i = start; i < genuine.size(); ++i) {
        Bytes changed = genuine;
        // Flipping a bit in a record's type or length also breaks the record rules, but the result
        // must still be 4 because no record is judged before the signature matches.
        changed[i] ^= 0x01;
        VerifyFile fresh;
        writeFile(dir / "package", changed);
        EXPECT_EQ(fresh.verify(dir / "package", keyPath), 4) << "byte " << i;
    }
}

// The smallest package: a 4-byte payload and "{}" on a curve whose r and s encode in 32 bytes.
TEST_F(VerifyFileTest, WorkedExampleOf95Bytes) {
    const Bytes region = cat({payload(), metadata("{}")});
    // The strings do not split at the fields: the first ends with 50, which is already the
    // payload's first byte after the length 04000000.
    ASSERT_EQ(region, fromHex("000400000050"
                              "4B0304"
                              "0104000000"
                              "0100"
                              "7B7D"));
    Bytes block;
    // DER puts a 00 before an r or s whose top bit is set, making it 33 bytes. About one signature
    // in four has neither, so 200 tries all but never run out.
    for (int attempt = 0; attempt < 200 && block.size() != 70; ++attempt) {
        Bytes candidate = key->signDigest(Pack::sha256(region));
        // 70 bytes is 2 + (2 + 32) + (2 + 32). Checking r's length as well rules out a 33-byte r
        // paired with a 31-byte s.
        if (candidate.size() == 70 && candidate[2] == 0x02 && candidate[3] == 0x20) {
            block = candidate;
        }
    }
    ASSERT_EQ(block.size(), 70u) << "no signature with 32-byte r and s in 200 tries";
    const Bytes package = cat({header, block, region});
    ASSERT_EQ(package.size(), 95u);
    // 0x44 is 68, the two INTEGERs of 34 bytes each.
    EXPECT_EQ(Bytes(package.begin(), package.begin() + 9), fromHex("564F524B534600"
                                                                   "3044"));
    // s starts at 7 + 2 + 34 = 43, right after r.
    EXPECT_EQ(package[43], 0x02);
    EXPECT_EQ(package[44], 0x20);
    ASSERT_EQ(verify(package), 0);
    EXPECT_EQ(metadataText(), "{}");
    EXPECT_EQ(payloadBytes(), zipHead);
}

TEST_F(VerifyFileTest, SignedRegionOf2GiBIsRefusedBeforeHashing) {
    const Bytes region = payload();
    writeFile(dir / "package", cat({header, blockOver(region), region}));
    const auto size = std::filesystem::file_size(dir / "package");
    // Where the signed region begins; adding 2^31 to it makes the region, not the file, exactly 2
    // GiB.
    const std::uintmax_t start = size - region.size();
    // Sparse: grows the file without writing its bytes.
    std::filesystem::resize_file(dir / "package", start + (std::uintmax_t{1} << 31));
    testing::internal::CaptureStderr();
    // Had the region been hashed, the signature would not match and the result would be 4; 3
    // without a message means it was turned away on its size.
    EXPECT_EQ(verifier.verify(dir / "package", keyPath), 3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    VerifyFile justBelow;
    // 2,147,483,647 bytes is the largest region accepted for hashing. This call reads nearly 2 GiB
    // of zeros, so it takes far longer than the others.
    std::filesystem::resize_file(dir / "package", start + (std::uintmax_t{1} << 31) - 1);
    EXPECT_EQ(justBelow.verify(dir / "package", keyPath), 4) << "hashed, and the zeros do not match";
}

} // namespace
