#include "SupportedCurves.h"

#include "PackageBuilder.h"

#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>

#include <array>
#include <memory>

namespace Korvane::Tavrosk::Pack {

namespace {

constexpr std::array<SupportedCurve, 11> curves = {{
    {"secp192r1", "prime192v1", NID_X9_62_prime192v1},
    {"secp224r1", "secp224r1", NID_secp224r1},
    {"secp256r1", "prime256v1", NID_X9_62_prime256v1},
    {"secp384r1", "secp384r1", NID_secp384r1},
    {"secp521r1", "secp521r1", NID_secp521r1},
    {"secp192k1", "secp192k1", NID_secp192k1},
    {"secp224k1", "secp224k1", NID_secp224k1},
    {"secp256k1", "secp256k1", NID_secp256k1},
    {"brainpoolP256r1", "brainpoolP256r1", NID_brainpoolP256r1},
    {"brainpoolP384r1", "brainpoolP384r1", NID_brainpoolP384r1},
    {"brainpoolP512r1", "brainpoolP512r1", NID_brainpoolP512r1},
}};

} // namespace

std::span<const SupportedCurve> SupportedCurves::all() {
    return curves;
}

const SupportedCurve* SupportedCurves::byNid(int nid) {
    for (const SupportedCurve& curve : curves) {
        if (nid != NID_undef && nid == curve.nid) {
            return &curve;
        }
    }
    return nullptr;
}

const SupportedCurve* SupportedCurves::byOpensslName(const std::string& opensslName) {
    int nid = OBJ_sn2nid(opensslName.c_str());
    if (nid == NID_undef) {
        nid = EC_curve_nist2nid(opensslName.c_str());
    }
    return byNid(nid);
}

const SupportedCurve* SupportedCurves::byName(const std::string& name) {
    for (const SupportedCurve& curve : curves) {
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
    return static_cast<std::size_t>(EC_GROUP_order_bits(group.get()) + 7) / 8;
}

} // namespace Korvane::Tavrosk::Pack
