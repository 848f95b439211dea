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

/// The table itself: for each curve CURVE(usual name, OpenSSL's name, the end of Mbed TLS's
/// MBEDTLS_ECP_DP_ names), "secp192r1" first. crypto/CurveGroups.h proves at compile time that the
/// Mbed TLS configuration builds exactly these curves.
#define SPKG_CURVE_TABLE(CURVE)                                                                              \
    CURVE("secp192r1", "prime192v1", SECP192R1)                                                              \
    CURVE("secp224r1", "secp224r1", SECP224R1)                                                               \
    CURVE("secp256r1", "prime256v1", SECP256R1)                                                              \
    CURVE("secp384r1", "secp384r1", SECP384R1)                                                               \
    CURVE("secp521r1", "secp521r1", SECP521R1)                                                               \
    CURVE("secp192k1", "secp192k1", SECP192K1)                                                               \
    CURVE("secp224k1", "secp224k1", SECP224K1)                                                               \
    CURVE("secp256k1", "secp256k1", SECP256K1)                                                               \
    CURVE("brainpoolP256r1", "brainpoolP256r1", BP256R1)                                                     \
    CURVE("brainpoolP384r1", "brainpoolP384r1", BP384R1)                                                     \
    CURVE("brainpoolP512r1", "brainpoolP512r1", BP512R1)

#define SPKG_CURVE_ENTRY(name, opensslName, mbedtlsName) Curve{name, opensslName},
/// The eleven short Weierstrass curves the verifier supports, "secp192r1" first.
inline constexpr std::array supported = {SPKG_CURVE_TABLE(SPKG_CURVE_ENTRY)};
#undef SPKG_CURVE_ENTRY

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
