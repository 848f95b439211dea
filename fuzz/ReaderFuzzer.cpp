// SPDX-License-Identifier: Apache-2.0
// Reads the input as a whole package with the package reader three times: in one piece; one byte
// at a time wherever a piece's end can change what the reader does (around the header, the
// signature block, its INTEGERs, each record's header, data and end, and the package's end) and in
// one piece between those; and in pieces whose sizes the input's own bytes choose (1 to 64 bytes,
// times 1, 8, 64 or 512). Every reading must report the same things in the same order and reach the same
// findings. Where the reader finds the signed region, its verdict on the records and what it hands
// out of the records that count must match the plain reading of the records in the fuzz support
// (its one independent reading).

#include "FuzzSupport.h"
#include "format/Der.h"
#include "format/PackageReader.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using Korvane::Tavrosk::PackageFault;
using Korvane::Tavrosk::PackageReader;
using Korvane::Tavrosk::RecordInfo;
namespace Format = Korvane::Tavrosk::Format;
namespace Fuzz = Korvane::Tavrosk::Fuzz;

namespace {

/// Everything a reading reported and found, written down so that readings compare whole. The
/// reading in one piece keeps the region's and the contents' bytes; every other reading checks
/// those it is handed against that one's as they arrive, and keeps their sizes only.
class Reading : public PackageReader::Listener {
public:
    /// One report: the signature block read (its size), or a record started.
    struct Report {
        bool block = false;
        std::uint64_t blockSize = 0;
        RecordInfo record;

        bool operator==(const Report& other) const {
            return block == other.block && blockSize == other.blockSize &&
                   record.index == other.record.index && record.type == other.record.type &&
                   record.offset == other.record.offset && record.length == other.record.length;
        }
    };

    /// A reading that keeps the bytes; given `reference`, one checked against its reports and bytes
    /// as they arrive.
    explicit Reading(const Reading* reference = nullptr) : reference(reference) {
        if (reference != nullptr) {
            contentSizes.resize(reference->contentSizes.size());
        }
    }

    SPKG_FUZZ_BOOKKEEPING void signatureBlockRead(std::span<const unsigned char> block) override {
        report(Report{true, block.size(), {}});
    }
    SPKG_FUZZ_BOOKKEEPING void regionBytes(std::span<const unsigned char> bytes) override {
        if (reference == nullptr) {
            append(region, bytes);
        } else if (!sameAs(reference->region, regionSize, bytes)) {
            Fuzz::fail("reading in pieces handed out other region bytes than reading in one piece");
        }
        regionSize += bytes.size();
    }
    SPKG_FUZZ_BOOKKEEPING void recordStarted(const RecordInfo& record) override {
        report(Report{false, 0, record});
    }
    SPKG_FUZZ_BOOKKEEPING void contentBytes(const RecordInfo& record, std::uint64_t offset,
                                            std::span<const unsigned char> bytes) override {
        if (record.index >= contentSizes.size()) {
            contentSizes.resize(record.index + 1);
        }
        std::uint64_t& size = contentSizes[record.index];
        if (offset != size || bytes.empty()) {
            Fuzz::fail("content handed out out of order or in empty pieces");
        }
        if (reference == nullptr) {
            if (record.index >= contents.size()) {
                contents.resize(record.index + 1);
            }
            append(contents[record.index], bytes);
        } else if (!sameAs(reference->contentOf(record.index), offset, bytes)) {
            Fuzz::fail("reading in pieces handed out other content than reading in one piece");
        }
        size += bytes.size();
    }

    /// The content handed out of the record with the index (empty when there was none).
    const std::string& contentOf(std::uint64_t index) const {
        static const std::string none;
        return index < contents.size() ? contents[index] : none;
    }

    /// Writes down what the reader found once the package ended.
    void noteFindings(const PackageReader& reader) {
        const auto& fault = reader.firstFault();
        findings =
            std::to_string(static_cast<int>(fault.fault)) + " " + std::to_string(fault.value) + " " +
            (fault.record ? std::to_string(fault.record->index) + "@" + std::to_string(fault.record->offset)
                          : "-") +
            (reader.regionTooLarge() ? " too large" : "") + " records " +
            std::to_string(static_cast<int>(reader.recordsFault())) + " count " +
            std::to_string(reader.recordCount()) + " region " +
            std::to_string(reader.regionOffset().value_or(0)) + "+" + std::to_string(reader.regionSize()) +
            " block " + std::to_string(reader.signatureBlock().size()) +
            (reader.blockAccepted() ? " accepted" : "") + (reader.blockComplete() ? " complete" : "");
    }

    std::vector<Report> reports; ///< in the order they came; kept by the reading without a reference only
    std::size_t reportCount = 0;
    std::string region; ///< kept by the reading without a reference only
    std::uint64_t regionSize = 0;
    std::vector<std::string> contents; ///< by record index; kept by the reading without a reference only
    std::vector<std::uint64_t> contentSizes; ///< by record index
    std::string findings;
    std::optional<PackageReader> reader; ///< the reader that reported to this reading

private:
    /// Keeps the report, or checks it against the reference's report in the same place.
    SPKG_FUZZ_BOOKKEEPING void report(const Report& next) {
        if (reference == nullptr) {
            reports.push_back(next);
        } else if (reportCount >= reference->reports.size() || !(reference->reports[reportCount] == next)) {
            Fuzz::fail("reading in pieces reported otherwise than reading in one piece");
        }
        ++reportCount;
    }
    /// Appends the bytes in one copy (an iterator pair would build a string of them first).
    SPKG_FUZZ_BOOKKEEPING static void append(std::string& text, std::span<const unsigned char> bytes) {
        text.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    /// Whether the text holds the bytes at the offset.
    SPKG_FUZZ_BOOKKEEPING static bool sameAs(const std::string& text, std::uint64_t offset,
                                             std::span<const unsigned char> bytes) {
        return offset <= text.size() && bytes.size() <= text.size() - offset &&
               std::memcmp(text.data() + offset, bytes.data(), bytes.size()) == 0;
    }

    const Reading* reference;
};

/// Reads the package in pieces whose sizes `nextSize` gives for the offset of the piece (never 0),
/// and notes the findings.
template <typename SizeSource>
SPKG_FUZZ_BOOKKEEPING void readInPieces(std::span<const std::uint8_t> package, Reading& reading,
                                        SizeSource nextSize) {
    PackageReader& reader = reading.reader.emplace(reading, package.size());
    for (std::size_t at = 0; at < package.size();) {
        const std::size_t size = std::min(nextSize(at), package.size() - at);
        reader.feed(package.subspan(at, size));
        at += size;
    }
    reader.finish();
    reading.noteFindings(reader);
}

/// How many records, counted from the first, have their boundaries read byte by byte (the last has too).
constexpr std::size_t recordsReadAtTheirBoundaries = 16;

/// The package offsets where a piece's end can change what the reader does, as the reading in one
/// piece found the package, in order: its start, the signature block's start and content, the
/// INTEGERs r and s in it (their headers, content and ends, and where one longer than the check reads is
/// cut), the signed region's start, the first records' and the last record's header, data and end,
/// and the package's end.

SPKG_FUZZ_BOOKKEEPING std::vector<std::uint64_t> boundariesOf(std::span<const std::uint8_t> package,
                                                              const Reading& whole) {
    std::vector<std::uint64_t> boundaries{0};
    // Those past the package's end (a block or a record cut short) are where it ends.
    const auto add = [&](std::uint64_t offset) {
        boundaries.push_back(std::min<std::uint64_t>(offset, package.size()));
    };
    add(Format::headerSize);
    const PackageReader& reader = *whole.reader;
    if (reader.blockAccepted()) {
        const Format::BlockHeader& header = reader.signatureBlockHeader();
        const std::size_t content = Format::headerSize + header.headerSize;
        const std::size_t end = Format::headerSize + header.blockSize();
        add(content);
        // r, then s, read over what the package holds of the block.
        const std::span<const std::uint8_t> block =
            package.first(std::min(end, package.size())).subspan(std::min(content, package.size()));
        std::size_t at = 0;
        for (int integer = 0; integer < 2; ++integer) {
            const std::optional<std::size_t> length = Format::readTagAndLength(block, at, Format::integerTag);
            if (!length) {
                break;
            }
            add(content + at);
            if (*length > Format::largestIntegerSize) {
                add(content + at + Format::largestIntegerSize + 1);
            }
            add(content + at + *length);
            at += *length;
        }
        add(end);
    }
    // The reader treats every record alike, whatever its index: the boundaries of the first records
    // and of the last stand for all, so that a region of many small records is not read byte by byte
    // (the reading in pieces the input chooses still crosses every record's).
    std::size_t records = 0;
    for (const Reading::Report& report : whole.reports) {
        records += report.block ? 0 : 1;
    }
    std::size_t index = 0;
    for (const Reading::Report& report : whole.reports) {
        if (!report.block && (index++ < recordsReadAtTheirBoundaries || index == records)) {
            add(report.record.offset);
            add(report.record.dataOffset());
            add(report.record.dataOffset() + report.record.length);
        }
    }
    add(package.size());
    if (!std::is_sorted(boundaries.begin(), boundaries.end())) {
        std::sort(boundaries.begin(), boundaries.end()); // records reported out of order
    }
    return boundaries;
}

/// Piece sizes of 1 within `reach` bytes of every boundary, and between those the one piece that
/// runs up to the next such byte.
class PiecesAtBoundaries {
public:
    explicit PiecesAtBoundaries(std::vector<std::uint64_t> sortedBoundaries)
        : boundaries(std::move(sortedBoundaries)) {}

    SPKG_FUZZ_BOOKKEEPING std::size_t operator()(std::size_t at) {
        while (next < boundaries.size() && boundaries[next] + reach <= at) {
            ++next;
        }
        if (next == boundaries.size()) {
            return std::numeric_limits<std::size_t>::max();
        }
        const std::uint64_t boundary = boundaries[next];
        return at + reach >= boundary ? 1 : static_cast<std::size_t>(boundary - reach - at);
    }

private:
    /// Past every part the reader takes whole from behind a boundary: a record's header (5 bytes),
    /// an INTEGER's (up to 6), the first bytes of a record's data (4) and a metadata record's
    /// version (2); the package's header (7) and the block's (up to 5) lie before the content's.
    static constexpr std::uint64_t reach = 8;
    std::vector<std::uint64_t> boundaries;
    std::size_t next = 0;
};

void expectSame(const Reading& whole, const Reading& pieces) {
    if (pieces.reportCount != whole.reportCount || pieces.regionSize != whole.regionSize ||
        pieces.contentSizes != whole.contentSizes || pieces.findings != whole.findings ||
        !std::ranges::equal(pieces.reader->signatureBlock(), whole.reader->signatureBlock())) {
        Fuzz::fail("reading in pieces reported otherwise than reading in one piece");
    }
}

/// The reader's findings on the records against the plain reading of the same region.
void expectAgreementWithThePlainReading(std::span<const std::uint8_t> package, const Reading& whole,
                                        const PackageReader& reader) {
    const std::optional<std::uint64_t> offset = reader.regionOffset();
    if (!offset || reader.regionTooLarge()) {
        return;
    }
    const std::span<const std::uint8_t> region = package.subspan(static_cast<std::size_t>(*offset));
    if (whole.region != std::string_view(reinterpret_cast<const char*>(region.data()), region.size())) {
        Fuzz::fail("the region handed out is not the bytes behind the signature block");
    }
    const std::optional<Fuzz::Contents> plain = Fuzz::readContents(region.data(), region.size());
    if (plain.has_value() != (reader.recordsFault() == PackageFault::None)) {
        Fuzz::fail("the reader and the plain reading disagree on whether the records are well formed");
    }
    if (!plain) {
        return;
    }
    if (whole.contentOf(reader.payload()->record.index) != plain->payload) {
        Fuzz::fail("the payload handed out is not the last payload record's data");
    }
    const std::optional<std::string> metadata =
        reader.metadata() ? std::optional(whole.contentOf(reader.metadata()->record.index)) : std::nullopt;
    if (metadata != plain->metadata) {
        Fuzz::fail("the metadata handed out is not the last metadata record's JSON text");
    }
}

/// The signature block the reader keeps against the whole block in the package: the same INTEGERs
/// read, and the block itself whenever it is small enough to be kept whole.
void expectTheWholeBlockKept(std::span<const std::uint8_t> package, const PackageReader& reader) {
    const std::optional<std::uint64_t> offset = reader.regionOffset();
    if (!offset) {
        return;
    }
    const std::span<const std::uint8_t> block =
        package.subspan(Format::headerSize, static_cast<std::size_t>(*offset) - Format::headerSize);
    const Format::SignatureIntegers expected = Format::readSignatureIntegers(block);
    const Format::SignatureIntegers& found = reader.signatureIntegers();
    if (found.rLength != expected.rLength || found.sLength != expected.sLength ||
        found.exactlyTwo != expected.exactlyTwo || found.overlong != expected.overlong) {
        Fuzz::fail(
            "the reader read the signature block's INTEGERs otherwise than the whole block holds them");
    }
    // The check refuses an INTEGER longer than it reads before it reads on, so the block kept of
    // a large block ends with that INTEGER: only its being overlong must read alike then.
    const Format::SignatureIntegers compact = Format::readSignatureIntegers(reader.signatureBlock());
    if (compact.overlong != expected.overlong ||
        (!expected.overlong && (compact.exactlyTwo != expected.exactlyTwo ||
                                compact.rLength.has_value() != expected.rLength.has_value() ||
                                compact.sLength.has_value() != expected.sLength.has_value()))) {
        Fuzz::fail("the signature block kept reads otherwise than the whole block");
    }
    if (block.size() <= Format::blockHeadSize + Format::largestKeptContent &&
        !std::ranges::equal(block, reader.signatureBlock())) {
        Fuzz::fail("a signature block small enough to be kept whole was not");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> package(data, size);
    Reading whole;
    readInPieces(package, whole, [size](std::size_t) { return std::max<std::size_t>(size, 1); });

    Reading bytewise(&whole);
    readInPieces(package, bytewise, PiecesAtBoundaries(boundariesOf(package, whole)));
    expectSame(whole, bytewise);

    // Piece sizes taken from the input itself, from its end backwards: a byte's low six bits give 1 to
    // 64, its top two a scale of 1, 8, 64 or 512, so that small pieces and pieces spanning many
    // records mix, and a long input costs a few pieces rather than one every 32 bytes.
    Reading chosen(&whole);
    std::size_t next = size;
    readInPieces(package, chosen, [&](std::size_t) {
        if (next == 0) {
            return std::size_t{7};
        }
        const unsigned byte = data[--next];
        return std::size_t{(byte & 63u) + 1} << (3 * (byte >> 6));
    });
    expectSame(whole, chosen);

    expectAgreementWithThePlainReading(package, whole, *whole.reader);
    expectTheWholeBlockKept(package, *whole.reader);
    return 0;
}
