// SPDX-License-Identifier: Apache-2.0
#include "text/Utf8.h"

#include <array>

namespace Korvane::Tavrosk {

namespace {

/// The length of the sequence that `lead` begins, or 0 when it cannot begin one.
std::size_t sequenceLength(unsigned char lead) {
    // A continuation byte (0x80 to 0xBF) and 0xF8 or above give 0. Leads such as 0xC0 or 0xF5 pass
    // here and are refused by the range check in characterAt().
    return lead < 0x80             ? 1
           : (lead & 0xE0) == 0xC0 ? 2
           : (lead & 0xF0) == 0xE0 ? 3
           : (lead & 0xF8) == 0xF0 ? 4
                                   : 0;
}

} // namespace

std::optional<Utf8::Character> Utf8::characterAt(std::string_view text, std::size_t at) {
    if (at >= text.size()) {
        return std::nullopt;
    }
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const std::size_t length = sequenceLength(byte(at));
    // A sequence cut off by the end of the text is refused here, before the loop could read past
    // it.
    if (length == 0 || length > text.size() - at) {
        return std::nullopt;
    }
    // The mask keeps the lead's payload bits, 0x1F for two bytes and 0x0F for three. E2 82 AC
    // starts as 0x2, grows to 0x82 and ends as 0x20AC.
    char32_t code = length == 1 ? byte(at) : byte(at) & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) {
            return std::nullopt;
        }
        code = (code << 6) | (byte(at + i) & 0x3F);
    }
    // The smallest code point that needs each length, indexed by length: C0 AF decodes to 0x2F,
    // below 0x80, and is refused as overlong.
    constexpr std::array<char32_t, 5> smallest = {0, 0, 0x80, 0x800, 0x10000};
    const bool valid = code >= smallest[length] && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
    return valid ? std::optional<Character>(Character{code, length}) : std::nullopt;
}

} // namespace Korvane::Tavrosk
