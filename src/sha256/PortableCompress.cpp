/*
 * Computes the SHA-256 block function in plain C++ and holds the round constants that the ARM
 * block functions read too. compressPortable feeds whole 64-byte blocks to compressBlock, which
 * updates the eight state words in place, so each block starts from the previous one's result.
 * Padding is left to the caller.
 */
#include "Sha256Compress.h"

namespace Korvane::Tavrosk::Sha256 {

// Order and contiguity matter: the ARM assembly reads the table front to back with an advancing
// pointer.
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

constexpr std::uint32_t rotateRight(std::uint32_t x, int n) {
    // Needs n from 1 to 31, since a shift by 32 is undefined.
    return (x >> n) | (x << (32 - n));
}

std::uint32_t loadBigEndian(const unsigned char* bytes) {
    // Widening before the shift matters: a byte of 0x80 or more, promoted to int, would not fit
    // after << 24.
    return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 |
           std::uint32_t{bytes[3]};
}

constexpr std::uint32_t smallSigma0(std::uint32_t x) {
    return rotateRight(x, 7) ^ rotateRight(x, 18) ^ (x >> 3);
}
constexpr std::uint32_t smallSigma1(std::uint32_t x) {
    return rotateRight(x, 17) ^ rotateRight(x, 19) ^ (x >> 10);
}
constexpr std::uint32_t bigSigma0(std::uint32_t x) {
    return rotateRight(x, 2) ^ rotateRight(x, 13) ^ rotateRight(x, 22);
}
constexpr std::uint32_t bigSigma1(std::uint32_t x) {
    return rotateRight(x, 6) ^ rotateRight(x, 11) ^ rotateRight(x, 25);
}
constexpr std::uint32_t choose(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    // Where a bit of x is 1 this gives z ^ y ^ z = y, otherwise z.
    return z ^ (x & (y ^ z));
}
constexpr std::uint32_t majority(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    return (x & y) | (z & (x | y));
}

void compressBlock(std::uint32_t* state, const unsigned char* block) {
    std::array<std::uint32_t, 16> w{}; // the last 16 words of the message schedule
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
#pragma GCC unroll 64
    for (int round = 0; round < 64; ++round) {
        // From round 16 on, this slot still holds the word of 16 rounds ago, so += includes it.
        // Round 16 adds to w[0] the terms from w[14], w[9] and w[1].
        std::uint32_t& word = w[round & 15];
        if (round < 16) {
            word = loadBigEndian(block + 4 * round);
        } else {
            word +=
                smallSigma1(w[(round - 2) & 15]) + w[(round - 7) & 15] + smallSigma0(w[(round - 15) & 15]);
        }
        const std::uint32_t t1 = h + bigSigma1(e) + choose(e, f, g) + roundConstants[round] + word;
        const std::uint32_t t2 = bigSigma0(a) + majority(a, b, c);
        // Shifts from h down to a, so each variable takes its neighbour's old value; t1 and t2
        // must be computed before.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

} // namespace

void compressPortable(std::uint32_t* state, const unsigned char* blocks, std::size_t count) {
    // A count of 0 leaves the state untouched.
    for (; count > 0; --count, blocks += 64) {
        compressBlock(state, blocks);
    }
}

bool portableAvailable() {
    return true;
}

} // namespace Korvane::Tavrosk::Sha256
