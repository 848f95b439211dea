// SPDX-License-Identifier: Apache-2.0
/// Turns an ECDSA signature made elsewhere, DER or raw r‖s, into the shortest DER that a package holds.
#pragma once

#include "PackError.h"

#include <cstddef>
#include <optional>
#include <vector>

namespace Korvane::Tavrosk::Pack {

class SignatureConverter {
public:
    /// The shortest DER form of a SEQUENCE of two positive INTEGERs r and s with nothing after it
    /// (long-form lengths and leading zero bytes are read too); nothing when `der` is not one.
    static std::optional<Bytes> fromDer(const Bytes& der);
    /// The shortest DER form of r‖s: the first half of `raw` is r, the second s, both big-endian.
    /// Nothing when `raw` is empty or of odd size, or r or s is zero.
    static std::optional<Bytes> fromRaw(const Bytes& raw);
    /// DER when `signature` is a DER signature, else raw r‖s of `scalarSize` bytes each, or, without a
    /// size, of any supported curve's size (the bit length of its order in whole bytes). Throws
    /// PackError naming what was expected otherwise.
    static Bytes toDer(const Bytes& signature, std::optional<std::size_t> scalarSize);
};

} // namespace Korvane::Tavrosk::Pack
