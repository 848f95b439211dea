// SPDX-License-Identifier: Apache-2.0
/// The SHA-256 round and its functions in C++, for the block functions that run the rounds on the
/// integer unit from C++ (PortableCompress.cpp, Arm64NeonCompress.cpp).
///
/// Each rotation sum is written as nested rotations, e.g.
/// ror(e, 6) ^ ror(e, 11) ^ ror(e, 25) = ror(e ^ ror(e ^ ror(e, 14), 5), 6), so that where the core
/// can rotate an operand on the way (32-bit ARM, AArch64), each sum takes three instructions.
#pragma once

#include <cstdint>

namespace Korvane::Tavrosk::Sha256 {

constexpr std::uint32_t rotateRight(std::uint32_t x, int n) {
    return (x >> n) | (x << (32 - n));
}

/// σ0 of the message schedule: ror 7 ^ ror 18 ^ shr 3.
constexpr std::uint32_t smallSigma0(std::uint32_t x) {
    return rotateRight(x ^ rotateRight(x, 11), 7) ^ (x >> 3);
}
/// σ1 of the message schedule: ror 17 ^ ror 19 ^ shr 10.
constexpr std::uint32_t smallSigma1(std::uint32_t x) {
    return rotateRight(x ^ rotateRight(x, 2), 17) ^ (x >> 10);
}
/// Σ0 of the round: ror 2 ^ ror 13 ^ ror 22.
constexpr std::uint32_t bigSigma0(std::uint32_t x) {
    return rotateRight(x ^ rotateRight(x ^ rotateRight(x, 9), 11), 2);
}
/// Σ1 of the round: ror 6 ^ ror 11 ^ ror 25.
constexpr std::uint32_t bigSigma1(std::uint32_t x) {
    return rotateRight(x ^ rotateRight(x ^ rotateRight(x, 14), 5), 6);
}
/// Ch(x, y, z): y where x has a 1, z where it has a 0.
constexpr std::uint32_t choose(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    return z ^ (x & (y ^ z));
}

/// The eight working variables, and b ^ c, which the majority function of the next round reuses:
/// Maj(a, b, c) = b ^ ((a ^ b) & (b ^ c)), and this round's a ^ b is the next round's b ^ c.
struct Working {
    std::uint32_t a, b, c, d, e, f, g, h;
    std::uint32_t bXorC;
};

/// One round with `wordPlusConstant` = W[t] + K[t].
[[gnu::always_inline]] inline void round(Working& v, std::uint32_t wordPlusConstant) {
    const std::uint32_t t1 = v.h + wordPlusConstant + bigSigma1(v.e) + choose(v.e, v.f, v.g);
    const std::uint32_t aXorB = v.a ^ v.b;
    const std::uint32_t t2 = bigSigma0(v.a) + (v.b ^ (aXorB & v.bXorC));
    v.bXorC = aXorB;
    v.h = v.g;
    v.g = v.f;
    v.f = v.e;
    v.e = v.d + t1;
    v.d = v.c;
    v.c = v.b;
    v.b = v.a;
    v.a = t1 + t2;
}

} // namespace Korvane::Tavrosk::Sha256
