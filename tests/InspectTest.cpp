// SPDX-License-Identifier: Apache-2.0
// The inspector: packages described without a key, malformed ones as far as they can be read with
// their first fault named, ZIP central directories read in place; and spkg-pack --inspect [--json].
#include "inspect/InspectionReport.h"
#include "inspect/PackageInspector.h"
#include "inspect/ZipDirectory.h"
#include "keys/DeviceKeys.h"
#include "keys/SigningKey.h"
#include "support/PackageForge.h"
#include "support/Process.h"
#include "support/TestData.h"
#include "text/Hex.h"
#include "write/Sha256Stream.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace Korvane::Tavrosk::Pack;
using spkg_test::concat;
using spkg_test::fromHex;
using spkg_test::TempDir;
using spkg_test::toBytes;
namespace fs = std::filesystem;

// Emits the low `count` bytes of the value, least significant first, so littleEndian(300, 4) gives
// 2C 01 00 00. Higher bits are dropped without notice. `count` must not exceed 8, because a ninth
// round would shift a 64-bit value by 64, which C++ leaves undefined.
Bytes littleEndian(std::uint64_t value, int count) {
    Bytes bytes;
    for (int i = 0; i < count; ++i) {
        bytes.push_back(static_cast<unsigned char>(value >> (8 * i)));
    }
    return bytes;
}

struct ZipFile {
    std::string name;
    Bytes data;
};

/// A ZIP archive of stored (uncompressed) entries: local headers, central directory, end record
/// (CRCs are left zero: nothing here reads them).
Bytes zipArchive(const std::vector<ZipFile>& files, const std::string& comment = "") {
    Bytes local;
    Bytes central;
    for (const ZipFile& file : files) {
        // These 14 bytes sit side by side in both kinds of header, which is why they are built
        // once: the zero CRC, the compressed size, the uncompressed size and the name length. The
        // two sizes are equal because the entries are stored.
        const Bytes sizes = concat({littleEndian(0, 4), littleEndian(file.data.size(), 4),
                                    littleEndian(file.data.size(), 4), littleEndian(file.name.size(), 2)});
        // The central header has to be appended before the local one: `local.size()` is at this
        // point the offset where this file's local header will start. Swapping the two steps would
        // make each header point past its own entry. For the fixture's archive the offsets are 0
        // and 52 (30 + 10 for the name + 12 of data).
        central = concat({central,
                          fromHex("504B0102"
                                  "1400"
                                  "1400"
                                  "0000"
                                  "0000"
                                  "00000000"),
                          sizes,
                          fromHex("0000"
                                  "0000"
                                  "0000"
                                  "0000"
                                  "00000000"),
                          littleEndian(local.size(), 4), toBytes(file.name)});
        local = concat({local,
                        fromHex("504B0304"
                                "1400"
                                "0000"
                                "0000"
                                "00000000"),
                        sizes, fromHex("0000"), toBytes(file.name), file.data});
    }
    return concat({local, central,
                   fromHex("504B0506"
                           "0000"
                           "0000"),
                   littleEndian(files.size(), 2), littleEndian(files.size(), 2),
                   littleEndian(central.size(), 4), littleEndian(local.size(), 4),
                   littleEndian(comment.size(), 2), toBytes(comment)});
}

// The returned reader holds a reference, not a copy, so the bytes must outlive it. Passing a
// temporary is fine only when the reader is used up within the same full expression.
ReadAt memoryReader(const Bytes& bytes) {
    return [&bytes](std::uint64_t offset, unsigned char* buffer, std::size_t length) {
        // Comparing the offset first keeps the subtraction from wrapping, and subtracting rather
        // than adding keeps a huge offset plus length from wrapping round to a small sum. A read
        // out of bounds fails the test as well as the read, so the code under test cannot probe
        // past the end and have it pass as an ordinary read error.
        if (offset > bytes.size() || length > bytes.size() - offset) {
            ADD_FAILURE() << "a read of " << length << " bytes at " << offset << " lies beyond "
                          << bytes.size();
            return false;
        }
        std::memcpy(buffer, bytes.data() + offset, length);
        return true;
    };
}

PackageDescription inspectBytes(const Bytes& package) {
    return PackageInspector::inspect(package.size(), memoryReader(package));
}

/// True when `text` is one JSON value (RFC 8259 syntax) with nothing after it but a line break.
class JsonChecker {
public:
    static bool valid(const std::string& text) {
        JsonChecker checker{text};
        // The value must be parsed before the cursor is looked at; `&&` and the braces around the
        // rest keep that order. A single line break is allowed because the tool ends its JSON
        // output with one.
        return checker.value() && (checker.at == text.size() || text.substr(checker.at) == "\n");
    }

private:
    explicit JsonChecker(const std::string& text) : text(text) {}
    bool value() {
        if (at >= text.size()) {
            return false;
        }
        // The first character decides the kind of value, as JSON's grammar allows. Anything
        // unknown, such as a stray comma or a closing bracket, falls to number(), which rejects it
        // for want of a digit.
        switch (text[at]) {
        case '{':
            // An object member is a string, a colon and a value; calling back into value() is what
            // lets containers nest.
            return sequence('}', [this] { return string() && literal(":") && value(); });
        case '[':
            return sequence(']', [this] { return value(); });
        case '"':
            return string();
        case 't':
            return literal("true");
        case 'f':
            return literal("false");
        case 'n':
            return literal("null");
        default:
            return number();
        }
    }
    // Handles objects and arrays alike, with `member` parsing one element. It is entered with the
    // cursor on the opening bracket, which value() has looked at but not consumed.
    bool sequence(char close, const std::function<bool()>& member) {
        ++at;
        // An empty container has to be accepted here, since the loop below demands at least one
        // member.
        if (at < text.size() && text[at] == close) {
            ++at;
            return true;
        }
        // After a comma another member is required, so a trailing comma fails: in "[1,]" the
        // second call meets "]", number() finds no digit, and the loop ends in the false below.
        // Without a comma the closing bracket must follow at once.
        while (member()) {
            if (literal(",")) {
                continue;
            }
            return literal(std::string(1, close));
        }
        return false;
    }
    bool literal(const std::string& word) {
        // On a mismatch the cursor stays where it was, so a caller can try something else at the
        // same place, as sequence() does with the comma and then the closing bracket.
        if (text.compare(at, word.size(), word) != 0) {
            return false;
        }
        at += word.size();
        return true;
    }
    bool string() {
        if (!literal("\"")) {
            return false;
        }
        while (at < text.size() && text[at] != '"') {
            // JSON forbids raw control characters inside strings. The cast matters where char is
            // signed: bytes of UTF-8 from 0x80 up would otherwise be negative and be taken for
            // controls.
            if (static_cast<unsigned char>(text[at]) < 0x20) {
                return false;
            }
            if (text[at] == '\\') {
                ++at;
                if (at < text.size() && text[at] == 'u') {
                    at += 4;
                } else if (at >= text.size() || std::strchr("\"\\/bfnrt", text[at]) == nullptr) {
                    return false;
                }
            }
            ++at;
        }
        // Reached at the closing quote or at the end of the text; in the second case this fails,
        // which is how an unterminated string is caught.
        return literal("\"");
    }
    // Accepts an optional minus and digits, which covers the integers in the reports. A fraction
    // or an exponent is left unread, so the caller then finds neither a comma nor a closing
    // bracket there and fails.
    bool number() {
        std::size_t start = at;
        literal("-");
        while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
            ++at;
        }
        // The last character consumed must be a digit, which rejects a lone "-". Testing `at >
        // start` first keeps `at - 1` from being read when nothing was consumed.
        return at > start && std::isdigit(static_cast<unsigned char>(text[at - 1]));
    }

    const std::string& text;
    std::size_t at = 0;
};

// ---- A genuine package, described in full ----

class InspectorTest : public ::testing::Test {
protected:
    SigningKey key = generateKey("secp384r1");
    const Bytes zip =
        zipArchive({{"readme.txt", toBytes("Hello there\n")}, {"dir/data.bin", Bytes(300, 0xAB)}});
    // The text is 262 bytes: 10 before the run of "n", 250 in it and 2 after. That is longer than
    // the 200 bytes a description keeps, so the cut shows in the tests.
    const std::string json = "{\"notes\":\"" + std::string(250, 'n') + "\"}";
    // A payload record that a later one replaces. Its 21 bytes are deliberately not a ZIP, so the
    // region is well formed only as long as the inspector judges the last payload record and not
    // this one.
    const Bytes earlierPayload = record(PayloadRecord, toBytes("not a ZIP: never read"));
    // Three records, each with a 5-byte header before its data. With a ZIP of 530 bytes they start
    // at 0, 26 and 561 within the region, and the region is 830 bytes long.
    const Bytes region =
        concat({earlierPayload, record(PayloadRecord, zip), record(MetadataRecord, metadataData(json))});
};

TEST_F(InspectorTest, DescribesAGenuinePackage) {
    const Bytes package = signedPackage(key, region, LengthForm::Long82);
    const PackageDescription d = inspectBytes(package);
    EXPECT_EQ(d.fault, "");
    EXPECT_EQ(d.fileSize, package.size());
    EXPECT_EQ(d.magic, toBytes("VORKSF"));
    EXPECT_EQ(d.signatureType, 0);
    ASSERT_TRUE(d.signatureBlock);
    EXPECT_EQ(d.signatureBlock->lengthForm, "82");
    // The form asked for above takes four header bytes: the tag 30, the length byte 82 and two
    // bytes of length.
    EXPECT_EQ(d.signatureBlock->header.size(), 4u);
    // The 7 bytes taken off are the six of the magic and the one of the signature type; the block
    // is what remains between them and the region.
    EXPECT_EQ(d.signatureBlock->size, package.size() - 7 - region.size());
    EXPECT_GE(*d.signatureBlock->rLength, 46u); // 48-byte scalars, rarely shorter
    // A 48-byte scalar whose top bit is set gets a leading 00 in DER so that it stays positive,
    // hence 49 at most.
    EXPECT_LE(*d.signatureBlock->sLength, 49u);
    EXPECT_EQ(*d.regionOffset, package.size() - region.size());
    EXPECT_EQ(*d.regionSize, region.size());
    EXPECT_EQ(d.regionSha256, sha256(region));

    // ASSERT rather than EXPECT, because the loop below indexes three records and would read past
    // the vector if there were fewer.
    ASSERT_EQ(d.recordCount, 3u);
    ASSERT_EQ(d.records.size(), 3u);
    const std::uint64_t start = *d.regionOffset;
    // Offsets are those of the record headers, so the first start moves on by a whole record,
    // header included, while the next line has to add the 5 header bytes to the bare ZIP size.
    const std::uint64_t secondStart = start + earlierPayload.size();
    const std::uint64_t thirdStart = secondStart + 5 + zip.size();
    // The fields are index, type, offset, data length and whether the record counts. The lengths
    // leave out the header. The first payload record does not count because the second has the
    // same type and comes later. The metadata is 2 bytes longer than its JSON for the version in
    // front of it.
    const RecordDescription expected[] = {{0, 0, start, earlierPayload.size() - 5, false},
                                          {1, 0, secondStart, zip.size(), true},
                                          {2, 1, thirdStart, json.size() + 2, true}};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(d.records[i].index, expected[i].index);
        EXPECT_EQ(d.records[i].type, expected[i].type);
        EXPECT_EQ(d.records[i].offset, expected[i].offset);
        EXPECT_EQ(d.records[i].length, expected[i].length);
        EXPECT_EQ(d.records[i].counts, expected[i].counts);
    }
    ASSERT_TRUE(d.metadata);
    EXPECT_EQ(d.metadata->version, 1);
    EXPECT_EQ(d.metadata->jsonLength, json.size());
    EXPECT_EQ(d.metadata->jsonHead, json.substr(0, 200));

    ASSERT_TRUE(d.payload && d.payload->zip);
    // The payload's offset is that of its data, 5 bytes past the offset listed for its record.
    EXPECT_EQ(d.payload->dataOffset, secondStart + 5);
    EXPECT_EQ(d.payload->zip->entryCount, 2u);
    EXPECT_EQ(d.payload->zip->fault, "");
    ASSERT_EQ(d.payload->zip->entries.size(), 2u);
    EXPECT_EQ(d.payload->zip->entries[0].name, "readme.txt");
    EXPECT_EQ(d.payload->zip->entries[0].size, 12u);
    EXPECT_EQ(d.payload->zip->entries[1].name, "dir/data.bin");
    EXPECT_EQ(d.payload->zip->entries[1].compressedSize, 300u);
}

// ---- Malformed packages: the first fault, and what could still be read ----

struct FaultCase {
    const char* name;
    Bytes package;
    const char* fault;         ///< a part of the expected fault
    std::uint64_t recordCount; ///< records still described
};

// Builds the packages from one sound signature block and varied regions. The signature covers
// `goodRegion` alone and so does not match most of the others; that is no obstacle here, since
// these tests inspect without a key and the inspector then looks at structure only.
std::vector<FaultCase> faultCases() {
    SigningKey key = generateKey("secp256r1");
    // Four bytes, just the mark a ZIP begins with, are enough of a payload for the package's own
    // checks. Trouble in reading the ZIP directory is reported apart, in the listing's fault and
    // not in the package's.
    const Bytes payload = record(PayloadRecord, fromHex("504B0304"));
    const Bytes goodRegion = concat({payload, record(MetadataRecord, metadataData("{}"))});
    const Bytes block = reencodeSignature(key.signDigest(sha256(goodRegion)), LengthForm::Shortest);
    auto with = [&](const Bytes& region) { return assemble(block, region); };
    Bytes good = with(goodRegion);
    // A changed magic leaves every later offset as it was, so both records can still be described
    // after the fault is named.
    Bytes wrongMagic = good;
    wrongMagic[2] = 'X';
    // The count shows how far reading got. A bad magic or signature type does not stop it, and
    // neither does a block with the wrong integers, because its length still tells where the
    // region starts. A block whose header or length cannot be used leaves no region, hence 0. A
    // record counts once its 5-byte header is whole: a second header cut after 2 bytes gives 1,
    // while a whole header announcing 5 bytes of data with 2 present gives 2.
    return {
        {"empty file", {}, "the file ends inside the magic", 0},
        {"magic cut short", toBytes("VORK"), "the file ends inside the magic", 0},
        {"wrong magic, the rest intact", wrongMagic, "does not begin with the magic", 2},
        {"signature type 01", assemble(block, goodRegion, 1), "the signature type is 01", 2},
        {"no signature block", concat({toBytes("VORKSF"), {0}}), "ends before the signature block's header",
         0},
        {"block of another tag", concat({toBytes("VORKSF"), {0}, fromHex("3144"), goodRegion}),
         "begins with 31", 0},
        {"length form 80", concat({toBytes("VORKSF"), {0}, fromHex("3080"), goodRegion}), "length byte 80",
         0},
        {"length form 84", concat({toBytes("VORKSF"), {0}, fromHex("308400000010"), goodRegion}),
         "length byte 84", 0},
        {"content below the form's least", concat({toBytes("VORKSF"), {0}, fromHex("3003020101")}),
         "content length 3 is below", 0},
        {"block past the end", concat({toBytes("VORKSF"), {0}, fromHex("3082FFFF"), goodRegion}),
         "runs past the end of the file", 0},
        {"block without r and s", assemble(reencodeSignature(block, LengthForm::Shortest, 2), goodRegion),
         "exactly two INTEGERs", 2},
        {"empty region", with({}), "the signed region is empty", 0},
        {"record header cut", with(concat({payload, fromHex("0100")})), "its 5-byte header runs past", 1},
        {"record past the end",
         with(concat({payload, fromHex("0105000000"
                                       "0100")})),
         "(5 bytes of data) runs past the end", 2},
        {"record of type 02", with(concat({payload, record(2, {}), payload})), "has type 02", 3},
        {"no payload record", with(record(MetadataRecord, metadataData("{}"))), "holds no payload record", 1},
        {"payload not a ZIP", with(record(PayloadRecord, fromHex("504B0506"))), "does not begin with the ZIP",
         1},
        {"metadata of 3 bytes", with(concat({payload, record(MetadataRecord, fromHex("01007B"))})),
         "has 3 bytes; it needs at least 4", 2},
        {"metadata version 2", with(concat({payload, record(MetadataRecord, metadataData("{}", 2))})),
         "version is 2, not 1", 2},
        {"metadata not an object", with(concat({payload, record(MetadataRecord, metadataData("[]"))})),
         "does not begin with \"{\" and end with \"}\"", 2},
        {"metadata with a line break", with(concat({payload, record(MetadataRecord, metadataData("{}\n"))})),
         "does not begin with \"{\" and end with \"}\"", 2},
    };
}

TEST(InspectorFaults, NamesTheFirstFaultAndDescribesWhatItCanRead) {
    for (const FaultCase& c : faultCases()) {
        SCOPED_TRACE(c.name);
        PackageDescription d = inspectBytes(c.package);
        EXPECT_NE(d.fault.find(c.fault), std::string::npos) << d.fault;
        EXPECT_EQ(d.recordCount, c.recordCount);
        // Whatever the damage, a listed record must have its whole header inside the file, even if
        // its data runs past the end.
        for (const RecordDescription& record : d.records) {
            EXPECT_LE(record.offset + 5, c.package.size());
        }
        std::ostringstream json;
        InspectionReport::writeJson(d, json);
        EXPECT_TRUE(JsonChecker::valid(json.str())) << json.str();
        // The text ends with the same fault, on its own line.
        std::ostringstream text;
        InspectionReport::writeText(d, text);
        // Comparing the tail of the report proves that the fault is the last line and not merely
        // present. The min() below keeps the start position from wrapping below zero when the
        // report is shorter than the expected line.
        const std::string last = "fault: " + d.fault + "\n";
        EXPECT_EQ(text.str().substr(text.str().size() - std::min(text.str().size(), last.size())), last)
            << text.str();
    }
}

// A read that fails, wherever it falls, is named: in the pass, the offset that could not be read
// (the region's digest is then not given); in the ZIP directory, the part of it. What was read
// before is still described, and both reports hold.
TEST_F(InspectorTest, AReadThatFailsIsNamedWhereverItFalls) {
    // Over 1 MiB, so that the pass reads it in two pieces.
    const Bytes bigZip = zipArchive({{"big.bin", Bytes(1 << 20, 0x11)}, {"small.txt", toBytes("2")}});
    const Bytes package = signedPackage(
        key, concat({record(PayloadRecord, bigZip), record(MetadataRecord, metadataData(json))}));
    const ReadAt whole = memoryReader(package);
    // The first run, with no failure, records the offset of each read. Later runs repeat the same
    // sequence up to the read made to fail, so a read's position in this list identifies it.
    std::vector<std::uint64_t> offsets;
    const ReadAt counting = [&](std::uint64_t offset, unsigned char* buffer, std::size_t length) {
        offsets.push_back(offset);
        return whole(offset, buffer, length);
    };
    ASSERT_EQ(PackageInspector::inspect(package.size(), counting).fault, "");
    // A copy is taken as the baseline from which each failing run is chosen and its expected
    // offset worked out.
    const std::vector<std::uint64_t> genuine = offsets;
    // At least four reads are needed for both branches below to be exercised: two by the pass over
    // the file and the rest by the ZIP directory reader.
    ASSERT_GT(genuine.size(), 3u);
    ASSERT_EQ(genuine[0], 0u);
    ASSERT_EQ(genuine[1], std::uint64_t{1} << 20);
    for (std::size_t failing = 0; failing < genuine.size(); ++failing) {
        SCOPED_TRACE("read " + std::to_string(failing) + " at " + std::to_string(genuine[failing]));
        std::size_t count = 0;
        const ReadAt failingReader = [&](std::uint64_t offset, unsigned char* buffer, std::size_t length) {
            // The counter goes up on every call, the failing one included, so exactly one read
            // fails in each run. The short circuit then returns false without touching the buffer,
            // as a failed read would.
            return count++ != failing && whole(offset, buffer, length);
        };
        const PackageDescription d = PackageInspector::inspect(package.size(), failingReader);
        // Reads 0 and 1 are the pass itself. Without them there is no digest and no payload
        // description, and the fault belongs to the package.
        if (failing < 2) {
            EXPECT_EQ(d.fault, "the file cannot be read at offset " + std::to_string(genuine[failing]));
            EXPECT_TRUE(d.regionSha256.empty());
            EXPECT_FALSE(d.payload);
        } else {
            // Later reads belong to the ZIP directory. The pass has finished by then, so the
            // package has no fault, its digest is complete, and the failure shows in the listing
            // alone.
            EXPECT_EQ(d.fault, "");
            ASSERT_TRUE(d.payload && d.payload->zip);
            // A read that fails is named as a read, never as a malformed archive.
            const std::string& fault = d.payload->zip->fault;
            EXPECT_NE(fault.find("cannot be read"), std::string::npos) << fault;
            EXPECT_EQ(d.regionSha256,
                      sha256(Bytes(package.begin() + static_cast<long>(*d.regionOffset), package.end())));
        }
        std::ostringstream json;
        InspectionReport::writeJson(d, json);
        EXPECT_TRUE(JsonChecker::valid(json.str())) << json.str();
        std::ostringstream text;
        InspectionReport::writeText(d, text);
        // Each stage leaves its own trace in the text: a failure at the start ends in the fault
        // line, one in the second piece leaves the region known but its digest marked as not read,
        // and a later one appears beside the ZIP directory.
        const char* shown = failing == 0   ? "\nfault: the file cannot be read at offset 0\n"
                            : failing == 1 ? ", SHA-256 (not read)\n"
                                           : "  ZIP directory: ";
        EXPECT_NE(text.str().find(shown), std::string::npos) << text.str();
    }
}

// Under the device's judgement, a package whose first or second piece cannot be read is not
// genuine, and the description names where the read failed.
TEST_F(InspectorTest, AReadThatFailsUnderTheJudgementIsNotGenuine) {
    // One MiB of data plus the headers pushes the package past the first piece, so there is a
    // second piece starting at 1 MiB that can fail.
    const Bytes bigZip = zipArchive({{"big.bin", Bytes(1 << 20, 0x11)}});
    const Bytes package = signedPackage(key, record(PayloadRecord, bigZip));
    TempDir dir;
    spkg_test::writeFile(dir / "key.pem", toBytes(key.publicKeyPem()));
    const DeviceKeys keys = DeviceKeys::load(dir / "key.pem");
    const ReadAt whole = memoryReader(package);
    // Establishes that the key and the package do match when all reads succeed. Without this, the
    // failing runs below could pass for the wrong reason.
    ASSERT_EQ(PackageInspector::inspect(package.size(), whole, keys.ecdsaKeys()).keyCheck->verdict,
              Korvane::Tavrosk::Genuine);
    for (const std::uint64_t failingAt : {std::uint64_t{0}, std::uint64_t{1} << 20}) {
        SCOPED_TRACE(failingAt);
        const ReadAt failingReader = [&](std::uint64_t offset, unsigned char* buffer, std::size_t length) {
            // Fails by offset rather than by count, so repeating the read at that offset fails
            // again and cannot rescue the judgement.
            return offset != failingAt && whole(offset, buffer, length);
        };
        const PackageDescription d =
            PackageInspector::inspect(package.size(), failingReader, keys.ecdsaKeys());
        ASSERT_TRUE(d.keyCheck);
        EXPECT_NE(d.keyCheck->verdict, Korvane::Tavrosk::Genuine);
        EXPECT_FALSE(d.keyCheck->verifying);
        EXPECT_EQ(d.fault, "the file cannot be read at offset " + std::to_string(failingAt));
    }
}

// The text report says what it leaves out: records past the ones listed, the rest of a long name.
TEST_F(InspectorTest, TheTextSaysWhatItLeavesOut) {
    Bytes region;
    // Two records more than the list holds, followed by one more with the long name, make the
    // total exceed the limit by 3, the number the text must give as not listed.
    for (std::size_t i = 0; i < PackageInspector::maxListedRecords + 2; ++i) {
        const Bytes small = record(PayloadRecord, fromHex("504B0304"));
        region.insert(region.end(), small.begin(), small.end());
    }
    // This last payload record falls outside the list but is the one that counts, so its ZIP
    // directory must still be read and shown. Listing and interpreting records are therefore
    // separate limits.
    region = concat({region, record(PayloadRecord, zipArchive({{std::string(5000, 'n'), toBytes("x")}}))});
    const Bytes package = signedPackage(key, region);
    const PackageDescription d = inspectBytes(package);
    EXPECT_EQ(d.fault, "");
    // The count goes on past the limit while the list stops at it; a reader of the description
    // needs both numbers to know that something was left out.
    EXPECT_EQ(d.recordCount, PackageInspector::maxListedRecords + 3);
    EXPECT_EQ(d.records.size(), PackageInspector::maxListedRecords);
    std::ostringstream text;
    InspectionReport::writeText(d, text);
    EXPECT_NE(text.str().find("\n  ... 3 more not listed\n"), std::string::npos);
    EXPECT_NE(text.str().find("\" (first 1024 of 5000 bytes of the name) 1 bytes (1 compressed)\n"),
              std::string::npos);
}

TEST_F(InspectorTest, EveryCutIsAFaultExceptAtTheEndOfARecord) {
    const Bytes package = signedPackage(key, region);
    const std::uint64_t regionStart = package.size() - region.size();
    // The end of the second payload record, 561 bytes into the region. A package that stops here
    // has lost its metadata and is still well formed, so metadata is optional to the inspector.
    const std::uint64_t payloadsEnd = regionStart + earlierPayload.size() + 5 + zip.size();
    // Tries every length from the empty file to the whole package, both ends included.
    for (std::uint64_t size = 0; size <= package.size(); ++size) {
        SCOPED_TRACE(size);
        const Bytes cut(package.begin(), package.begin() + static_cast<long>(size));
        const PackageDescription d = inspectBytes(cut);
        // The end of the first record, 26 bytes into the region, is missing from this condition on
        // purpose: cut there, the payload that is not a ZIP becomes the last one and so the one
        // that counts, which is a fault. A cut right before the region leaves it empty, which is a
        // fault too.
        const bool wellFormed = size == payloadsEnd || size == package.size();
        EXPECT_EQ(d.fault.empty(), wellFormed) << d.fault;
    }
}

// ---- ZIP central directories ----

TEST(ZipDirectoryTest, ReadsTheEntriesBehindAComment) {
    // The comment ends in the end record's own four-byte signature. Taking the last such bytes in
    // the archive would find this false one; the real record starts 36 bytes from the end, 22 for
    // itself and 14 for the comment.
    Bytes archive =
        zipArchive({{"a", toBytes("1")}, {"b/\xC3\xA9t\xC3\xA9", toBytes("22")}}, "a comment PK\x05\x06");
    ZipListing listing = ZipDirectory::read(memoryReader(archive), 0, archive.size());
    EXPECT_EQ(listing.fault, "");
    ASSERT_EQ(listing.entries.size(), 2u);
    EXPECT_EQ(listing.entries[1].name, "b/\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(listing.entries[1].size, 2u);
    // Lengths count bytes, not characters: the name shows five characters, of which the two
    // accented ones take 2 bytes each, giving 7.
    EXPECT_EQ(listing.entries[1].nameLength, 7u);
}

TEST(ZipDirectoryTest, CutsLongNamesToABoundedSize) {
    const std::string longName(5000, 'n');
    Bytes archive = zipArchive({{longName, toBytes("x")}, {"short", {}}});
    ZipListing listing = ZipDirectory::read(memoryReader(archive), 0, archive.size());
    EXPECT_EQ(listing.fault, "");
    ASSERT_EQ(listing.entries.size(), 2u);
    // The shown name is bounded but `nameLength` keeps the real length, so a report can tell how
    // much was cut.
    EXPECT_EQ(listing.entries[0].name, longName.substr(0, ZipDirectory::maxNameShown));
    EXPECT_EQ(listing.entries[0].nameLength, 5000u);
    // Finding the second entry proves that the reader steps over all 5000 bytes of the first name
    // and not merely over the part it keeps.
    EXPECT_EQ(listing.entries[1].name, "short");
}

TEST(ZipDirectoryTest, ReadsTheZip64EndRecordAndSizes) {
    // One entry whose sizes are in its ZIP64 extra field, and end records that point to ZIP64 ones.
    const Bytes name = toBytes("big");
    // The field has the id 1 and a length of 16, then the uncompressed size and the compressed
    // size in that order. The first does not fit in 32 bits (the limit is 4294967295). The second
    // would fit, but its 32-bit field is marked FFFFFFFF as well, so both must come from here.
    const Bytes extra = concat({fromHex("0100"
                                        "1000"),
                                littleEndian(5000000000, 8), littleEndian(4000000000, 8)});
    // Both sizes are FFFFFFFF, the mark that sends a reader to the extra field. The header comes
    // to 69 bytes: 46 fixed, 3 of name and 20 of extra field.
    const Bytes central = concat({fromHex("504B0102"
                                          "2D00"
                                          "2D00"
                                          "0000"
                                          "0000"
                                          "00000000"
                                          "00000000"
                                          "FFFFFFFF"
                                          "FFFFFFFF"
                                          "0300"),
                                  littleEndian(extra.size(), 2),
                                  fromHex("0000"
                                          "0000"
                                          "0000"
                                          "00000000"
                                          "00000000"),
                                  name, extra});
    // Four bytes stand in for the whole local part. They put the central directory at offset 4, so
    // an offset wrongly taken as 0 would show.
    const Bytes local = fromHex("504B0304");
    // The length field holds 44 because it leaves out itself and the signature: 56 bytes in all,
    // less 12. The two counts are both 1, and the directory's size and offset follow as 8-byte
    // values.
    const Bytes zip64End = concat({fromHex("504B0606"), littleEndian(44, 8),
                                   fromHex("2D00"
                                           "2D00"
                                           "00000000"
                                           "00000000"),
                                   littleEndian(1, 8), littleEndian(1, 8), littleEndian(central.size(), 8),
                                   littleEndian(local.size(), 8)});
    // Lies directly before the ordinary end record and gives the offset of the ZIP64 one: 4 + 69 =
    // 73.
    const Bytes locator = concat({fromHex("504B0607"
                                          "00000000"),
                                  littleEndian(local.size() + central.size(), 8), fromHex("01000000")});
    // The counts, size and offset are all set to their highest values, so nothing useful can be
    // read from this record and the reader has to follow the locator.
    const Bytes end = fromHex("504B0506"
                              "0000"
                              "0000"
                              "FFFF"
                              "FFFF"
                              "FFFFFFFF"
                              "FFFFFFFF"
                              "0000");
    const Bytes archive = concat({local, central, zip64End, locator, end});
    ZipListing listing = ZipDirectory::read(memoryReader(archive), 0, archive.size());
    EXPECT_EQ(listing.fault, "");
    EXPECT_TRUE(listing.zip64);
    EXPECT_EQ(listing.entryCount, 1u);
    ASSERT_EQ(listing.entries.size(), 1u);
    EXPECT_EQ(listing.entries[0].size, 5000000000u);
    EXPECT_EQ(listing.entries[0].compressedSize, 4000000000u);
}

TEST(ZipDirectoryTest, NamesWhatCannotBeRead) {
    const Bytes good = zipArchive({{"a", toBytes("1")}, {"b", toBytes("2")}});
    // The archive has no comment, so its end record is exactly the last 22 bytes. Each central
    // header is 47 bytes here (46 and a one-letter name), which puts the two at 94 and 47 bytes
    // before this point.
    const std::size_t endAt = good.size() - 22;
    // Overwrites bytes in a fresh copy, leaving the length and the other offsets unchanged, so
    // each case carries a single defect.
    auto patched = [&](std::size_t at, const Bytes& bytes) {
        Bytes copy = good;
        std::copy(bytes.begin(), bytes.end(), copy.begin() + static_cast<long>(at));
        return copy;
    };
    // Within the end record, offset 10 holds the total entry count and offset 16 the start of the
    // directory. Within a central header, offset 28 holds the name length. A count of 3 with two
    // entries present makes the reader look for entry 2, counted from 0, where the end record
    // already begins. A count of FFFF asks for ZIP64 records that this archive lacks.
    const std::pair<Bytes, const char*> cases[] = {
        {fromHex("504B0304"), "too short to hold a ZIP end record"},
        {Bytes(good.begin(), good.begin() + static_cast<long>(endAt)), "no ZIP end record"},
        {patched(endAt + 16, littleEndian(0x7FFFFFFF, 4)), "does not lie before the end record"},
        {patched(endAt + 10, littleEndian(3, 2)), "entry 2 of the central directory is not at offset"},
        {patched(endAt - 2 * 47, fromHex("504B0000")), "entry 0 of the central directory is not at offset"},
        {patched(endAt - 47 + 28, littleEndian(500, 2)),
         "entry 1 runs past the end of the central directory"},
        {patched(endAt + 10, fromHex("FFFF")), "no ZIP64 locator precedes it"},
    };
    for (const auto& [archive, fault] : cases) {
        SCOPED_TRACE(fault);
        ZipListing listing = ZipDirectory::read(memoryReader(archive), 0, archive.size());
        EXPECT_NE(listing.fault.find(fault), std::string::npos) << listing.fault;
    }
}

TEST(InspectionReportTest, JsonStringsAreValidUtf8WithControlsEscaped) {
    EXPECT_EQ(InspectionReport::jsonString("a\"b\\c\n\x01\x7F"), R"("a\"b\\c\u000a\u0001\u007f")");
    // Well-formed sequences of two, three and four bytes pass through unchanged.
    EXPECT_EQ(InspectionReport::jsonString("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"),
              "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"");
    // A lone continuation byte, an overlong encoding, a surrogate, a cut sequence.
    EXPECT_EQ(InspectionReport::jsonString("\x80"
                                           "\xC0\xAF"
                                           "\xED\xA0\x80"
                                           "\xE2\x82"),
              R"("\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd")");
    // C1 controls (NEL, CSI) and the line and paragraph separators: valid JSON raw, but not for a
    // terminal that shows the JSON.
    EXPECT_EQ(InspectionReport::jsonString("\xC2\x85\xC2\x9B\xE2\x80\xA8\xE2\x80\xA9"),
              R"("\u0085\u009b\u2028\u2029")");
}

// ---- spkg-pack --inspect ----

class InspectToolTest : public InspectorTest {
protected:
    TempDir dir;
    // Declared after `dir` because its initialiser uses it. The file itself does not exist until a
    // test writes it.
    fs::path package = dir / "package.spkg";

    spkg_test::ProcessResult inspect(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args{"--inspect", package.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return spkg_test::runPack(args);
    }
};

TEST_F(InspectToolTest, PrintsTextAndJson) {
    const Bytes bytes = signedPackage(key, region);
    spkg_test::writeFile(package, bytes);
    spkg_test::ProcessResult text = inspect();
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.err, "");
    const std::uint64_t regionStart = bytes.size() - region.size();
    // The lines are looked for one by one, so their order is not checked here. The 21 bytes are
    // the data of the replaced payload record, and 262 is the length of the JSON without its 2
    // version bytes.
    for (const std::string& line :
         {"file: " + std::to_string(bytes.size()) + " bytes\n",
          std::string("magic: 56 4F 52 4B 53 46, signature type: 00\n"),
          "signed region: at " + std::to_string(regionStart) + ", " + std::to_string(region.size()) +
              " bytes",
          std::string("records: 3\n"),
          "  #0 type 00 (payload) at " + std::to_string(regionStart) + ", data 21 bytes\n",
          std::string("  #2 type 01 (metadata) at "),
          std::string("    \"readme.txt\" 12 bytes (12 compressed)\n"),
          std::string("    \"dir/data.bin\" 300 bytes (300 compressed)\n"),
          std::string(", JSON text 262 bytes (first 200): \"{\\\"notes\\\":\\\"nnn"),
          std::string("fault: none\n")}) {
        EXPECT_NE(text.out.find(line), std::string::npos) << line << "\nin:\n" << text.out;
    }
    spkg_test::ProcessResult json = inspect({"--json"});
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_TRUE(JsonChecker::valid(json.out)) << json.out;
    // A complete entry object is matched to pin its member order, and the last part ends in "}"
    // and a line break to pin the fault as the final member.
    for (const char* part :
         {"\"file_size\":", "\"length_form\":\"short\"", "\"record_count\":3",
          "{\"name\":\"readme.txt\",\"name_length\":10,\"size\":12,\"compressed_size\":12}",
          "\"json_length\":262", "\"counts\":false", "\"fault\":null}\n"}) {
        EXPECT_NE(json.out.find(part), std::string::npos) << part;
    }
    // The digest covers the records with their headers, not the magic or the signature block.
    EXPECT_NE(json.out.find("\"sha256\":\"" + Korvane::Tavrosk::Hex::of(sha256(region)) + "\""),
              std::string::npos);
}

// Metadata and ZIP names holding what a terminal acts on (ESC, C1 NEL and CSI, U+2028, U+2029, a
// stray byte) are shown escaped in the text, as \uXXXX in the JSON, never raw.
TEST_F(InspectToolTest, NothingFromThePackageReachesTheTerminalRaw) {
    // The literal is split after \x9B because a hex escape takes as many hex digits as follow:
    // joined, the "31" would become part of it.
    const std::string hostile = "a\x1B[2J\xC2\x85\xC2\x9B"
                                "31m\xE2\x80\xA8\xE2\x80\xA9\xFF";
    const Bytes hostileZip = zipArchive({{"name" + hostile, toBytes("x")}});
    // A raw ESC inside a string is not valid JSON, yet the package still gets status 0 below: the
    // inspector asks for the outer braces and does not parse what lies between them.
    const std::string hostileJson = "{\"n\":\"" + hostile + "\"}";
    spkg_test::writeFile(package,
                         signedPackage(key, concat({record(PayloadRecord, hostileZip),
                                                    record(MetadataRecord, metadataData(hostileJson))})));
    const std::string escaped = "a\\x1B[2J\\u0085\\u009B31m\\u2028\\u2029\\xFF";
    spkg_test::ProcessResult text = inspect();
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("    \"name" + escaped + "\" 1 bytes"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find(": \"{\\\"n\\\":\\\"" + escaped + "\\\"}\"\n"), std::string::npos) << text.out;
    spkg_test::ProcessResult json = inspect({"--json"});
    EXPECT_TRUE(JsonChecker::valid(json.out)) << json.out;
    EXPECT_NE(
        json.out.find("\"name\":\"name" + std::string(R"(a\u001b[2J\u0085\u009b31m\u2028\u2029\ufffd")")),
        std::string::npos)
        << json.out;
    // Searches the whole of both outputs, so a raw byte that slipped through anywhere else in a
    // report is caught too, not just in the two places matched above.
    for (const std::string& out : {text.out, json.out}) {
        for (const std::string raw :
             {"\x1B", "\xC2\x85", "\xC2\x9B", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xFF"}) {
            EXPECT_EQ(out.find(raw), std::string::npos) << out;
        }
    }
}

TEST_F(InspectToolTest, AMalformedPackageIsDescribedWithStatus3) {
    Bytes bytes = signedPackage(key, region);
    bytes.push_back(0x07); // a record of type 07 whose header the file cuts short
    spkg_test::writeFile(package, bytes);
    for (bool json : {false, true}) {
        spkg_test::ProcessResult result =
            inspect(json ? std::vector<std::string>{"--json"} : std::vector<std::string>{});
        // A malformed package is still a successful description: the fault goes to standard output
        // with the rest, standard error stays empty, and the status alone sets it apart.
        EXPECT_EQ(result.status, 3);
        EXPECT_EQ(result.err, "");
        // The three genuine records are 0 to 2, so the stray byte opens record 3, at the last
        // offset of the file.
        const std::string fault = "record 3 at offset " + std::to_string(bytes.size() - 1) +
                                  ": its 5-byte header runs past the end of the file";
        EXPECT_NE(result.out.find(json ? "\"fault\":\"" + fault + "\"}" : "fault: " + fault + "\n"),
                  std::string::npos)
            << result.out;
    }
}

// With a key file, the inspector names the first key that verifies, by position and fingerprint
// (SHA-256 of its DER SubjectPublicKeyInfo); the status tells whether one did.
TEST_F(InspectToolTest, NamesTheKeyOfAKeyFileThatVerifies) {
    spkg_test::writeFile(package, signedPackage(key, region));
    // A second key on a different curve, placed first in the file, so that the match is at
    // position 2 and a result that simply named the first key would fail.
    const SigningKey other = generateKey("brainpoolP256r1");
    const fs::path ring = dir / "keys.pem";
    spkg_test::writeFile(ring, toBytes(other.publicKeyPem() + key.publicKeyPem()));
    const std::string otherPrint = Korvane::Tavrosk::Hex::of(sha256(other.publicKeyDer()));
    const std::string keyPrint = Korvane::Tavrosk::Hex::of(sha256(key.publicKeyDer()));

    spkg_test::ProcessResult text = inspect({"--public-key", ring.string()});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("public keys: 2\n  #1 SHA-256 fingerprint " + otherPrint +
                            "\n  #2 SHA-256 fingerprint " + keyPrint +
                            ", verifies the signature\nfault: none\n"),
              std::string::npos)
        << text.out;
    spkg_test::ProcessResult json = inspect({"--json", "--public-key", ring.string()});
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_TRUE(JsonChecker::valid(json.out)) << json.out;
    // `verifying` is a position counted from 1, matching the #2 of the text, and not an index into
    // `fingerprints`.
    EXPECT_NE(json.out.find("\"public_keys\":{\"checked\":true,\"verifying\":2,\"fingerprints\":[\"" +
                            otherPrint + "\",\"" + keyPrint + "\"]},\"fault\":null}\n"),
              std::string::npos)
        << json.out;
    EXPECT_EQ(inspect().out.find("public keys"), std::string::npos) << "without a key file, as before";

    // With the signer's key gone, the package is still well formed but nothing verifies it, which
    // is status 4 rather than 3.
    spkg_test::writeFile(ring, toBytes(other.publicKeyPem()));
    spkg_test::ProcessResult none = inspect({"--public-key", ring.string()});
    EXPECT_EQ(none.status, 4);
    EXPECT_NE(none.out.find("  no key verifies the signature\n"), std::string::npos) << none.out;
    EXPECT_NE(inspect({"--json", "--public-key", ring.string()}).out.find("\"verifying\":null"),
              std::string::npos);

    // A key file the device would refuse is refused before anything is shown.
    spkg_test::writeFile(ring, toBytes(key.publicKeyPem() + "-----BEGIN PUBLIC KEY-----\nAAAA\n"));
    spkg_test::ProcessResult broken = inspect({"--public-key", ring.string()});
    EXPECT_EQ(broken.status, 2);
    EXPECT_EQ(broken.out, "");
    EXPECT_EQ(broken.err, "spkg-pack: public key '" + ring.string() +
                              "' is refused by the device: block 2: it has no -----END PUBLIC KEY----- line "
                              "before the next block or the end of the file\n");

    // A byte appended to the signed region: the device's 4, and the fault is still named.
    Bytes cut = signedPackage(key, region);
    // The signature covers the region to the end of the file, so the extra byte both changes the
    // digest and leaves a cut record. Status 4 takes precedence over the 3 this package would get
    // without a key.
    cut.push_back(0x07);
    spkg_test::writeFile(package, cut);
    spkg_test::writeFile(ring, toBytes(key.publicKeyPem()));
    spkg_test::ProcessResult appended = inspect({"--public-key", ring.string()});
    EXPECT_EQ(appended.status, 4);
    EXPECT_NE(appended.out.find("  no key verifies the signature\nfault: record 3 at offset "),
              std::string::npos)
        << appended.out;
}

// A package of several 1 MiB pieces is judged whole under a key file, and of two metadata records
// the JSON names the last one, which counts, alone.
TEST_F(InspectToolTest, JudgesALargePackageAndNamesTheMetadataThatCounts) {
    // 3 MiB and 17 bytes, 3145745 in all, so that the package spans several pieces and does not
    // end on a piece boundary.
    const Bytes bigZip = zipArchive({{"big.bin", Bytes(3 * 1024 * 1024 + 17, 0x5A)}});
    // The metadata records stand on both sides of the payload, so the first is met long before the
    // one that replaces it.
    const Bytes large =
        concat({record(MetadataRecord, metadataData(R"({"first":1})")), record(PayloadRecord, bigZip),
                record(MetadataRecord, metadataData(R"({"last":2})"))});
    spkg_test::writeFile(package, signedPackage(key, large));
    const fs::path ring = dir / "key.pem";
    spkg_test::writeFile(ring, toBytes(key.publicKeyPem()));
    // The same checks run with and without a key file, so that judging the signature cannot change
    // what is described.
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{"--json"},
          std::vector<std::string>{"--json", "--public-key", ring.string()}}) {
        const std::string label = options.size() > 1 ? "under the key" : "without a key";
        spkg_test::ProcessResult json = inspect(options);
        EXPECT_EQ(json.status, 0) << label << ": " << json.err;
        EXPECT_TRUE(JsonChecker::valid(json.out)) << label << ": " << json.out;
        EXPECT_NE(json.out.find(R"("json_head":"{\"last\":2}"})"), std::string::npos)
            << label << ": " << json.out;
        // The word occurs in the replaced metadata and must be absent from the entire output,
        // which shows that none of that record's text is reported.
        EXPECT_EQ(json.out.find("first"), std::string::npos) << label << ": " << json.out;
        EXPECT_NE(json.out.find("\"sha256\":\"" + Korvane::Tavrosk::Hex::of(sha256(large)) + "\""),
                  std::string::npos)
            << label;
        EXPECT_NE(json.out.find("{\"name\":\"big.bin\",\"name_length\":7,\"size\":3145745"),
                  std::string::npos)
            << label << ": " << json.out;
        if (options.size() > 1) {
            EXPECT_NE(json.out.find("\"public_keys\":{\"checked\":true,\"verifying\":1,"), std::string::npos)
                << json.out;
        }
    }
}

TEST_F(InspectToolTest, SaysWhenAnIntegerOfTheSignatureCannotBeRead) {
    // A SEQUENCE of two NULLs where r and s belong.
    spkg_test::writeFile(package, concat({toBytes("VORKSF"), fromHex("00300405000500")}));
    spkg_test::ProcessResult result = inspect({});
    EXPECT_EQ(result.status, 3);
    EXPECT_NE(result.out.find("content 4 bytes; r unreadable, s unreadable\n"), std::string::npos)
        << result.out;
}

TEST_F(InspectToolTest, RefusesAFileThatIsNotRegularAtOnce) {
    // Opening a FIFO for reading normally blocks until a writer appears, and none does here. The
    // tool has to find out the file's type without such an open, or this test would hang instead
    // of failing.
    ASSERT_EQ(::mkfifo(package.c_str(), 0600), 0);
    spkg_test::ProcessResult result = inspect();
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err,
              "spkg-pack: package '" + package.string() + "' is not a regular file (it is a FIFO)\n");
    EXPECT_EQ(result.out, "");
}

} // namespace
