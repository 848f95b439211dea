// SPDX-License-Identifier: Apache-2.0
// Reads the input as a whole package with the package reader three times: in one piece, one byte
// at a time, and in pieces whose sizes the input's own bytes choose. Every reading must report the
// same things in the same order and reach the same findings. Where the reader finds the signed
// region, its verdict on the records and what it hands out of the records that count must match
// the plain reading of the records in the fuzz support (its one independent reading).

#include "FuzzSupport.h"
#include "format/Der.h"
#include "format/PackageReader.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

using Korvane::Tavrosk::PackageFault;
using Korvane::Tavrosk::PackageReader;
using Korvane::Tavrosk::RecordInfo;
namespace Format = Korvane::Tavrosk::Format;
namespace Fuzz = Korvane::Tavrosk::Fuzz;

namespace {

/// Everything a reading reported and found, written down so that readings compare whole.
class Reading : public PackageReader::Listener {
public:
    void signatureBlockRead(std::span<const unsigned char> block) override {
        log += "block " + std::to_string(block.size()) + ";";
    }
    void regionBytes(std::span<const unsigned char> bytes) override {
        region.append(bytes.begin(), bytes.end());
    }
    void recordStarted(const RecordInfo& record) override {
        log += "record " + std::to_string(record.index) + " " + std::to_string(record.type) + " " +
               std::to_string(record.offset) + " " + std::to_string(record.length) + ";";
    }
    void contentBytes(const RecordInfo& record, std::uint64_t offset,
                      std::span<const unsigned char> bytes) override {
        std::string& content = contents[record.index];
        if (offset != content.size() || bytes.empty()) {
            Fuzz::fail("content handed out out of order or in empty pieces");
        }
        content.append(bytes.begin(), bytes.end());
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

    std::string log;
    std::string region;
    std::map<std::uint64_t, std::string> contents;
    std::string findings;
    std::optional<PackageReader> reader; ///< the reader that reported to this reading
};

/// Reads the package in pieces whose sizes `nextSize` gives (never 0), and notes the findings.
template <typename SizeSource>
void readInPieces(std::span<const std::uint8_t> package, Reading& reading, SizeSource nextSize) {
    PackageReader& reader = reading.reader.emplace(reading, package.size());
    for (std::size_t at = 0; at < package.size();) {
        const std::size_t size = std::min(nextSize(), package.size() - at);
        reader.feed(package.subspan(at, size));
        at += size;
    }
    reader.finish();
    reading.noteFindings(reader);
}

void expectSame(const Reading& whole, const Reading& pieces) {
    if (pieces.log != whole.log || pieces.region != whole.region || pieces.contents != whole.contents ||
        pieces.findings != whole.findings ||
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
    if (whole.region != std::string(region.begin(), region.end())) {
        Fuzz::fail("the region handed out is not the bytes behind the signature block");
    }
    const std::optional<Fuzz::Contents> plain = Fuzz::readContents(region.data(), region.size());
    if (plain.has_value() != (reader.recordsFault() == PackageFault::None)) {
        Fuzz::fail("the reader and the plain reading disagree on whether the records are well formed");
    }
    if (!plain) {
        return;
    }
    if (whole.contents.at(reader.payload()->record.index) != plain->payload) {
        Fuzz::fail("the payload handed out is not the last payload record's data");
    }
    const std::optional<std::string> metadata =
        reader.metadata() ? std::optional(whole.contents.count(reader.metadata()->record.index) != 0
                                              ? whole.contents.at(reader.metadata()->record.index)
                                              : std::string())
                          : std::nullopt;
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
    const Format::SignatureIntegers compact = Format::readSignatureIntegers(reader.signatureBlock());
    if (compact.overlong != expected.overlong || compact.exactlyTwo != expected.exactlyTwo ||
        compact.rLength.has_value() != expected.rLength.has_value() ||
        compact.sLength.has_value() != expected.sLength.has_value()) {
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
    readInPieces(package, whole, [size] { return std::max<std::size_t>(size, 1); });

    Reading bytewise;
    readInPieces(package, bytewise, [] { return std::size_t{1}; });
    expectSame(whole, bytewise);

    // Piece sizes of 1 to 64 bytes, taken from the input itself, from its end backwards.
    Reading chosen;
    std::size_t next = size;
    readInPieces(package, chosen,
                 [&] { return next == 0 ? std::size_t{7} : std::size_t{data[--next] % 64u} + 1; });
    expectSame(whole, chosen);

    expectAgreementWithThePlainReading(package, whole, *whole.reader);
    expectTheWholeBlockKept(package, *whole.reader);
    return 0;
}
