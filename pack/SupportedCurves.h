/// The supported curves of the project's table (src/curves/CurveTable.h) as OpenSSL knows them: names, NIDs,
/// sizes.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace Korvane::Tavrosk::Pack {

/// One curve the verifier accepts: its usual name, OpenSSL's name and NID, the size of r and s in bytes.
struct SupportedCurve {
    const char* name;
    const char* opensslName;
    int nid;
    std::size_t scalarSize;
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
};

} // namespace Korvane::Tavrosk::Pack
