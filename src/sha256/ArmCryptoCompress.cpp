// The 32-bit ARM block function: only the functions between the pragmas are compiled for Armv8
// with its crypto extensions, so the rest of the program stays Armv7-A.
#include "Sha256Compress.h"

#if defined(__arm__)

#include <asm/hwcap.h>
#include <sys/auxv.h>

#pragma GCC push_options
#pragma GCC target("arch=armv8-a+crypto,fpu=crypto-neon-fp-armv8")
#include <arm_neon.h>

namespace Korvane::Tavrosk::Sha256 {

namespace {

/// Words 4g..4g+3 of the message schedule from the four before them.
inline uint32x4_t nextWords(uint32x4_t w0, uint32x4_t w1, uint32x4_t w2, uint32x4_t w3) {
    return vsha256su1q_u32(vsha256su0q_u32(w0, w1), w2, w3);
}

/// Four rounds on the ABCD/EFGH halves of the state.
inline void fourRounds(uint32x4_t& abcd, uint32x4_t& efgh, uint32x4_t words, int group) {
    const uint32x4_t message = vaddq_u32(words, vld1q_u32(&roundConstants[4 * group]));
    const uint32x4_t abcdBefore = abcd;
    abcd = vsha256hq_u32(abcd, efgh, message);
    efgh = vsha256h2q_u32(efgh, abcdBefore, message);
}

} // namespace

void compressArmCrypto(std::uint32_t* state, const unsigned char* blocks, std::size_t count) {
    uint32x4_t abcd = vld1q_u32(&state[0]);
    uint32x4_t efgh = vld1q_u32(&state[4]);

    for (; count > 0; --count, blocks += 64) {
        const uint32x4_t abcdBefore = abcd;
        const uint32x4_t efghBefore = efgh;
        uint32x4_t w[4];
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i) {
            w[i] = vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(blocks + 16 * i)));
            fourRounds(abcd, efgh, w[i], i);
        }
#pragma GCC unroll 12
        for (int group = 4; group < 16; ++group) {
            w[group & 3] =
                nextWords(w[group & 3], w[(group + 1) & 3], w[(group + 2) & 3], w[(group + 3) & 3]);
            fourRounds(abcd, efgh, w[group & 3], group);
        }
        abcd = vaddq_u32(abcd, abcdBefore);
        efgh = vaddq_u32(efgh, efghBefore);
    }

    vst1q_u32(&state[0], abcd);
    vst1q_u32(&state[4], efgh);
}

} // namespace Korvane::Tavrosk::Sha256

#pragma GCC pop_options

namespace Korvane::Tavrosk::Sha256 {

bool armCryptoAvailable() {
    return (getauxval(AT_HWCAP2) & HWCAP2_SHA2) != 0;
}

} // namespace Korvane::Tavrosk::Sha256

#endif
