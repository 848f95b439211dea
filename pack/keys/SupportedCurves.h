/// The supported curves of the project's table (src/format/CurveTable.h) as OpenSSL knows them: names, NIDs,
/// sizes.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace Korvane::Tavrosk::Pack {

/// One curve the verifier accepts: its usual name, OpenSSL's name and NID.
struct SupportedCurve {
    const char* name;
    const char* opensslName;
    int nid;
};

class SupportedCurves {
public:
    /// All of the table's curves, in its order ("secp192r1" first).
    static std::span<const SupportedCurve> all();
    /// The curve OpenSSL knows by this name or alias ("prime256v1", "P-256"), or null when unsupported.
    static const SupportedCurve* byOpensslName(const std::string& opensslName);
    /// The curve with this OpenSSL NID, or null when unsupported.
    static const SupportedCurve* byNid(int nid);
    /// The curve by its usual name ("secp256r1"), or null.
    static const SupportedCurve* byName(const std::string& name);
    /// The size of r and of s on `curve` in bytes: the bit length of its order, rounded up to whole
    /// bytes (29 for secp224k1, whose order has 225 bits). Throws PackError when OpenSSL cannot make
    /// the curve.
    static std::size_t scalarSize(const SupportedCurve& curve);
};

} // namespace Korvane::Tavrosk::Pack
