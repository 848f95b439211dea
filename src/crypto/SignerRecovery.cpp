// SPDX-License-Identifier: Apache-2.0
#include "crypto/SignerRecovery.h"

#include <mbedtls/asn1.h>
#include <mbedtls/bignum.h>
#include <mbedtls/ecp.h>

#include <algorithm>
#include <memory>
#include <optional>

namespace Korvane::Tavrosk {
namespace {

/// One library number, freed at scope end.
struct Number {
    Number() { mbedtls_mpi_init(&value); }
    ~Number() { mbedtls_mpi_free(&value); }
    Number(const Number&) = delete;
    Number& operator=(const Number&) = delete;
    mbedtls_mpi value;
};

/// One library curve, loaded by its identifier and freed at scope end.
struct Curve {
    explicit Curve(mbedtls_ecp_group_id id) {
        mbedtls_ecp_group_init(&group);
        loaded = mbedtls_ecp_group_load(&group, id) == 0;
    }
    ~Curve() { mbedtls_ecp_group_free(&group); }
    Curve(const Curve&) = delete;
    Curve& operator=(const Curve&) = delete;
    mbedtls_ecp_group group;
    bool loaded;
};

/// One library point, freed at scope end.
struct Point {
    Point() { mbedtls_ecp_point_init(&value); }
    ~Point() { mbedtls_ecp_point_free(&value); }
    Point(const Point&) = delete;
    Point& operator=(const Point&) = delete;
    mbedtls_ecp_point value;
};

/// r and s as the library's signature reader reads them (the SEQUENCE must span the bytes; what
/// follows s does not matter here); false when it would not read them.
bool readIntegers(std::span<const unsigned char> signature, mbedtls_mpi& r, mbedtls_mpi& s) {
    unsigned char* cursor = const_cast<unsigned char*>(signature.data());
    const unsigned char* end = signature.data() + signature.size();
    std::size_t length = 0;
    if (mbedtls_asn1_get_tag(&cursor, end, &length, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE) != 0 ||
        cursor + length != end) {
        return false;
    }
    return mbedtls_asn1_get_mpi(&cursor, end, &r) == 0 && mbedtls_asn1_get_mpi(&cursor, end, &s) == 0;
}

/// The digest as a number, as the verification derives it: its leftmost bits, as many as the
/// order has, less the order once when it is larger.
bool digestNumber(const mbedtls_ecp_group& group, const Digest& digest, mbedtls_mpi& e) {
    const std::size_t orderBytes = (group.nbits + 7) / 8;
    const std::size_t used = std::min(digest.size(), orderBytes);
    if (mbedtls_mpi_read_binary(&e, digest.data(), used) != 0 ||
        (used * 8 > group.nbits && mbedtls_mpi_shift_r(&e, used * 8 - group.nbits) != 0)) {
        return false;
    }
    return mbedtls_mpi_cmp_mpi(&e, &group.N) < 0 || mbedtls_mpi_sub_mpi(&e, &e, &group.N) == 0;
}

/// Whether the curve has a point whose x is `x` (then in `point`); nothing when the library fails,
/// which must not be taken for a point that is not there.
/// Takes the square root as y = (x³ + ax + b)^((p+1)/4), which needs p ≡ 3 (mod 4).
std::optional<bool> pointWithX(const mbedtls_ecp_group& group, const mbedtls_mpi& x,
                               mbedtls_ecp_point& point) {
    Number rhs, term, exponent, y, check;
    // x³ + ax + b; a is -3 where the library leaves it unset.
    bool ok = mbedtls_mpi_mul_mpi(&rhs.value, &x, &x) == 0 &&
              mbedtls_mpi_mod_mpi(&rhs.value, &rhs.value, &group.P) == 0 &&
              mbedtls_mpi_mul_mpi(&rhs.value, &rhs.value, &x) == 0;
    if (mbedtls_ecp_group_a_is_minus_3(&group) != 0) {
        ok = ok && mbedtls_mpi_mul_int(&term.value, &x, 3) == 0 &&
             mbedtls_mpi_sub_mpi(&rhs.value, &rhs.value, &term.value) == 0;
    } else {
        ok = ok && mbedtls_mpi_mul_mpi(&term.value, &group.A, &x) == 0 &&
             mbedtls_mpi_add_mpi(&rhs.value, &rhs.value, &term.value) == 0;
    }
    ok = ok && mbedtls_mpi_add_mpi(&rhs.value, &rhs.value, &group.B) == 0 &&
         mbedtls_mpi_mod_mpi(&rhs.value, &rhs.value, &group.P) == 0 &&
         mbedtls_mpi_add_int(&exponent.value, &group.P, 1) == 0 &&
         mbedtls_mpi_shift_r(&exponent.value, 2) == 0 &&
         mbedtls_mpi_exp_mod(&y.value, &rhs.value, &exponent.value, &group.P, nullptr) == 0 &&
         mbedtls_mpi_mul_mpi(&check.value, &y.value, &y.value) == 0 &&
         mbedtls_mpi_mod_mpi(&check.value, &check.value, &group.P) == 0;
    if (!ok) {
        return std::nullopt;
    }
    if (mbedtls_mpi_cmp_mpi(&check.value, &rhs.value) != 0) {
        return false;
    }
    // The point as the library reads it: 04, then x and y in the prime's size.
    const std::size_t size = mbedtls_mpi_size(&group.P);
    std::vector<unsigned char> encoded(1 + 2 * size, 0x04);
    if (mbedtls_mpi_write_binary(&x, encoded.data() + 1, size) != 0 ||
        mbedtls_mpi_write_binary(&y.value, encoded.data() + 1 + size, size) != 0 ||
        mbedtls_ecp_point_read_binary(&group, &point, encoded.data(), encoded.size()) != 0) {
        return std::nullopt;
    }
    return true;
}

/// Every public point under which (r, s) verifies over the digest on this curve: for each point R
/// with x ≡ r (mod n), the keys r⁻¹·(s·R − e·G) and r⁻¹·(−s·R − e·G). Nothing when the library
/// fails or the curve's prime is not 3 (mod 4).
std::optional<std::vector<std::unique_ptr<Point>>> recoverKeys(mbedtls_ecp_group& group, const Digest& digest,
                                                               const mbedtls_mpi& r, const mbedtls_mpi& s) {
    mbedtls_mpi_uint primeMod4 = 0;
    if (mbedtls_ecp_get_type(&group) != MBEDTLS_ECP_TYPE_SHORT_WEIERSTRASS ||
        mbedtls_mpi_mod_int(&primeMod4, &group.P, 4) != 0 || primeMod4 != 3 ||
        mbedtls_mpi_cmp_int(&r, 1) < 0 || mbedtls_mpi_cmp_mpi(&r, &group.N) >= 0 ||
        mbedtls_mpi_cmp_int(&s, 1) < 0 || mbedtls_mpi_cmp_mpi(&s, &group.N) >= 0) {
        return std::nullopt;
    }
    Number e, rInverse, u1, u2, zero, one, minusOne, x;
    // u1 = s·r⁻¹ and u2 = −e·r⁻¹ (mod n); then each key is ±u1·R + u2·G.
    if (!digestNumber(group, digest, e.value) || mbedtls_mpi_inv_mod(&rInverse.value, &r, &group.N) != 0 ||
        mbedtls_mpi_mul_mpi(&u1.value, &s, &rInverse.value) != 0 ||
        mbedtls_mpi_mod_mpi(&u1.value, &u1.value, &group.N) != 0 ||
        mbedtls_mpi_mul_mpi(&u2.value, &e.value, &rInverse.value) != 0 ||
        mbedtls_mpi_mod_mpi(&u2.value, &u2.value, &group.N) != 0 ||
        (mbedtls_mpi_cmp_int(&u2.value, 0) != 0 &&
         mbedtls_mpi_sub_mpi(&u2.value, &group.N, &u2.value) != 0) ||
        mbedtls_mpi_lset(&zero.value, 0) != 0 || mbedtls_mpi_lset(&one.value, 1) != 0 ||
        mbedtls_mpi_lset(&minusOne.value, -1) != 0 || mbedtls_mpi_copy(&x.value, &r) != 0) {
        return std::nullopt;
    }
    Point base; // u2·G, the same for every R
    if (mbedtls_ecp_muladd(&group, &base.value, &u2.value, &group.G, &zero.value, &group.G) != 0) {
        return std::nullopt;
    }
    // With u2 = 0 the key is ±u1·R alone (a zero point cannot be added by the library).
    const bool baseIsZero = mbedtls_ecp_is_zero(&base.value) == 1;
    std::vector<std::unique_ptr<Point>> keys;
    // x runs through r, r + n, ... below p: every x whose residue mod n is r.
    while (mbedtls_mpi_cmp_mpi(&x.value, &group.P) < 0) {
        Point point, scaled;
        const std::optional<bool> found = pointWithX(group, x.value, point.value);
        if (!found) {
            return std::nullopt;
        }
        if (*found) {
            if (mbedtls_ecp_muladd(&group, &scaled.value, &u1.value, &point.value, &zero.value, &group.G) !=
                0) {
                return std::nullopt;
            }
            for (const mbedtls_mpi* sign : {&one.value, &minusOne.value}) {
                auto key = std::make_unique<Point>();
                if (mbedtls_ecp_muladd(&group, &key->value, sign, &scaled.value,
                                       baseIsZero ? &zero.value : &one.value,
                                       baseIsZero ? &group.G : &base.value) != 0) {
                    return std::nullopt;
                }
                keys.push_back(std::move(key));
            }
        }
        if (mbedtls_mpi_add_mpi(&x.value, &x.value, &group.N) != 0) {
            return std::nullopt;
        }
    }
    return keys;
}

} // namespace

std::vector<bool> SignerRecovery::mayHaveSigned(const Digest& digest, std::span<const GroupAndPoint> keys,
                                                std::span<const unsigned char> signature) {
    std::vector<bool> possible(keys.size(), true);
    Number r, s;
    if (!readIntegers(signature, r.value, s.value)) {
        return possible;
    }
    std::vector<bool> settled(keys.size(), false);
    for (std::size_t index = 0; index < keys.size(); ++index) {
        if (settled[index]) {
            continue;
        }
        // Once per curve: every key on it is judged against the keys recovered for it.
        const mbedtls_ecp_group_id id = keys[index].first.id;
        Curve curve(id);
        const std::optional<std::vector<std::unique_ptr<Point>>> recovered =
            curve.loaded ? recoverKeys(curve.group, digest, r.value, s.value) : std::nullopt;
        for (std::size_t other = index; other < keys.size(); ++other) {
            if (keys[other].first.id != id) {
                continue;
            }
            settled[other] = true;
            if (!recovered) {
                continue;
            }
            bool found = false;
            for (const std::unique_ptr<Point>& key : *recovered) {
                found = found || mbedtls_ecp_point_cmp(&key->value, &keys[other].second) == 0;
            }
            possible[other] = found;
        }
    }
    return possible;
}

} // namespace Korvane::Tavrosk
