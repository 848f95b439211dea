// SPDX-License-Identifier: Apache-2.0
/// The curves of format/CurveTable.h as Mbed TLS knows them, and the compile-time proof that the
/// library's configuration (config/spkg_mbedtls_config.h) builds exactly those short Weierstrass
/// curves: a curve added to one and not the other stops the build, the device's included.
#pragma once

#include "format/CurveTable.h"

#include <mbedtls/ecp.h>

#include <array>
#include <cstddef>
#include <string_view>

namespace Korvane::Tavrosk::Curves {

#define SPKG_CURVE_GROUP(name, opensslName, mbedtlsName) MBEDTLS_ECP_DP_##mbedtlsName,
/// Mbed TLS's group of each curve of the table, in the table's order.
inline constexpr std::array<mbedtls_ecp_group_id, supported.size()> groups = {
    SPKG_CURVE_TABLE(SPKG_CURVE_GROUP)};
#undef SPKG_CURVE_GROUP

/// The supported curve of this Mbed TLS group; null when the group is not in the table.
constexpr const Curve* byGroup(mbedtls_ecp_group_id group) {
    for (std::size_t i = 0; i < groups.size(); ++i) {
        if (groups[i] == group) {
            return &supported[i];
        }
    }
    return nullptr;
}

namespace Configuration {

// A macro the configuration defines expands to nothing (or to a value); one it does not define
// stays its own name. Comparing the two texts tells, at compile time, whether it is defined.
#define SPKG_TEXT_OF(text) #text
#define SPKG_EXPANDED_TEXT_OF(macro) SPKG_TEXT_OF(macro)
#define SPKG_CURVE_ENABLED(mbedtlsName)                                                                      \
    (std::string_view(SPKG_EXPANDED_TEXT_OF(MBEDTLS_ECP_DP_##mbedtlsName##_ENABLED)) !=                      \
     std::string_view("MBEDTLS_ECP_DP_" #mbedtlsName "_ENABLED"))

#define SPKG_CURVE_IS_ENABLED(name, opensslName, mbedtlsName) SPKG_CURVE_ENABLED(mbedtlsName)&&
/// Whether the configuration builds every curve of the table.
inline constexpr bool buildsEveryCurve = SPKG_CURVE_TABLE(SPKG_CURVE_IS_ENABLED) true;
#undef SPKG_CURVE_IS_ENABLED

/// How many short Weierstrass curves the configuration builds, out of every one Mbed TLS has.
inline constexpr std::size_t shortWeierstrassCurves =
    std::size_t{SPKG_CURVE_ENABLED(SECP192R1)} + SPKG_CURVE_ENABLED(SECP224R1) +
    SPKG_CURVE_ENABLED(SECP256R1) + SPKG_CURVE_ENABLED(SECP384R1) + SPKG_CURVE_ENABLED(SECP521R1) +
    SPKG_CURVE_ENABLED(SECP192K1) + SPKG_CURVE_ENABLED(SECP224K1) + SPKG_CURVE_ENABLED(SECP256K1) +
    SPKG_CURVE_ENABLED(BP256R1) + SPKG_CURVE_ENABLED(BP384R1) + SPKG_CURVE_ENABLED(BP512R1);
static_assert(MBEDTLS_ECP_DP_MAX == 14, "Mbed TLS has curves this check does not know: list them above");

#undef SPKG_CURVE_ENABLED
#undef SPKG_EXPANDED_TEXT_OF
#undef SPKG_TEXT_OF

static_assert(buildsEveryCurve,
              "config/spkg_mbedtls_config.h must enable every curve of format/CurveTable.h");
static_assert(shortWeierstrassCurves == supported.size(),
              "config/spkg_mbedtls_config.h builds short Weierstrass curves that format/CurveTable.h lacks");

} // namespace Configuration
} // namespace Korvane::Tavrosk::Curves
