// SPDX-License-Identifier: Apache-2.0
/// The grammar of a key file, its one home for both tools: whether the file is DER or text, where
/// each PEM block lies, and what the text around the blocks may hold. No I/O and no cryptography:
/// crypto/KeyRing reads the keys inside the blocks.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace Korvane::Tavrosk {

class KeyFileText {
public:
    /// The most bytes a key file may hold (it stays below 64 KiB); nothing larger is read.
    static constexpr std::size_t largestFile = 64 * 1024 - 1;
    /// The most keys (PEM blocks) one key file may hold.
    static constexpr std::size_t mostKeys = 16;

    /// What breaks the grammar.
    enum class Fault {
        None,
        TooManyBlocks,   ///< a 17th "-----BEGIN "
        NotAPublicKey,   ///< the block does not begin with "-----BEGIN PUBLIC KEY-----"
        BeginLineEnd,    ///< the BEGIN line ends in something else than [space][CR]LF
        NulInBlock,      ///< a NUL byte before the block's END line
        NoEndLine,       ///< no "-----END PUBLIC KEY-----" before the next block or the end
        EndLineStart,    ///< the END line does not begin a line (no LF right before it)
        DamagedBoundary, ///< a line outside the blocks holds "--" and BEGIN or END (see read)
    };

    /// A stretch of the file: [begin, end).
    struct Span {
        std::size_t begin = 0;
        std::size_t end = 0;
    };

    /// The file's layout, or the first fault that breaks the grammar.
    struct Layout {
        bool der = false;         ///< the whole file is to be one DER key (no block)
        std::vector<Span> blocks; ///< each block from its BEGIN line to the end of its END line
        Fault fault = Fault::None;
        std::size_t block = 0; ///< the block at fault, from 1 (0: none)
        std::size_t line = 0;  ///< the line at fault, from 1, for DamagedBoundary (0: none)
    };

    /// Whether the bytes are a key file's text (PEM blocks), not DER: a "-----BEGIN " stands before
    /// their first NUL byte. The one test of it, for the grammar and for loading a key.
    static bool isText(std::span<const unsigned char> bytes);

    /// Reads the layout of a key file's bytes: DER unless isText(); otherwise every "-----BEGIN "
    /// starts a block, which must be a PUBLIC KEY block whose BEGIN line ends in [space][CR]LF and
    /// whose first "-----END PUBLIC KEY-----" comes before any NUL and the next block, right after an
    /// LF, its END line ending after [space][CR][LF]; no line of the text outside the blocks may hold
    /// "--" together with BEGIN or END, in capitals or as a word in any letter case. Blocks are judged
    /// in order, then the text outside them.
    static Layout read(std::span<const unsigned char> bytes);
};

} // namespace Korvane::Tavrosk
