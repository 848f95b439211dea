// SPDX-License-Identifier: Apache-2.0
// The push-driven package reader: the same findings whatever the chunk sizes, every fault of the
// format with the status it means, the records that count and the 2 GiB limit as bytes arrive.
#include "format/PackageReader.h"
#include "format/PackageEncoder.h"
#include "support/Bytes.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using Korvane::Tavrosk::PackageFault;
using Korvane::Tavrosk::PackageReader;
using Korvane::Tavrosk::RecordInfo;
using spkg_test::Bytes;
using spkg_test::concat;
using spkg_test::fromHex;
using spkg_test::toBytes;

/// Writes down everything the reader reports, so that two readings can be compared whole.
class Recorder : public PackageReader::Listener {
public:
    // Only the block's size goes into the log. The log is one string for all events, so comparing
    // it checks their order as well as their values.
    void signatureBlockRead(std::span<const unsigned char> block) override {
        log += "block(" + std::to_string(block.size()) + ")";
    }
    // Region bytes are joined and kept out of the log: the number of calls may change with the
    // chunk size, while the joined bytes must not.
    void regionBytes(std::span<const unsigned char> bytes) override {
        region.append(bytes.begin(), bytes.end());
    }
    void recordStarted(const RecordInfo& record) override {
        log += "record(" + std::to_string(record.index) + "," + std::to_string(record.type) + "," +
               std::to_string(record.offset) + "," + std::to_string(record.length) + ")";
    }
    void contentBytes(const RecordInfo& record, std::uint64_t offset,
                      std::span<const unsigned char> bytes) override {
        // The first bytes of a record create its entry here, empty, so the offset expected next is
        // simply the number of bytes held so far. A gap, a repeat or a swapped piece fails the
        // check below.
        std::string& content = contents[record.index];
        EXPECT_EQ(offset, content.size()) << "content of record " << record.index << " out of order";
        content.append(bytes.begin(), bytes.end());
    }

    std::string log;
    std::string region;
    std::map<std::uint64_t, std::string> contents;
};

/// A block with the shape of a signature (r = s = 1): the reader judges shapes, not signatures.
const Bytes block = fromHex("3006020101020101");

// Builds a record as five header bytes, the type and then the length in 32 bits with the low byte
// first, followed by the data. Nine bytes of type 0 give 00 09 00 00 00 and then the data. The
// length does not count the header.
Bytes record(std::uint8_t type, const Bytes& data) {
    const auto length = static_cast<std::uint32_t>(data.size());
    return concat({{type, static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
                    static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 24)},
                   data});
}
// The data begins with "PK\x03\x04", the mark the reader wants of a payload. With the default text
// it is 7 bytes long, and the whole record 12; offsets expected in the tests below rest on that.
Bytes payload(const std::string& data = "zip") {
    return record(0, concat({fromHex("504B0304"), toBytes(data)}));
}
// The version takes two bytes, low byte first, ahead of the JSON: {1, 0} is version 1 and {0, 1}
// is version 256. Both bytes count towards the record's length.
Bytes metadata(const std::string& json, const Bytes& version = {1, 0}) {
    return record(1, concat({version, toBytes(json)}));
}
// Puts 6 bytes of magic, a zero type byte and the 8-byte block before the region, which therefore
// starts at offset 15 in every package built here.
Bytes package(const Bytes& region) {
    return concat({toBytes("VORKSF"), {0}, block, region});
}

// Keeps what one reading found after its reader is gone. `fault` and `status` hold no value until
// readInChunks sets them.
struct Reading {
    Recorder recorder;
    PackageFault fault;
    int status;
};

/// The verdict the verifier reaches from the reader's findings when the key is usable and the
/// signature matches: 3 for the header, the block's header or the region's size, 5 for the records.
int verdictOf(const PackageReader& reader) {
    // The order matters: these three findings outrank a fault in the records. A block cut short
    // may still count as accepted, as 30 06 02 01 does, and then the verdict is 5 through
    // recordsFault, not 3.
    if (reader.headerFault() != PackageFault::None || !reader.blockAccepted() || reader.regionTooLarge()) {
        return 3;
    }
    return reader.recordsFault() == PackageFault::None ? 0 : 5;
}

/// Reads `bytes` in chunks of `chunk` bytes (0: all at once).
void readInChunks(const Bytes& bytes, std::size_t chunk, Reading& reading) {
    PackageReader reader(reading.recorder);
    const std::span<const unsigned char> all(bytes);
    // A chunk of 0 becomes the full size, so the loop runs once. Otherwise the last piece is cut
    // to what is left: 20 bytes in chunks of 7 go in as 7, 7 and 6. Empty input never enters the
    // loop, so a step of 0 cannot make it spin.
    for (std::size_t at = 0; at < all.size(); at += chunk == 0 ? all.size() : chunk) {
        reader.feed(all.subspan(at, std::min(chunk == 0 ? all.size() : chunk, all.size() - at)));
    }
    // The reader has to be told that the input ended: "VORK" is a good beginning until nothing
    // follows it. The fault and the verdict are therefore taken after this call.
    reader.finish();
    reading.fault = reader.firstFault().fault;
    reading.status = verdictOf(reader);
}

// One row of the table. The name becomes part of a GoogleTest test name, so it must be unique and
// made of letters, digits or underscores.
struct FaultCase {
    const char* name;
    Bytes bytes;
    PackageFault fault;
    int status;
};

class PackageReaderFaults : public testing::TestWithParam<FaultCase> {};

// The reading in one piece is held against the table, and the readings in chunks against that one.
// A wrong expectation thus fails once, and a dependence on chunk sizes shows up under its chunk
// size.
TEST_P(PackageReaderFaults, FirstFaultAndStatusDoNotDependOnChunkSizes) {
    const FaultCase& c = GetParam();
    Reading whole;
    readInChunks(c.bytes, 0, whole);
    EXPECT_EQ(whole.fault, c.fault);
    EXPECT_EQ(whole.status, c.status);
    // The sizes place the cuts differently. 1 splits every field, 2 ends a chunk right behind the
    // magic, 5 cuts the magic and later ends exactly at offset 15, 7 ends behind the type byte,
    // and 13 ends inside the block.
    for (const std::size_t chunk : {1U, 2U, 5U, 7U, 13U}) {
        Reading pieces;
        readInChunks(c.bytes, chunk, pieces);
        EXPECT_EQ(pieces.fault, whole.fault) << "chunks of " << chunk;
        EXPECT_EQ(pieces.status, whole.status) << "chunks of " << chunk;
        EXPECT_EQ(pieces.recorder.log, whole.recorder.log) << "chunks of " << chunk;
        EXPECT_EQ(pieces.recorder.region, whole.recorder.region) << "chunks of " << chunk;
        EXPECT_EQ(pieces.recorder.contents, whole.recorder.contents) << "chunks of " << chunk;
    }
}

// These rows are built at start-up by package(), which reads `block`, so the table must stay below
// that definition in this file. Rows that test the records keep the bytes before them valid, so
// that the fault named is the first one met. In RecordRunsPastTheEnd, for example, the header 01
// 0A 00 00 00 claims 10 bytes and only 2 follow.
const FaultCase faultCases[] = {
    {"Genuine", package(concat({payload(), metadata("{}")})), PackageFault::None, 0},
    {"MetadataFirst", package(concat({metadata("{\"a\":1}"), payload()})), PackageFault::None, 0},
    {"LaterPayloadCounts", package(concat({record(0, toBytes("no zip")), payload()})), PackageFault::None, 0},
    {"Empty", {}, PackageFault::MagicCutShort, 3},
    {"HalfAMagic", toBytes("VORK"), PackageFault::MagicCutShort, 3},
    {"OtherMagic", concat({toBytes("VORKSG"), {0}, block, payload()}), PackageFault::Magic, 3},
    {"MagicAlone", toBytes("VORKSF"), PackageFault::TypeMissing, 3},
    {"TypeOne", concat({toBytes("VORKSF"), {1}, block, payload()}), PackageFault::SignatureType, 3},
    {"NoBlock", concat({toBytes("VORKSF"), {0}}), PackageFault::BlockHeaderMissing, 3},
    {"BlockOfOtherTag", concat({toBytes("VORKSF"), {0}, fromHex("3106020101020101"), payload()}),
     PackageFault::BlockTag, 3},
    {"LengthForm80", concat({toBytes("VORKSF"), {0}, fromHex("3080020101020101")}),
     PackageFault::BlockLengthForm, 3},
    {"LengthForm84", concat({toBytes("VORKSF"), {0}, fromHex("308400000006020101020101")}),
     PackageFault::BlockLengthForm, 3},
    {"ContentWithinFiveBytes", concat({toBytes("VORKSF"), {0}, fromHex("3003020100"), payload()}),
     PackageFault::BlockContentTooShort, 3},
    // Over zeros where the package ends, 30 82 01 reads as a 256-byte block: cut short, not refused.
    {"EndsAmongLengthBytesOfAnAcceptedForm", concat({toBytes("VORKSF"), {0}, fromHex("308201")}),
     PackageFault::BlockHeaderCutShort, 5},
    {"EndsAmongLengthBytesOfARefusedForm", concat({toBytes("VORKSF"), {0}, fromHex("3081")}),
     PackageFault::BlockHeaderCutShort, 3},
    {"BlockCutShort", concat({toBytes("VORKSF"), {0}, fromHex("30060201")}), PackageFault::BlockCutShort, 5},
    {"RegionEmpty", package({}), PackageFault::RegionEmpty, 5},
    {"MetadataOnly", package(metadata("{}")), PackageFault::NoPayload, 5},
    {"UnknownTypeAfterPayload", package(concat({payload(), record(2, {})})), PackageFault::RecordType, 5},
    {"RecordHeaderCutShort", package(concat({payload(), fromHex("0001")})),
     PackageFault::RecordHeaderCutShort, 5},
    {"RecordRunsPastTheEnd", package(concat({payload(), fromHex("010A000000"), toBytes("{}")})),
     PackageFault::RecordCutShort, 5},
    {"PayloadOfThreeBytes", package(record(0, fromHex("504B03"))), PackageFault::PayloadNotZip, 5},
    {"PayloadNotZip", package(record(0, toBytes("PK\x05\x06"))), PackageFault::PayloadNotZip, 5},
    {"MetadataOfThreeBytes", package(concat({payload(), record(1, fromHex("01007B"))})),
     PackageFault::MetadataTooShort, 5},
    {"MetadataVersion2", package(concat({payload(), metadata("{}", {2, 0})})), PackageFault::MetadataVersion,
     5},
    {"MetadataVersion256", package(concat({payload(), metadata("{}", {0, 1})})),
     PackageFault::MetadataVersion, 5},
    {"MetadataVersion0", package(concat({payload(), metadata("{}", {0, 0})})), PackageFault::MetadataVersion,
     5},
    {"JsonWithLineEnd", package(concat({payload(), metadata("{}\n")})), PackageFault::MetadataNotObject, 5},
    {"JsonArray", package(concat({payload(), metadata("[]")})), PackageFault::MetadataNotObject, 5},
    // A record of no bytes that ends the region is a whole record, judged as any other.
    {"EmptyMetadataAtTheEnd", package(concat({payload(), record(1, {})})), PackageFault::MetadataTooShort, 5},
    {"EmptyPayloadAtTheEnd", package(concat({payload(), record(0, {})})), PackageFault::PayloadNotZip, 5},
};

INSTANTIATE_TEST_SUITE_P(Table, PackageReaderFaults, testing::ValuesIn(faultCases),
                         [](const testing::TestParamInfo<FaultCase>& tested) { return tested.param.name; });

// Fed a byte at a time, then whole. Two payloads surround one metadata record, so the test can
// tell the last payload from the first as the one that counts.
TEST(PackageReader, ReportsRecordsTheirContentsAndTheOnesThatCount) {
    const Bytes region = concat({payload("first"), metadata("{\"v\":1}"), payload("second")});
    Reading reading;
    readInChunks(package(region), 1, reading);
    ASSERT_EQ(reading.fault, PackageFault::None);
    // Offsets count from the start of the package and point at a record's header. The first record
    // is at 15 and takes 5 + 9 bytes, so the second is at 29 and the third at 43. The metadata's
    // length of 9 is 2 version bytes and 7 of JSON.
    EXPECT_EQ(reading.recorder.log, "block(8)record(0,0,15,9)record(1,1,29,9)record(2,0,43,10)");
    EXPECT_EQ(reading.recorder.region, std::string(region.begin(), region.end()));
    EXPECT_EQ(reading.recorder.contents.at(1), "{\"v\":1}"); // the JSON text alone, behind the version
    EXPECT_EQ(reading.recorder.contents.at(2), "PK\x03\x04second");

    // The reader inside readInChunks is gone when that function returns, so questions put to the
    // reader itself need a second reading.
    Recorder recorder;
    PackageReader reader(recorder);
    const Bytes bytes = package(region);
    reader.feed(bytes);
    reader.finish();
    // Stops the test here if either is missing, since the lines below look through both.
    ASSERT_TRUE(reader.payload() && reader.metadata());
    EXPECT_EQ(reader.payload()->record.index, 2u);
    EXPECT_EQ(reader.metadata()->record.index, 1u);
    EXPECT_EQ(reader.metadataVersion(), 1);
    EXPECT_EQ(reader.regionOffset(), 15u);
    EXPECT_EQ(reader.regionSize(), region.size());
    EXPECT_EQ(reader.recordCount(), 3u);
}

TEST(PackageReader, FaultsCarryTheRecordAndValueThatDescribeThem) {
    Recorder recorder;
    PackageReader reader(recorder);
    // Two unknown types in a row: the fault reported must stay with the first, type 7, although
    // type 9 comes after it.
    reader.feed(package(concat({payload(), record(7, toBytes("xyz")), record(9, {})})));
    reader.finish();
    const auto& fault = reader.firstFault();
    ASSERT_EQ(fault.fault, PackageFault::RecordType);
    ASSERT_TRUE(fault.record.has_value());
    EXPECT_EQ(fault.record->index, 1u);
    // The region starts at 15 and the payload before this record takes 5 + 7 bytes, so its header
    // is at 27.
    EXPECT_EQ(fault.record->offset, 27u);
    EXPECT_EQ(fault.value, 7u);
    EXPECT_EQ(reader.recordCount(), 3u) << "the walk goes on behind an unknown type";
}

// finish() is never called here: each answer must come from the bytes fed so far, which lets a
// caller stop early.
TEST(PackageReader, HeaderAndBlockAreDecidedBeforeTheRegionArrives) {
    Recorder recorder;
    PackageReader reader(recorder);
    reader.feed(toBytes("VORKSF"));
    EXPECT_FALSE(reader.headerDone());
    // The seventh byte completes the header. Its fault does not stop the reader, which goes on to
    // judge the block fed next.
    reader.feed(Bytes{1});
    EXPECT_TRUE(reader.headerDone());
    EXPECT_EQ(reader.headerFault(), PackageFault::SignatureType);
    // Two bytes do not settle the block's header; the five fed by the next call do. 30 03
    // announces an element of 2 + 3 = 5 bytes in all, which is too short to be accepted.
    reader.feed(fromHex("3003"));
    EXPECT_FALSE(reader.blockHeaderDone());
    reader.feed(fromHex("020100"));
    EXPECT_TRUE(reader.blockHeaderDone());
    EXPECT_FALSE(reader.blockAccepted());
}

TEST(PackageReader, TheRegionLimitIsJudgedFromTheSizeOrAsTheBytesArrive) {
    const std::uint64_t limit = (std::uint64_t{1} << 31) - 1;
    const Bytes start = package({});
    for (const std::uint64_t regionSize : {limit, limit + 1}) {
        Recorder recorder;
        // Here the reader is told the total size. After the 15 bytes before the region it can
        // already judge the limit, without one byte of the region: 2^31 - 1 passes and 2^31 does
        // not.
        PackageReader reader(recorder, start.size() + regionSize);
        reader.feed(start);
        EXPECT_EQ(reader.regionTooLarge(), regionSize > limit);
    }

    // A stream of unknown size: one record claiming 4 GiB, fed 1 MiB at a time.
    PackageReader::Listener ignoring;
    // No size is given, so only counting can find the excess. The listener is the plain base class
    // because a Recorder would store the whole 2 GiB.
    PackageReader reader(ignoring);
    reader.feed(concat({start, fromHex("00FFFFFFFF504B0304")}));
    const Bytes zeros(1 << 20);
    // Counts region bytes only: the 5-byte record header and the 4 bytes of "PK\x03\x04" already
    // sent, not the 15 bytes before them.
    std::uint64_t fed = 9;
    // After 2047 rounds `fed` is 2146435081, still within 2147483647. Round 2048 brings it to
    // 2147483657, so the limit is crossed in the middle of a chunk and the loop ends.
    while (fed <= limit) {
        EXPECT_FALSE(reader.regionTooLarge());
        reader.feed(zeros);
        fed += zeros.size();
    }
    EXPECT_TRUE(reader.regionTooLarge());
    EXPECT_EQ(reader.firstFault().fault, PackageFault::RegionTooLarge);
    reader.finish();
    // The record claimed far more than arrived, yet the verdict is 3 and not 5, because verdictOf
    // asks about the region's size before the records.
    EXPECT_EQ(verdictOf(reader), 3);
}

TEST(PackageReader, ABlockCutShortIsZeroFilledAndLeavesNoRegion) {
    Recorder recorder;
    PackageReader reader(recorder);
    // 30 06 announces 8 bytes in all and only 3 arrive. The other 5 read as zeros, and the block's
    // header is judged over them.
    reader.feed(concat({toBytes("VORKSF"), {0}, fromHex("300602")}));
    reader.finish();
    EXPECT_TRUE(reader.blockAccepted());
    EXPECT_FALSE(reader.blockComplete());
    EXPECT_EQ(Bytes(reader.signatureBlock().begin(), reader.signatureBlock().end()),
              fromHex("3006020000000000"));
    EXPECT_FALSE(reader.regionOffset().has_value());
    EXPECT_EQ(recorder.log, "") << "an incomplete block is never reported as read";
}

TEST(PackageEncoder, SequenceHeaderWritesEachLengthFormAndRefusesWhatItCannotHold) {
    using Korvane::Tavrosk::Format::LengthForm;
    struct Case {
        std::size_t length;
        LengthForm form;
        const char* hex; ///< nullptr: the form cannot hold the length
    };
    // The shortest form changes after 127, 255 and 65535, and ends at 0xFFFFFF. A form asked for
    // by name is kept even where a shorter one would do: 68 is 44, 81 44 or 82 00 44. A length too
    // big for the named form gives no header.
    const Case cases[] = {
        {68, LengthForm::Shortest, "3044"},
        {68, LengthForm::Short, "3044"},
        {0, LengthForm::Short, "3000"},
        {127, LengthForm::Short, "307F"},
        {128, LengthForm::Shortest, "308180"},
        {255, LengthForm::Shortest, "3081FF"},
        {256, LengthForm::Shortest, "30820100"},
        {65536, LengthForm::Shortest, "3083010000"},
        {0xFFFFFF, LengthForm::Shortest, "3083FFFFFF"},
        {68, LengthForm::Long81, "308144"},
        {68, LengthForm::Long82, "30820044"},
        {65535, LengthForm::Long82, "3082FFFF"},
        {0, LengthForm::Long83, "3083000000"},
        {128, LengthForm::Short, nullptr},
        {256, LengthForm::Long81, nullptr},
        {65536, LengthForm::Long82, nullptr},
        {0x1000000, LengthForm::Long83, nullptr},
        {0x1000000, LengthForm::Shortest, nullptr},
    };
    for (const Case& c : cases) {
        const auto header = Korvane::Tavrosk::Format::sequenceHeader(c.length, c.form);
        if (c.hex == nullptr) {
            EXPECT_FALSE(header.has_value()) << c.length;
        } else {
            // Comparing optionals makes a header that is missing fail the check without being
            // looked into.
            EXPECT_EQ(header, std::optional<Bytes>(fromHex(c.hex))) << c.length << " as " << c.hex;
        }
    }
}

TEST(PackageEncoder, SignedRegionSizeCountsRecordHeadersAndTheVersion) {
    namespace Format = Korvane::Tavrosk::Format;
    constexpr std::uint64_t twoGiB = Format::largestSignedRegion + 1;
    // A payload of 4 bytes takes 5 + 4 = 9, and JSON of 2 bytes takes 5 + 2 + 2 = 9 with its
    // version. Without metadata its header and version are not counted either.
    EXPECT_EQ(Format::signedRegionSize(4, 2), 18u);
    EXPECT_EQ(Format::signedRegionSize(4, std::nullopt), 9u);
    // A size one past the largest region is still returned as a number, so comparing it with the
    // limit is left to the caller.
    EXPECT_EQ(Format::signedRegionSize(twoGiB - 5, std::nullopt), twoGiB);
}

} // namespace
