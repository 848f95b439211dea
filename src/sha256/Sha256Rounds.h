/// The scalar SHA-256 round functions and the 64 rounds of one block, shared by the block functions
/// that run the rounds on the integer unit.
///
/// Each rotation sum is written as nested rotations, e.g.
/// ror(e, 6) ^ ror(e, 11) ^ ror(e, 25) = ror(e ^ ror(e ^ ror(e, 14), 5), 6), so that on 32-bit ARM
/// every rotation becomes the shifted operand of an eor or add: three instructions per sum.
#pragma once

#include "Sha256Compress.h"

namespace Korvane::Tavrosk::Sha256 {

namespace rounds {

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

/// Runs the 64 rounds over `state` (in registers: a block function keeps its working copy across
/// blocks), taking W[t] + K[t] from `wordPlusConstant(t)`, then adds the result into `state`.
/// `wordPlusConstant` is called once per round, in order; make its call operator always_inline.
template <typename WordPlusConstant>
[[gnu::always_inline]] inline void compressBlock(std::array<std::uint32_t, 8>& state, WordPlusConstant&& wordPlusConstant) {
    Working v{state[0], state[1], state[2], state[3], state[4], state[5], state[6], state[7],
              state[1] ^ state[2]};
#pragma GCC unroll 64
    for (int t = 0; t < 64; ++t) {
        round(v, wordPlusConstant(t));
    }
    state[0] += v.a;
    state[1] += v.b;
    state[2] += v.c;
    state[3] += v.d;
    state[4] += v.e;
    state[5] += v.f;
    state[6] += v.g;
    state[7] += v.h;
}

} // namespace rounds

} // namespace Korvane::Tavrosk::Sha256
