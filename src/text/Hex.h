// SPDX-License-Identifier: Apache-2.0
/// Bytes written as hexadecimal text: the one hex writer of both tools.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace Korvane::Tavrosk {

class Hex {
public:
    enum class Letters { Lower, Upper };

    /// Two digits a byte, in `letters`, with `separator` between bytes ("30 06" or "3006").
    static std::string of(std::span<const unsigned char> bytes, Letters letters = Letters::Lower,
                          std::string_view separator = {});
    /// One byte as two uppercase digits ("0A"), as messages name a byte.
    static std::string byte(unsigned char value);
};

} // namespace Korvane::Tavrosk
