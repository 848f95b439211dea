// SPDX-License-Identifier: Apache-2.0
/// The one table of the elliptic curves that packages may be signed on: every part of the project
/// that lists curves (the producer, the tests, the benchmarks, the key script) reads it here.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace Korvane::Tavrosk::Curves {

/// One supported curve: its usual name and the name OpenSSL knows it by. The size of r and s comes
/// from the bit length of the curve's order (29 bytes for secp224k1, whose order has 225 bits).
struct Curve {
    const char* name;        ///< "secp256r1", as Mbed TLS names it too
    const char* opensslName; ///< "prime256v1"
};

/// The eleven short Weierstrass curves the verifier supports, "secp192r1" first.
inline constexpr std::array<Curve, 11> supported = {{
    {"secp192r1", "prime192v1"},
    {"secp224r1", "secp224r1"},
    {"secp256r1", "prime256v1"},
    {"secp384r1", "secp384r1"},
    {"secp521r1", "secp521r1"},
    {"secp192k1", "secp192k1"},
    {"secp224k1", "secp224k1"},
    {"secp256k1", "secp256k1"},
    {"brainpoolP256r1", "brainpoolP256r1"},
    {"brainpoolP384r1", "brainpoolP384r1"},
    {"brainpoolP512r1", "brainpoolP512r1"},
}};

/// The curve of this usual name, or null when it is not supported.
constexpr const Curve* byName(std::string_view name) {
    for (const Curve& curve : supported) {
        if (name == curve.name) {
            return &curve;
        }
    }
    return nullptr;
}

} // namespace Korvane::Tavrosk::Curves
