// SPDX-License-Identifier: Apache-2.0
// Converts the input with spkg-pack's SignatureConverter both ways. What it makes of a DER
// signature or of raw r||s is the shortest DER of the same r and s: read back by a plain reader of
// that one form here, its integers are the input's (leading zeros aside), and it converts to itself
// again, from DER and, written as raw r||s, from raw.

#include "FuzzSupport.h"
#include "keys/SignatureConverter.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

namespace Fuzz = Korvane::Tavrosk::Fuzz;
namespace Pack = Korvane::Tavrosk::Pack;
using Pack::Bytes;

namespace {

/// Reads a length of the shortest form at `at`; nothing when it is not one.
std::optional<std::size_t> shortestLength(const Bytes& der, std::size_t& at) {
    if (at >= der.size()) {
        return std::nullopt;
    }
    const unsigned char first = der[at++];
    if (first < 0x80) {
        return first;
    }
    const std::size_t count = first & 0x7F;
    if (count == 0 || count > 4 || der.size() - at < count || der[at] == 0) {
        return std::nullopt;
    }
    std::size_t length = 0;
    for (std::size_t i = 0; i < count; ++i) {
        length = length << 8 | der[at++];
    }
    if (length < 0x80 || (count > 1 && length < (std::size_t{1} << (8 * (count - 1))))) {
        return std::nullopt;
    }
    return length;
}

/// Reads a positive INTEGER of the shortest form at `at`: its magnitude without leading zeros.
std::optional<Bytes> shortestInteger(const Bytes& der, std::size_t& at) {
    if (at >= der.size() || der[at++] != 0x02) {
        return std::nullopt;
    }
    const std::optional<std::size_t> length = shortestLength(der, at);
    if (!length || *length == 0 || der.size() - at < *length) {
        return std::nullopt;
    }
    const auto first = der.begin() + static_cast<std::ptrdiff_t>(at);
    const Bytes content(first, first + static_cast<std::ptrdiff_t>(*length));
    at += *length;
    if ((content[0] & 0x80) != 0 || (content.size() > 1 && content[0] == 0 && (content[1] & 0x80) == 0)) {
        return std::nullopt; // negative, or a zero byte that is not needed
    }
    Bytes magnitude(std::find_if(content.begin(), content.end(), [](unsigned char b) { return b != 0; }),
                    content.end());
    if (magnitude.empty()) {
        return std::nullopt; // zero
    }
    return magnitude;
}

/// r and s of a signature in the shortest DER form, with nothing after it; aborts when it is not one.
std::pair<Bytes, Bytes> readShortest(const Bytes& der) {
    std::size_t at = 0;
    if (der.empty() || der[at++] != 0x30) {
        Fuzz::fail("a converted signature is not a SEQUENCE");
    }
    const std::optional<std::size_t> length = shortestLength(der, at);
    if (!length || *length != der.size() - at) {
        Fuzz::fail("a converted signature's SEQUENCE is not exactly the rest");
    }
    std::optional<Bytes> r = shortestInteger(der, at);
    std::optional<Bytes> s = shortestInteger(der, at);
    if (!r || !s || at != der.size()) {
        Fuzz::fail("a converted signature does not hold exactly two positive INTEGERs in the shortest form");
    }
    return {std::move(*r), std::move(*s)};
}

/// `magnitude` in `size` bytes, big-endian.
Bytes padded(const Bytes& magnitude, std::size_t size) {
    Bytes bytes(size - magnitude.size(), 0);
    bytes.insert(bytes.end(), magnitude.begin(), magnitude.end());
    return bytes;
}

/// `bytes` without its leading zeros.
Bytes withoutLeadingZeros(const Bytes& bytes) {
    return Bytes(std::find_if(bytes.begin(), bytes.end(), [](unsigned char b) { return b != 0; }),
                 bytes.end());
}

/// The converted DER reads as the shortest form, converts to itself from DER and from raw r||s.
std::pair<Bytes, Bytes> checkConverted(const Bytes& der) {
    std::pair<Bytes, Bytes> integers = readShortest(der);
    if (Pack::SignatureConverter::fromDer(der) != der) {
        Fuzz::fail("the shortest DER does not convert to itself");
    }
    const std::size_t half = std::max(integers.first.size(), integers.second.size());
    Bytes raw = padded(integers.first, half);
    const Bytes sPart = padded(integers.second, half);
    raw.insert(raw.end(), sPart.begin(), sPart.end());
    if (Pack::SignatureConverter::fromRaw(raw) != der) {
        Fuzz::fail("r||s of a converted signature does not convert back to it");
    }
    return integers;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Bytes input(data, data + size);
    if (const std::optional<Bytes> der = Pack::SignatureConverter::fromDer(input)) {
        checkConverted(*der);
    }
    if (const std::optional<Bytes> der = Pack::SignatureConverter::fromRaw(input)) {
        const auto [r, s] = checkConverted(*der);
        const auto half = static_cast<std::ptrdiff_t>(size / 2);
        if (r != withoutLeadingZeros(Bytes(input.begin(), input.begin() + half)) ||
            s != withoutLeadingZeros(Bytes(input.begin() + half, input.end()))) {
            Fuzz::fail("the converted raw signature holds other integers than r||s");
        }
    }
    return 0;
}
