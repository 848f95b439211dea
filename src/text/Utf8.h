// SPDX-License-Identifier: Apache-2.0
/// Reads UTF-8 one character at a time, telling valid sequences from stray bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace Korvane::Tavrosk {

class Utf8 {
public:
    /// One character: its code point and the number of bytes that encode it.
    struct Character {
        char32_t codePoint;
        std::size_t length;
    };

    /// The character whose encoding begins at `at` (shortest form, no surrogate, at most U+10FFFF);
    /// nothing when the byte there does not begin a valid sequence or `at` is past the end.
    static std::optional<Character> characterAt(std::string_view text, std::size_t at);
};

} // namespace Korvane::Tavrosk
