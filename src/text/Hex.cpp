// SPDX-License-Identifier: Apache-2.0
#include "text/Hex.h"

namespace Korvane::Tavrosk {

// Looks up two digits for each byte, high half first, and puts the separator only before later
// bytes: 0x0A, 0xFF with ":" in upper case gives "0A:FF". Empty input gives empty text.
std::string Hex::of(std::span<const unsigned char> bytes, Letters letters, std::string_view separator) {
    const std::string_view digits = letters == Letters::Lower ? "0123456789abcdef" : "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size() * (2 + separator.size()));
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) {
            text += separator;
        }
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0F]);
    }
    return text;
}

std::string Hex::byte(unsigned char value) {
    return of({&value, 1}, Letters::Upper);
}

} // namespace Korvane::Tavrosk
