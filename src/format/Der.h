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

/// Reads a DER tag and length (short form, or long form of 1 to 4 bytes) at `at` within `der`,
/// moving `at` past them; the content length, or nothing when the tag differs, the length is
/// malformed, or the content would run past the end.
std::optional<std::size_t> readTagAndLength(std::span<const unsigned char> der, std::size_t& at,
                                            unsigned char tag);

} // namespace Korvane::Tavrosk::Format
