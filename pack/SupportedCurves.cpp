/*
 * Looks up the project's supported curves by usual name, OpenSSL name or NID. All lookups read one
 * table that is built on first use, so the pointers and the span they return stay valid until the
 * program ends.
 */
#include "SupportedCurves.h"

#include "CurveTable.h"

#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>

#include <array>

namespace Korvane::Tavrosk::Pack {

namespace {

/// The project's table of curves with the NID OpenSSL gives each, looked up once.
const std::array<SupportedCurve, Curves::supported.size()>& curves() {
    // A function-local static is initialised once, even when several threads call first.
    static const std::array<SupportedCurve, Curves::supported.size()> withNids = [] {
        std::array<SupportedCurve, Curves::supported.size()> list{};
        for (std::size_t i = 0; i < list.size(); ++i) {
            const Curves::Curve& curve = Curves::supported[i];
            list[i] = {curve.name, curve.opensslName, OBJ_sn2nid(curve.opensslName), curve.scalarSize};
        }
        return list;
    }();
    return withNids;
}

} // namespace

std::span<const SupportedCurve> SupportedCurves::all() {
    return curves();
}

const SupportedCurve* SupportedCurves::byNid(int nid) {
    for (const SupportedCurve& curve : curves()) {
        // OBJ_sn2nid gives NID_undef for a name OpenSSL lacks, so an unknown input must not match
        // such a table entry.
        if (nid != NID_undef && nid == curve.nid) {
            return &curve;
        }
    }
    return nullptr;
}

const SupportedCurve* SupportedCurves::byOpensslName(const std::string& opensslName) {
    int nid = OBJ_sn2nid(opensslName.c_str());
    if (nid == NID_undef) {
        // NIST names such as "P-256" are not short names, so they need this second lookup.
        nid = EC_curve_nist2nid(opensslName.c_str());
    }
    return byNid(nid);
}

const SupportedCurve* SupportedCurves::byName(const std::string& name) {
    for (const SupportedCurve& curve : curves()) {
        if (name == curve.name) {
            return &curve;
        }
    }
    return nullptr;
}

} // namespace Korvane::Tavrosk::Pack
