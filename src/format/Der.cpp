// SPDX-License-Identifier: Apache-2.0
#include "format/Der.h"

#include <algorithm>

namespace Korvane::Tavrosk::Format {
namespace {

// Reads and writes DER SEQUENCE and INTEGER headers, and shrinks a signature block while its
// content streams past. decodeBlockHeader judges the fixed first bytes, and its result starts a
// SignatureBlockKeeper, whose take drives a state machine from r's header through s to what
// follows. The keeper counts content in `at` but stores only what can change the verdict; block
// then puts a fresh header from sequenceHeader over the stored bytes. readSignatureIntegers does
// the same reading over a block already in memory, by way of readTagAndLength.
constexpr unsigned char longFormBit = 0x80;
constexpr std::size_t mostLengthBytes = 4;

/// The number of length bytes behind 81, 82 and 83, with the form they make.
constexpr std::array<LengthForm, 4> longForms = {LengthForm::Short, LengthForm::Long81, LengthForm::Long82,
                                                 LengthForm::Long83};

// Counts the length bytes behind the first one. Shortest gives 0 for 127, 1 for 200 and 2 for 300;
// it also gives 3 for lengths too large for three bytes, which sequenceHeader then refuses.
std::size_t lengthBytesOf(LengthForm form, std::size_t contentLength) {
    switch (form) {
    case LengthForm::Shortest:
        return contentLength < longFormBit ? 0 : contentLength <= 0xFF ? 1 : contentLength <= 0xFFFF ? 2 : 3;
    case LengthForm::Short:
        return 0;
    case LengthForm::Long81:
        return 1;
    case LengthForm::Long82:
        return 2;
    case LengthForm::Long83:
        return 3;
    }
    return 0;
}

} // namespace

BlockHeader decodeBlockHeader(const std::array<unsigned char, blockHeadSize>& head) {
    BlockHeader header;
    if (head[0] != sequenceTag) {
        header.fault = BlockHeaderFault::Tag;
        return header;
    }
    const unsigned char first = head[1];
    const std::size_t lengthBytes = first < longFormBit ? 0 : first - longFormBit;
    // Four length bytes cannot fit behind the tag in 5 bytes; 80 announces none.
    if (first == longFormBit || lengthBytes >= longForms.size()) {
        header.fault = BlockHeaderFault::LengthForm;
        return header;
    }
    header.form = longForms[lengthBytes];
    header.headerSize = 2 + lengthBytes;
    // In the short form the first length byte is the length itself. A long form starts from 0 and
    // shifts its bytes in, the most significant first: 82 01 2C gives 0x012C, 300.
    header.contentLength = lengthBytes == 0 ? first : 0;
    for (std::size_t i = 0; i < lengthBytes; ++i) {
        header.contentLength = header.contentLength << 8 | head[2 + i];
    }
    // Content must reach at least one byte past the head. A 2-byte header therefore needs 4 bytes
    // of content, and a 5-byte header needs 1.
    header.smallestContent = blockHeadSize + 1 - header.headerSize;
    if (header.contentLength < header.smallestContent) {
        header.fault = BlockHeaderFault::ContentTooShort;
    }
    return header;
}

std::optional<std::vector<unsigned char>> sequenceHeader(std::size_t contentLength, LengthForm form) {
    const std::size_t lengthBytes = lengthBytesOf(form, contentLength);
    // A length too large for its form is refused: 300 in Long81 leaves 300 >> 8 = 1. A form wider
    // than needed is allowed, so 5 in Long82 becomes 30 82 00 05.
    if ((lengthBytes == 0 && contentLength >= longFormBit) ||
        (lengthBytes > 0 && contentLength >> (8 * lengthBytes) != 0)) {
        return std::nullopt;
    }
    std::vector<unsigned char> header{sequenceTag};
    if (lengthBytes == 0) {
        header.push_back(static_cast<unsigned char>(contentLength));
        return header;
    }
    header.push_back(static_cast<unsigned char>(longFormBit | lengthBytes));
    // The index is unsigned, so it is tested before it is lowered; the loop ends after byte 0
    // without wrapping.
    for (std::size_t i = lengthBytes; i-- > 0;) {
        header.push_back(static_cast<unsigned char>(contentLength >> (8 * i)));
    }
    return header;
}

std::optional<std::size_t> readTagAndLength(std::span<const unsigned char> der, std::size_t& at,
                                            unsigned char tag) {
    // The position is compared with the size first, so that the subtraction behind it cannot wrap.
    if (at > der.size() || der.size() - at < 2 || der[at] != tag) {
        return std::nullopt;
    }
    std::size_t length = der[at + 1];
    std::size_t next = at + 2;
    if (length >= longFormBit) {
        const std::size_t count = length - longFormBit;
        if (count < 1 || count > mostLengthBytes || der.size() - next < count) {
            return std::nullopt;
        }
        length = 0;
        for (std::size_t i = 0; i < count; ++i) {
            length = length << 8 | der[next + i];
        }
        next += count;
    }
    // The length is compared with what is left rather than added to `next`, where a huge length
    // could overflow.
    if (length > der.size() - next) {
        return std::nullopt;
    }
    // The position moves only on success; after a failure the caller's `at` still points to the
    // tag.
    at = next;
    return length;
}

SignatureIntegers readSignatureIntegers(std::span<const unsigned char> block) {
    SignatureIntegers integers;
    std::size_t at = 0;
    const std::optional<std::size_t> sequence = readTagAndLength(block, at, sequenceTag);
    // `at` now stands behind the SEQUENCE header, so the content must be exactly the rest of the
    // block: neither cut short nor followed by more bytes.
    if (!sequence || *sequence != block.size() - at) {
        return integers;
    }
    integers.rLength = readTagAndLength(block, at, integerTag);
    if (!integers.rLength) {
        return integers;
    }
    integers.overlong = *integers.rLength > largestIntegerSize;
    // This cannot pass the end of the block, because readTagAndLength has already checked that the
    // content fits.
    at += *integers.rLength;
    integers.sLength = readTagAndLength(block, at, integerTag);
    if (!integers.sLength) {
        return integers;
    }
    integers.overlong = integers.overlong || *integers.sLength > largestIntegerSize;
    integers.exactlyTwo = at + *integers.sLength == block.size();
    return integers;
}

// keepAll is computed from the member contentLength, so contentLength must stay declared before
// it.
SignatureBlockKeeper::SignatureBlockKeeper(const BlockHeader& header, std::span<const unsigned char> head)
    : form(header.form), contentLength(header.contentLength), keepAll(contentLength <= largestKeptContent) {
    content.reserve(std::min(contentLength, largestKeptContent));
    // The head may already hold content: behind a 2-byte header, 3 of its 5 bytes belong to the
    // content and must be taken first.
    if (head.size() > header.headerSize) {
        take(head.subspan(header.headerSize));
    }
}

void SignatureBlockKeeper::take(std::span<const unsigned char> bytes) {
    bytes = bytes.first(std::min(bytes.size(), remaining()));
    // Content kept whole is stored here in one go, and keep then stores nothing, so no byte is
    // stored twice. The steps below still run, because they fill in `found`.
    if (keepAll) {
        content.insert(content.end(), bytes.begin(), bytes.end());
    }
    while (!bytes.empty()) {
        std::size_t count = bytes.size();
        switch (step) {
        case Step::IntegerHeader:
            count = 1;
            takeIntegerHeader(bytes.front());
            break;
        case Step::IntegerContent:
            // This is at least 1, since an INTEGER without content is ended as soon as its header
            // is read. The loop relies on that to advance.
            count = std::min(count, integerEnd - at);
            if (at < keepEnd) {
                keep(bytes.first(std::min(count, keepEnd - at)));
            }
            at += count;
            if (at == integerEnd) {
                endInteger();
            }
            break;
        case Step::AfterS:
            // Only whether bytes follow s decides; one of them stands for all.
            if (!trailingKept) {
                keep(bytes.first(1));
                trailingKept = true;
            }
            at += count;
            break;
        case Step::Unreadable:
            at += count;
            break;
        }
        bytes = bytes.subspan(count);
    }
}

void SignatureBlockKeeper::takeZeros(std::size_t count) {
    static constexpr std::array<unsigned char, 4096> zeros{};
    // Feeds the zeros through take in pieces, so they pass the same steps as real content: 10000
    // zeros go in as 4096, 4096 and 1808.
    while (count > 0 && remaining() > 0) {
        const std::size_t piece = std::min(count, zeros.size());
        take(std::span(zeros).first(piece));
        count -= piece;
    }
}

// Handles one header byte per call and acts once the header is complete. The byte is kept before
// it is judged, so a header that cannot be read stays in the compact block and fails there too.
void SignatureBlockKeeper::takeIntegerHeader(unsigned char byte) {
    keep({&byte, 1});
    ++at;
    integerHead[integerHeadTaken++] = byte;
    // Read as Mbed TLS reads it: the tag, then a short length or 1 to 4 length bytes, and content
    // that fits in what the block has left. The first INTEGER it cannot read ends its reading.
    if (integerHead[0] != integerTag) {
        step = Step::Unreadable;
        keeping = false;
        return;
    }
    if (integerHeadTaken < 2) {
        return;
    }
    const unsigned char first = integerHead[1];
    const std::size_t lengthBytes = first < longFormBit ? 0 : first - longFormBit;
    if (first == longFormBit || lengthBytes > mostLengthBytes) {
        step = Step::Unreadable;
        keeping = false;
        return;
    }
    // The header 02 82 01 00 has two length bytes, so it is complete at its fourth byte and gives
    // a length of 256.
    if (integerHeadTaken < 2 + lengthBytes) {
        return;
    }
    std::size_t length = lengthBytes == 0 ? first : 0;
    for (std::size_t i = 0; i < lengthBytes; ++i) {
        length = length << 8 | integerHead[2 + i];
    }
    // `at` already counts the whole header, so remaining() is exactly the room left for this
    // INTEGER's content.
    if (length > remaining()) {
        step = Step::Unreadable;
        keeping = false;
        return;
    }
    startIntegerContent(length, lengthBytes);
}

void SignatureBlockKeeper::startIntegerContent(std::size_t length, std::size_t lengthBytes) {
    (readingS ? found.sLength : found.rLength) = length;
    found.overlong = found.overlong || length > largestIntegerSize;
    integerEnd = at + length;
    keepEnd = integerEnd;
    cutLong = false;
    if (!keepAll && keeping && length > largestIntegerSize) {
        // Longer than any INTEGER the check reads: one byte more than the limit is refused alike.
        // Such a length takes at least 2 length bytes, enough for the shorter one.
        constexpr std::size_t shortened = largestIntegerSize + 1;
        // The bytes last added to `content` are this INTEGER's length bytes, so they are
        // overwritten from the back. 40001 is 0x9C41: the last byte becomes 41, the one before it
        // 9C, and those of a wider form 00.
        for (std::size_t i = 0; i < lengthBytes; ++i) {
            content[content.size() - 1 - i] = static_cast<unsigned char>(shortened >> (8 * i));
        }
        keepEnd = at + shortened;
        cutLong = true;
    }
    step = Step::IntegerContent;
    // With no content, no later byte would end this INTEGER, so it ends here.
    if (length == 0) {
        endInteger();
    }
}

void SignatureBlockKeeper::endInteger() {
    if (cutLong) {
        keeping = false; // the check refuses the overlong INTEGER before it reads further
    }
    if (!readingS) {
        readingS = true;
        // The header buffer is used again for s, so its count must start over.
        integerHeadTaken = 0;
        step = Step::IntegerHeader;
        return;
    }
    // s ends the SEQUENCE only if every announced content byte has been taken by now. If the
    // content ends before s does, this line is not reached and exactlyTwo stays false.
    found.exactlyTwo = at == contentLength;
    step = Step::AfterS;
}

void SignatureBlockKeeper::keep(std::span<const unsigned char> bytes) {
    if (!keepAll && keeping) {
        content.insert(content.end(), bytes.begin(), bytes.end());
    }
}

// Meant for when all content has been taken. The header keeps the announced form even if a shorter
// one would do, so a block under 83 stays under 83 after it shrinks.
std::vector<unsigned char> SignatureBlockKeeper::block() const {
    // What is kept never exceeds the announced length, so the header's form still holds it.
    std::vector<unsigned char> whole = sequenceHeader(content.size(), form).value();
    whole.insert(whole.end(), content.begin(), content.end());
    return whole;
}

} // namespace Korvane::Tavrosk::Format
