// SPDX-License-Identifier: Apache-2.0
/// Makes text from outside (file names, URIs, metadata, ZIP names) safe to show on a terminal.
#pragma once

#include <string>
#include <string_view>

namespace Korvane::Tavrosk {

class TerminalText {
public:
    /// Whether a terminal may act on this code point: a C0 control, DEL, a C1 control, the line
    /// and paragraph separators U+2028 and U+2029, or a bidirectional control that reorders what
    /// follows it (U+202A to U+202E, U+2066 to U+2069).
    static bool isControl(char32_t codePoint);
    /// `text` with every byte or character a terminal could act on written as an escape: \n, \r and
    /// \t by name, other C0 controls, DEL and every byte that is not part of valid UTF-8 as \xHH, C1
    /// controls, U+2028/U+2029 and the bidirectional controls as \uHHHH; a backslash becomes \\. Valid
    /// printable UTF-8 is kept.
    static std::string escape(std::string_view text);
    /// `text` escaped as escape() does, with `quote` escaped too (\' or \"), between two `quote`s.
    static std::string quoted(std::string_view text, char quote);
};

} // namespace Korvane::Tavrosk
