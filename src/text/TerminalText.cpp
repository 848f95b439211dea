// SPDX-License-Identifier: Apache-2.0
#include "text/TerminalText.h"

#include "text/Utf8.h"

#include <array>
#include <cstdio>

namespace Korvane::Tavrosk {

namespace {

/// The escape for one control character or stray byte: \n, \xHH or \uHHHH.
std::string escapeOf(char32_t value, bool strayByte) {
    // These names win over the hex forms below. A stray byte is 0x80 or more, so it matches none
    // of them.
    switch (value) {
    case '\n':
        return "\\n";
    case '\r':
        return "\\r";
    case '\t':
        return "\\t";
    default:
        break;
    }
    std::array<char, 8> text{};
    const bool asByte = strayByte || value < 0x80;
    std::snprintf(text.data(), text.size(), asByte ? "\\x%02X" : "\\u%04X", static_cast<unsigned>(value));
    return text.data();
}

std::string escapeQuoting(std::string_view text, char quote) {
    std::string escaped;
    escaped.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::optional<Utf8::Character> character = Utf8::characterAt(text, at);
        if (!character) {
            escaped += escapeOf(static_cast<unsigned char>(text[at]), true);
            // Only one byte is skipped, so the next one gets its own chance to begin a character:
            // E2 41 gives \xE2 and then A.
            ++at;
            continue;
        }
        if (TerminalText::isControl(character->codePoint)) {
            // A backslash is doubled so that a literal \n in the text cannot be mistaken for the
            // escape of a line feed. A `quote` of NUL means that no quote is escaped.
            escaped += escapeOf(character->codePoint, false);
        } else if (character->codePoint == '\\' ||
                   (quote != '\0' && character->codePoint == char32_t(quote))) {
            escaped += '\\';
            escaped += text[at];
        } else {
            escaped.append(text, at, character->length);
        }
        at += character->length;
    }
    return escaped;
}

} // namespace

bool TerminalText::isControl(char32_t codePoint) {
    const bool bidirectional =
        (codePoint >= 0x202A && codePoint <= 0x202E) || (codePoint >= 0x2066 && codePoint <= 0x2069);
    return codePoint < 0x20 || (codePoint >= 0x7F && codePoint <= 0x9F) || codePoint == 0x2028 ||
           codePoint == 0x2029 || bidirectional;
}

std::string TerminalText::escape(std::string_view text) {
    return escapeQuoting(text, '\0');
}

std::string TerminalText::quoted(std::string_view text, char quote) {
    return quote + escapeQuoting(text, quote) + quote;
}

} // namespace Korvane::Tavrosk
