// SPDX-License-Identifier: Apache-2.0
/// The one reader and writer of the DER headers in a package: the signature block's SEQUENCE and
/// the INTEGERs r and s inside it.
#pragma once

#include "format/Format.h"

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace Korvane::Tavrosk::Format {

/// How a SEQUENCE's DER length is written.
enum class LengthForm {
    Shortest, ///< short form below 128, else the shortest long form
    Short,    ///< one byte 00..7F
    Long81,   ///< 81 LL
    Long82,   ///< 82 LL LL
    Long83,   ///< 83 LL LL LL
};

/// Why a signature block's header is refused.
enum class BlockHeaderFault {
    None,
    Tag,             ///< the first byte is not 30 (a SEQUENCE)
    LengthForm,      ///< the first length byte is 80 or 84..FF
    ContentTooShort, ///< the content would end within the first 5 bytes
};

/// A signature block's header as decoded from the block's first 5 bytes.
struct BlockHeader {
    BlockHeaderFault fault = BlockHeaderFault::None;
    LengthForm form = LengthForm::Short; ///< Short, Long81, Long82 or Long83
    std::size_t headerSize = 0;          ///< the tag and the length bytes
    std::size_t contentLength = 0;
    std::size_t smallestContent = 0; ///< the least content the length form admits

    bool accepted() const { return fault == BlockHeaderFault::None; }
    std::size_t blockSize() const { return headerSize + contentLength; }
};

/// Decodes a signature block's header from its first 5 bytes (zeros where the package ended).
/// Accepted only when the header lies within those bytes and announces content beyond them.
BlockHeader decodeBlockHeader(const std::array<unsigned char, blockHeadSize>& head);

/// The tag 30 and the length bytes of a SEQUENCE of `contentLength` bytes in `form`; nothing when
/// the length does not fit the form.
std::optional<std::vector<unsigned char>> sequenceHeader(std::size_t contentLength, LengthForm form);

/// What the signature block holds, read the way the signature check reads it.
struct SignatureIntegers {
    std::optional<std::size_t> rLength; ///< r's content length, when its header can be read
    std::optional<std::size_t> sLength;
    bool exactlyTwo = false; ///< the SEQUENCE holds the INTEGERs r and s and nothing else
    bool overlong = false;   ///< r, or s behind a readable r, is longer than largestIntegerSize
};

/// Reads the INTEGER headers of a whole signature block (a SEQUENCE that spans `block` exactly;
/// anything else holds no integers). Never reads outside `block`.
SignatureIntegers readSignatureIntegers(std::span<const unsigned char> block);

/// Keeps of a signature block, handed its content in order, what judging its signature needs, and
/// reads its INTEGER headers as they pass. Content of at most largestKeptContent bytes is kept
/// whole. Of more, it keeps r and s with their headers (an INTEGER longer than largestIntegerSize
/// is kept as largestIntegerSize + 1 bytes with its length rewritten to that, in the same form),
/// stops keeping at the first INTEGER that cannot be read (its header kept), and keeps one byte of
/// what follows s; the rest is counted. The block it gives, under the same header form with the
/// length rewritten to what is kept, is judged by the signature check exactly as the whole block:
/// Mbed TLS reads the same INTEGERs, fails at the same point with the same code, and finds bytes
/// behind s exactly when the whole block has some.
class SignatureBlockKeeper {
public:
    /// Starts the block whose accepted header is `header`; `head` holds the block's first bytes,
    /// those behind the header being its first content.
    SignatureBlockKeeper(const BlockHeader& header, std::span<const unsigned char> head);

    /// Takes the next content bytes; those past the announced content length are ignored.
    void take(std::span<const unsigned char> bytes);
    /// Takes `count` zero bytes of content: where the package ended inside the block.
    void takeZeros(std::size_t count);
    /// Content bytes still to come.
    std::size_t remaining() const { return contentLength - at; }
    /// The block to judge once remaining() is 0: the whole block when its content was kept whole.
    std::vector<unsigned char> block() const;
    /// r and s as read from the whole block, as readSignatureIntegers would read them; final once
    /// remaining() is 0.
    const SignatureIntegers& integers() const { return found; }

private:
    enum class Step { IntegerHeader, IntegerContent, AfterS, Unreadable };

    void takeIntegerHeader(unsigned char byte);
    void startIntegerContent(std::size_t length, std::size_t lengthBytes);
    void endInteger();
    void keep(std::span<const unsigned char> bytes);

    LengthForm form;
    std::size_t contentLength;
    bool keepAll;
    bool keeping = true; ///< whether what arrives may still decide the check
    std::size_t at = 0;  ///< content bytes taken
    std::vector<unsigned char> content;
    Step step = Step::IntegerHeader;
    bool readingS = false;
    std::array<unsigned char, largestIntegerHeader> integerHead{};
    std::size_t integerHeadTaken = 0;
    std::size_t integerEnd = 0; ///< where the current INTEGER's content ends
    std::size_t keepEnd = 0;    ///< where keeping the current INTEGER's content ends
    bool cutLong = false;       ///< the current INTEGER is kept shorter than it is
    bool trailingKept = false;
    SignatureIntegers found;
};

/// Reads a DER tag and length (short form, or long form of 1 to 4 bytes) at `at` within `der`,
/// moving `at` past them; the content length, or nothing when the tag differs, the length is
/// malformed, or the content would run past the end.
std::optional<std::size_t> readTagAndLength(std::span<const unsigned char> der, std::size_t& at,
                                            unsigned char tag);

} // namespace Korvane::Tavrosk::Format
