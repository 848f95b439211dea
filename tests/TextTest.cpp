// SPDX-License-Identifier: Apache-2.0
// Text from outside made safe for a terminal: what is escaped, what passes as it is.
#include "text/TerminalText.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Korvane::Tavrosk::TerminalText;

TEST(TerminalText, EscapesWhatATerminalCouldActOnAndKeepsPrintableUtf8) {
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

TEST(TerminalText, QuotedEscapesItsQuoteToo) {
    EXPECT_EQ(TerminalText::quoted("it's \"a\"\n", '\''), "'it\\'s \"a\"\\n'");
    EXPECT_EQ(TerminalText::quoted("it's \"a\"\n", '"'), "\"it's \\\"a\\\"\\n\"");
    EXPECT_EQ(TerminalText::quoted("", '\''), "''");
}

} // namespace
