// SPDX-License-Identifier: Apache-2.0
// Text from outside made safe for a terminal: what is escaped, what passes as it is. The key file's
// grammar: where its blocks lie, and which text around them refuses the file.
#include "text/KeyFileText.h"
#include "text/TerminalText.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Korvane::Tavrosk::KeyFileText;
using Korvane::Tavrosk::TerminalText;

// Feeds each row's text to KeyFileText::read and compares the kind of file, the number of blocks,
// the fault and where the fault lies. A last text, outside the table, checks the byte offsets of a
// block.
TEST(KeyFileText, FindsTheBlocksAndRefusesWhatBreaksTheGrammar) {
    using Fault = KeyFileText::Fault;
    const std::string begin = "-----BEGIN PUBLIC KEY-----";
    const std::string end = "-----END PUBLIC KEY-----";
    const std::string block = begin + "\nAAAA\n" + end + "\n";
    std::string sixteen;
    for (int i = 0; i < 16; ++i) {
        sixteen += block;
    }
    // NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding): a table of a few rows, in reading order
    struct Case {
        const char* name;
        std::string text;
        // True when the file is taken for DER rather than PEM text: it is empty, or a NUL comes
        // before the first BEGIN. Such rows expect no blocks and no fault.
        bool der;
        // Zero in each row with a fault, even where good blocks come before it: the row of 17
        // blocks expects 0, not 16.
        std::size_t blocks;
        Fault fault;
        // Counted from 1, and 0 where there is no fault. A second BEGIN without its END line gives
        // 2.
        std::size_t block; ///< or the line, for a damaged boundary
    };
    // Several rows stand on either side of one limit: one space after BEGIN passes and two do not,
    // 16 blocks pass and 17 do not, "appended" passes and "APPENDED" does not. When a rule
    // changes, look at both rows. The NUL bytes are added as std::string(1, '\0') because a string
    // made from a plain literal would stop at the NUL.
    const Case cases[] = {
        {"empty: DER", "", true, 0, Fault::None, 0},
        {"a NUL before the first BEGIN: DER", std::string(1, '\0') + block + block, true, 0, Fault::None, 0},
        {"one block", block, false, 1, Fault::None, 0},
        {"one space and CRLF after BEGIN", begin + " \r\nAAAA\r\n" + end + " \r\n", false, 1, Fault::None, 0},
        {"two spaces after BEGIN", begin + "  \nAAAA\n" + end + "\n", false, 0, Fault::BeginLineEnd, 1},
        {"BEGIN at the end of the file", block + begin, false, 0, Fault::BeginLineEnd, 2},
        {"another label", "-----BEGIN RSA PUBLIC KEY-----\nAAAA\n-----END RSA PUBLIC KEY-----\n", false, 0,
         Fault::NotAPublicKey, 1},
        {"no END line", block + begin + "\nAAAA\n", false, 0, Fault::NoEndLine, 2},
        {"a NUL before the END line", begin + "\nAA" + std::string(1, '\0') + "AA\n" + end + "\n", false, 0,
         Fault::NulInBlock, 1},
        {"NUL bytes after and between the blocks",
         block + std::string(1, '\0') + block + std::string(1, '\0'), false, 2, Fault::None, 0},
        {"text after END on its line, dashes without a word", begin + "\nAAAA\n" + end + "-----\n", false, 1,
         Fault::None, 0},
        {"comments around the blocks", "keys: old, new\n" + block + "END of the old one\n" + block, false, 2,
         Fault::None, 0},
        {"a BEGIN line that lost a dash", block + "----BEGIN PUBLIC KEY-----\nAAAA\n" + end + "\n", false, 0,
         Fault::DamagedBoundary, 4},
        {"an END line outside a block", end + "\n" + block, false, 0, Fault::DamagedBoundary, 1},
        {"a comment with dashes and END", block + "-- END --\n", false, 0, Fault::DamagedBoundary, 4},
        {"a block in lower case", "-----begin public key-----\nAAAA\n-----end public key-----\n" + block,
         false, 0, Fault::DamagedBoundary, 1},
        {"dashes and a word that holds end in lower case", block + "-- appended later\n", false, 1,
         Fault::None, 0},
        {"dashes and a word that holds END in capitals", block + "-- APPENDED later\n", false, 0,
         Fault::DamagedBoundary, 4},
        {"dashes and end as a word of its own", block + "-- the end, as Begin --\n", false, 0,
         Fault::DamagedBoundary, 4},
        {"a BEGIN line in mixed case that lost a dash", block + "----Begin Public Key-----\n", false, 0,
         Fault::DamagedBoundary, 4},
        {"END right after the base64", begin + "\nAAAA" + end + "\n", false, 0, Fault::EndLineStart, 1},
        {"a space before END", block + begin + "\nAAAA\n " + end + "\n", false, 0, Fault::EndLineStart, 2},
        {"END right after the BEGIN line", begin + "\n" + end + "\n", false, 1, Fault::None, 0},
        {"16 blocks", sixteen, false, 16, Fault::None, 0},
        {"17 blocks", sixteen + block, false, 0, Fault::TooManyBlocks, 17},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The size goes along with the pointer, so NUL bytes inside the text reach the reader
        // instead of ending it.
        const KeyFileText::Layout layout = KeyFileText::read(
            std::span(reinterpret_cast<const unsigned char*>(c.text.data()), c.text.size()));
        EXPECT_EQ(layout.der, c.der);
        EXPECT_EQ(layout.blocks.size(), c.blocks);
        EXPECT_EQ(layout.fault, c.fault);
        // A damaged boundary belongs to no block, so it is located by its line; the other faults
        // are located by the number of their block. Rows without a fault check that the block
        // number stays 0.
        EXPECT_EQ(c.fault == Fault::DamagedBoundary ? layout.line : layout.block, c.block);
    }
    // A block runs from its BEGIN to the end of its END line: one space, CR and LF are its own.
    const std::string text = "x\n" + begin + "\nAAAA\n" + end + " \r\ny";
    const KeyFileText::Layout layout =
        KeyFileText::read(std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
    // Stops here if the count is wrong, since the next lines index the first block.
    ASSERT_EQ(layout.blocks.size(), 1u);
    // "x\n" fills offsets 0 and 1, so BEGIN stands at 2.
    EXPECT_EQ(layout.blocks[0].begin, 2u);
    // The end is exclusive: the text has 62 bytes, the final y is at offset 61, and the block ends
    // at 61, just after the LF.
    EXPECT_EQ(layout.blocks[0].end, text.size() - 1);
}

TEST(TerminalText, EscapesWhatATerminalCouldActOnAndKeepsPrintableUtf8) {
    // A malformed sequence is escaped byte by byte, so F4 90 80 80 gives four \x escapes. A
    // backslash in the input is doubled, which keeps a literal \x1B apart from an escaped ESC
    // byte. The CSI row splits its literal because "\x9B31m" would read 31 as more hex digits.
    const std::pair<std::string, std::string> cases[] = {
        {"plain name.zip", "plain name.zip"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"U+00A0 \xC2\xA0 and U+FFFD \xEF\xBF\xBD", "U+00A0 \xC2\xA0 and U+FFFD \xEF\xBF\xBD"},
        {"a\nb\rc\td", "a\\nb\\rc\\td"},
        {std::string("nul\0", 4), "nul\\x00"},
        {"\x1B[31mred", "\\x1B[31mred"},
        {"del\x7F", "del\\x7F"},
        {"C1 NEL \xC2\x85 CSI \xC2\x9B"
         "31m",
         "C1 NEL \\u0085 CSI \\u009B31m"},
        {"line\xE2\x80\xA8sep para\xE2\x80\xA9sep", "line\\u2028sep para\\u2029sep"},
        // The bidirectional controls: embeddings and overrides, isolates; their neighbours pass.
        {"LRE \xE2\x80\xAA RLE \xE2\x80\xAB PDF \xE2\x80\xAC LRO \xE2\x80\xAD RLO \xE2\x80\xAE",
         "LRE \\u202A RLE \\u202B PDF \\u202C LRO \\u202D RLO \\u202E"},
        {"LRI \xE2\x81\xA6 RLI \xE2\x81\xA7 FSI \xE2\x81\xA8 PDI \xE2\x81\xA9",
         "LRI \\u2066 RLI \\u2067 FSI \\u2068 PDI \\u2069"},
        {"evil\xE2\x80\xAEpiz.exe", "evil\\u202Epiz.exe"},
        {"U+2029 U+202F \xE2\x80\xAF U+2065 \xE2\x81\xA5 U+206A \xE2\x81\xAA",
         "U+2029 U+202F \xE2\x80\xAF U+2065 \xE2\x81\xA5 U+206A \xE2\x81\xAA"},
        {"stray \x80 \xFF", "stray \\x80 \\xFF"},
        {"overlong \xC0\xAF", "overlong \\xC0\\xAF"},
        {"surrogate \xED\xA0\x80", "surrogate \\xED\\xA0\\x80"},
        {"cut \xE2\x82", "cut \\xE2\\x82"},
        {"beyond U+10FFFF \xF4\x90\x80\x80", "beyond U+10FFFF \\xF4\\x90\\x80\\x80"},
        {"back\\slash \\x1B", "back\\\\slash \\\\x1B"},
        {"quotes ' \"", "quotes ' \""},
    };
    for (const auto& [text, escaped] : cases) {
        EXPECT_EQ(TerminalText::escape(text), escaped) << escaped;
    }
}

// The quote passed in is put around the text and escaped within it; the other kind of quote stays
// as it is. Empty text still gives a pair of quotes.
TEST(TerminalText, QuotedEscapesItsQuoteToo) {
    EXPECT_EQ(TerminalText::quoted("it's \"a\"\n", '\''), "'it\\'s \"a\"\\n'");
    EXPECT_EQ(TerminalText::quoted("it's \"a\"\n", '"'), "\"it's \\\"a\\\"\\n\"");
    EXPECT_EQ(TerminalText::quoted("", '\''), "''");
}

} // namespace
