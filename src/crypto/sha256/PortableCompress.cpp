// SPDX-License-Identifier: Apache-2.0
// The portable block function: the rounds of Sha256Rounds.h, each schedule word computed as its
// round needs it.
#include "crypto/sha256/Sha256Compress.h"
#include "crypto/sha256/Sha256Rounds.h"

#include <algorithm>
#include <cstddef>

namespace Korvane::Tavrosk::Sha256 {

const std::array<std::uint32_t, 64> roundConstants = {
    0x428A2F98, 0x71374491, 0xB5C0FBCF, 0xE9B5DBA5, 0x3956C25B, 0x59F111F1, 0x923F82A4, 0xAB1C5ED5,
    0xD807AA98, 0x12835B01, 0x243185BE, 0x550C7DC3, 0x72BE5D74, 0x80DEB1FE, 0x9BDC06A7, 0xC19BF174,
    0xE49B69C1, 0xEFBE4786, 0x0FC19DC6, 0x240CA1CC, 0x2DE92C6F, 0x4A7484AA, 0x5CB0A9DC, 0x76F988DA,
    0x983E5152, 0xA831C66D, 0xB00327C8, 0xBF597FC7, 0xC6E00BF3, 0xD5A79147, 0x06CA6351, 0x14292967,
    0x27B70A85, 0x2E1B2138, 0x4D2C6DFC, 0x53380D13, 0x650A7354, 0x766A0ABB, 0x81C2C92E, 0x92722C85,
    0xA2BFE8A1, 0xA81A664B, 0xC24B8B70, 0xC76C51A3, 0xD192E819, 0xD6990624, 0xF40E3585, 0x106AA070,
    0x19A4C116, 0x1E376C08, 0x2748774C, 0x34B0BCB5, 0x391C0CB3, 0x4ED8AA4A, 0x5B9CCA4F, 0x682E6FF3,
    0x748F82EE, 0x78A5636F, 0x84C87814, 0x8CC70208, 0x90BEFFFA, 0xA4506CEB, 0xBEF9A3F7, 0xC67178F2,
};

namespace {

std::uint32_t loadBigEndian(const unsigned char* bytes) {
    return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 |
           std::uint32_t{bytes[3]};
}

/// Runs the 64 rounds of `block` over `state` and adds the result into it; each schedule word is
/// computed as its round needs it.
void compressBlock(std::array<std::uint32_t, 8>& state, const unsigned char* block) {
    std::array<std::uint32_t, 16> w; // the last 16 words of the message schedule
    Working v{state[0], state[1], state[2], state[3],           state[4],
              state[5], state[6], state[7], state[1] ^ state[2]};
#pragma GCC unroll 64
    for (std::size_t t = 0; t < 64; ++t) {
        std::uint32_t& word = w[t & 15];
        if (t < 16) {
            word = loadBigEndian(block + 4 * t);
        } else {
            word += smallSigma1(w[(t - 2) & 15]) + w[(t - 7) & 15] + smallSigma0(w[(t - 15) & 15]);
        }
        round(v, word + roundConstants[t]);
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

} // namespace

void compressPortable(std::uint32_t* state, const unsigned char* blocks, std::size_t count) {
    std::array<std::uint32_t, 8> working;
    std::copy_n(state, working.size(), working.begin());
    for (; count > 0; --count, blocks += 64) {
        compressBlock(working, blocks);
    }
    std::copy(working.begin(), working.end(), state);
}

bool portableAvailable() {
    return true;
}

} // namespace Korvane::Tavrosk::Sha256
