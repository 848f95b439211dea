/*
 * Gives each row of the project's curve table the NID OpenSSL uses for it, then answers lookups by
 * scanning that list. A lookup by OpenSSL name first becomes a NID and ends in the NID lookup,
 * while the usual name is compared as text. The returned pointers lead into one static array, so
 * callers neither free them nor copy the rows.
 */
#include "keys/SupportedCurves.h"

#include "format/CurveTable.h"
#include "keys/PackageBuilder.h"

#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>

#include <array>
#include <memory>

namespace Korvane::Tavrosk::Pack {

namespace {

/// The project's table of curves with the NID OpenSSL gives each, looked up once.
const std::array<SupportedCurve, Curves::supported.size()>& curves() {
    static const std::array<SupportedCurve, Curves::supported.size()> withNids = [] {
        std::array<SupportedCurve, Curves::supported.size()> list{};
        for (std::size_t i = 0; i < list.size(); ++i) {
            const Curves::Curve& curve = Curves::supported[i];
            list[i] = {curve.name, curve.opensslName, OBJ_sn2nid(curve.opensslName)};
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
        // A row whose name OpenSSL does not know also holds NID_undef; without the first test, an
        // unknown name would match it.
        if (nid != NID_undef && nid == curve.nid) {
            return &curve;
        }
    }
    return nullptr;
}

const SupportedCurve* SupportedCurves::byOpensslName(const std::string& opensslName) {
    int nid = OBJ_sn2nid(opensslName.c_str());
    if (nid == NID_undef) {
        // OBJ_sn2nid() knows short names such as "prime256v1" but not NIST names such as "P-256".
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

std::size_t SupportedCurves::scalarSize(const SupportedCurve& curve) {
    std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(curve.nid),
                                                              EC_GROUP_free);
    if (!group) {
        throw PackError(std::string("OpenSSL cannot make the curve ") + curve.name);
    }
    // Adding 7 rounds up: an order of 521 bits gives 528 / 8 = 66 bytes.
    return static_cast<std::size_t>(EC_GROUP_order_bits(group.get()) + 7) / 8;
}

} // namespace Korvane::Tavrosk::Pack
