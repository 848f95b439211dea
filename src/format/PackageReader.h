// SPDX-License-Identifier: Apache-2.0
/// Reads a package handed to it in order, in chunks of any size, and reports what it finds: the
/// header, the signature block, each record and its data, the records that count, the content
/// checks, and the first fault. It never seeks, does no cryptography and no I/O, allocates nothing
/// per record, and holds of the signature block only what judging it needs (about 80 KB, whatever
/// its header announces).
#pragma once

#include "format/Der.h"
#include "format/Format.h"
#include "format/PackageFault.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace Korvane::Tavrosk {

class PackageReader {
public:
    /// Receives what the reader finds, as it finds it. Every span is valid only during the call.
    class Listener {
    public:
        virtual ~Listener() = default;
        /// The signature block as signatureBlock() gives it, once it is complete.
        virtual void signatureBlockRead(std::span<const unsigned char> /*block*/) {}
        /// Bytes of the signed region, in order, every one exactly once (what the digest covers).
        virtual void regionBytes(std::span<const unsigned char> /*bytes*/) {}
        /// A record's header was read; its data follows.
        virtual void recordStarted(const RecordInfo& /*record*/) {}
        /// Bytes of what a payload or metadata record gives out, in order: a payload's data, or a
        /// metadata record's JSON text (behind its version). `offset` counts from that content's start.
        virtual void contentBytes(const RecordInfo& /*record*/, std::uint64_t /*offset*/,
                                  std::span<const unsigned char> /*bytes*/) {}
    };

    /// What the content checks of one record that may count look at.
    struct ContentSummary {
        RecordInfo record;
        std::array<unsigned char, 4> head{}; ///< the data's first bytes (as many as it has)
        unsigned char last = 0;              ///< the data's last byte
        bool complete = false;               ///< its data ended within the region
    };

    /// `packageSize`, when known (a regular file), lets the 2 GiB region limit be judged as soon as
    /// the signature block is read.
    explicit PackageReader(Listener& listener, std::optional<std::uint64_t> packageSize = std::nullopt);

    /// Takes the next bytes of the package. Nothing after finish().
    void feed(std::span<const unsigned char> bytes);
    /// The package ended: judges what a package cut short breaks, and the records' contents.
    void finish();

    /// Whether the header (magic and type) has been read, or the package ended before it was.
    bool headerDone() const { return finished || phase != Phase::Header; }
    /// A fault of the header (magic, type), judged before anything else; None otherwise.
    PackageFault headerFault() const;
    /// Whether the signature block's header is decided: read, or the package ended before.
    bool blockHeaderDone() const { return finished || (phase != Phase::Header && phase != Phase::BlockHead); }
    /// Whether the block's header was accepted (decoded over zeros where the package ended).
    bool blockAccepted() const { return blockHeader.accepted() && blockHeaderDone(); }
    /// The signature block to judge, zero-filled where the package ended inside it: the block itself
    /// when its content is at most Format::largestKeptContent bytes, else an equivalent the
    /// signature check judges alike (see Format::SignatureBlockKeeper); empty unless accepted.
    std::span<const unsigned char> signatureBlock() const { return block; }
    /// r and s as read from the whole signature block, once it is complete or the package ended.
    const Format::SignatureIntegers& signatureIntegers() const { return integers; }
    const Format::BlockHeader& signatureBlockHeader() const { return blockHeader; }
    /// The first (up to) 5 bytes of the signature block, as far as they were read, whether or not
    /// its header was accepted.
    std::span<const unsigned char> blockHeadBytes() const {
        return std::span<const unsigned char>(blockHead).first(blockHeadTaken);
    }
    /// Whether the whole signature block was read; the signed region is empty otherwise.
    bool blockComplete() const { return phase == Phase::Region; }
    /// Whether the signed region reached 2 GiB (judged from the package's size when it was given).
    bool regionTooLarge() const { return tooLarge; }
    /// The package's first fault that is judged after the signature (records, contents, or a
    /// signature block cut short, which leaves an empty region); None for a well-formed package.
    PackageFault recordsFault() const;
    /// The first fault of all, as far as the package has been read.
    const FaultReport& firstFault() const { return first; }
    /// The first fault in words for people; empty when there is none.
    std::string firstFaultInWords() const { return describe(first, blockHeader); }

    /// Bytes taken so far.
    std::uint64_t position() const { return taken; }
    /// The first (up to) 6 bytes and the type byte, as far as they were read.
    std::span<const unsigned char> magicBytes() const;
    std::optional<std::uint8_t> signatureType() const;
    /// Where the signed region starts; nothing until the block is complete.
    std::optional<std::uint64_t> regionOffset() const;
    /// The signed region's bytes taken so far.
    std::uint64_t regionSize() const { return regionTaken; }
    /// Records whose header was read.
    std::uint64_t recordCount() const { return records; }
    /// The last payload and metadata records seen: after finish(), the ones that count.
    const std::optional<ContentSummary>& payload() const { return lastPayload; }
    const std::optional<ContentSummary>& metadata() const { return lastMetadata; }
    /// The metadata's version, when its record has 2 bytes of data.
    std::optional<std::uint16_t> metadataVersion() const;

private:
    /// Stopped: the block's header was refused, so the signed region cannot be found.
    enum class Phase { Header, BlockHead, BlockBody, Region, Stopped };

    void takeHeader(std::span<const unsigned char>& bytes);
    void takeBlockHead(std::span<const unsigned char>& bytes);
    void takeBlockBody(std::span<const unsigned char>& bytes);
    void takeRegion(std::span<const unsigned char> bytes);
    void takeRecordHeader(std::span<const unsigned char>& bytes);
    void takeRecordData(std::span<const unsigned char>& bytes);
    void judgeHeader();
    void startBlock();
    void blockDone();
    void keepBlock();
    void startRecord();
    void endRecord();
    void judgeBlockHeadCutShort();
    void judgeEnd();
    void judgeContents();
    void note(PackageFault fault, std::optional<RecordInfo> record = std::nullopt, std::uint64_t value = 0);

    Listener& listener;
    std::optional<std::uint64_t> packageSize;
    Phase phase = Phase::Header;
    bool finished = false;
    std::uint64_t taken = 0;
    std::array<unsigned char, Format::headerSize> header{};
    std::size_t headerTaken = 0;
    std::array<unsigned char, Format::blockHeadSize> blockHead{};
    std::size_t blockHeadTaken = 0;
    Format::BlockHeader blockHeader;
    std::optional<Format::SignatureBlockKeeper> keeper; ///< while the block's content arrives
    std::vector<unsigned char> block;
    Format::SignatureIntegers integers;
    bool tooLarge = false;
    std::uint64_t regionTaken = 0;
    std::array<unsigned char, Format::recordHeaderSize> recordHeader{};
    std::size_t recordHeaderTaken = 0;
    std::uint64_t walkPosition = 0; ///< the package offset of the next byte the record walk takes
    RecordInfo current;
    std::uint64_t dataTaken = 0;
    bool inData = false;
    std::uint64_t records = 0;
    ContentSummary* currentSummary = nullptr; ///< the summary the current record's data fills
    std::optional<ContentSummary> lastPayload;
    std::optional<ContentSummary> lastMetadata;
    FaultReport first;
    PackageFault firstRecordsFault = PackageFault::None;
};

} // namespace Korvane::Tavrosk
