// SPDX-License-Identifier: Apache-2.0
// The AArch64 block function for cores without the SHA-2 instructions (the Cortex-A72 of many
// boards, for one). The rounds of one SHA-256 stream depend on each other, so they run on the
// integer unit (Sha256Rounds.h); NEON computes each block's message schedule before them, four
// words W[t] + K[t] at a time, which saves a fifth of the instructions of the portable engine.
#include "crypto/sha256/Sha256Compress.h"

#if defined(__aarch64__)

#include "crypto/sha256/Sha256Rounds.h"

#include <arm_neon.h>

#include <algorithm>
#include <iterator>

namespace Korvane::Tavrosk::Sha256 {

namespace {

/// Each lane rotated right by `n`.
template <int n> uint32x4_t rotateLanes(uint32x4_t x) {
    return vsliq_n_u32(vshrq_n_u32(x, n), x, 32 - n);
}

/// σ0 of the message schedule in each lane: ror 7 ^ ror 18 ^ shr 3.
uint32x4_t smallSigma0Lanes(uint32x4_t x) {
    return veorq_u32(veorq_u32(rotateLanes<7>(x), rotateLanes<18>(x)), vshrq_n_u32(x, 3));
}

/// σ1 of the message schedule in each lane: ror 17 ^ ror 19 ^ shr 10.
uint32x4_t smallSigma1Lanes(uint32x4_t x) {
    return veorq_u32(veorq_u32(rotateLanes<17>(x), rotateLanes<19>(x)), vshrq_n_u32(x, 10));
}

/// W[t..t+3] from w0 = W[t-16..t-13], w1, w2 and w3 = W[t-4..t-1], in two halves, since W[t+2] and
/// W[t+3] depend on W[t] and W[t+1]:
///   W[t..t+3]  = W[t-16..t-13] + σ0(W[t-15..t-12]) + W[t-7..t-4]
///   W[t..t+1] += σ1(W[t-2..t-1]);  W[t+2..t+3] += σ1(W[t..t+1])
uint32x4_t nextWords(uint32x4_t w0, uint32x4_t w1, uint32x4_t w2, uint32x4_t w3) {
    const uint32x4_t zero = vdupq_n_u32(0);
    uint32x4_t words = vaddq_u32(vaddq_u32(w0, smallSigma0Lanes(vextq_u32(w0, w1, 1))), vextq_u32(w2, w3, 1));
    words = vaddq_u32(words, vextq_u32(smallSigma1Lanes(w3), zero, 2));
    return vaddq_u32(words, vextq_u32(zero, smallSigma1Lanes(words), 2));
}

} // namespace

void compressNeon(std::uint32_t* state, const unsigned char* blocks, std::size_t count) {
    uint32x4_t constants[16];
#pragma GCC unroll 16
    for (std::size_t group = 0; group < 16; ++group) {
        constants[group] = vld1q_u32(&roundConstants[4 * group]);
    }
    Working sum{state[0], state[1], state[2], state[3], state[4], state[5], state[6], state[7], 0};
    alignas(16) std::uint32_t wordsPlusConstants[64]; // W[t] + K[t] of the block's 64 rounds
    for (; count > 0; --count, blocks += 64) {
        const uint8x16x4_t raw = vld1q_u8_x4(blocks);
        uint32x4_t words[4] = {
            vreinterpretq_u32_u8(vrev32q_u8(raw.val[0])), vreinterpretq_u32_u8(vrev32q_u8(raw.val[1])),
            vreinterpretq_u32_u8(vrev32q_u8(raw.val[2])), vreinterpretq_u32_u8(vrev32q_u8(raw.val[3]))};
#pragma GCC unroll 16
        for (std::size_t group = 0; group < 16; ++group) {
            uint32x4_t& w = words[group & 3];
            if (group >= 4) {
                w = nextWords(w, words[(group + 1) & 3], words[(group + 2) & 3], words[(group + 3) & 3]);
            }
            vst1q_u32(&wordsPlusConstants[4 * group], vaddq_u32(w, constants[group]));
        }
        Working v = sum;
        v.bXorC = v.b ^ v.c;
#pragma GCC unroll 64
        for (std::size_t t = 0; t < 64; ++t) {
            round(v, wordsPlusConstants[t]);
        }
        sum.a += v.a;
        sum.b += v.b;
        sum.c += v.c;
        sum.d += v.d;
        sum.e += v.e;
        sum.f += v.f;
        sum.g += v.g;
        sum.h += v.h;
    }
    const std::uint32_t result[8] = {sum.a, sum.b, sum.c, sum.d, sum.e, sum.f, sum.g, sum.h};
    std::copy(std::begin(result), std::end(result), state);
}

bool neonAvailable() {
    // Advanced SIMD is part of the AArch64 baseline, and the compiler uses it everywhere.
    return true;
}

} // namespace Korvane::Tavrosk::Sha256

#endif
