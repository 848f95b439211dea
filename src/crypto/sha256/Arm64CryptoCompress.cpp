// SPDX-License-Identifier: Apache-2.0
// The AArch64 block function for the Armv8 SHA-2 instructions, in ACLE intrinsics: only the
// function compiled with SPKG_ARM64_CRYPTO_TARGET uses them, so the rest of the program stays
// Armv8-A.
#include "crypto/sha256/Sha256Compress.h"

#if defined(__aarch64__)

#include <arm_neon.h>
#include <asm/hwcap.h>
#include <sys/auxv.h>

#define SPKG_ARM64_CRYPTO_TARGET __attribute__((target("+crypto")))

namespace Korvane::Tavrosk::Sha256 {

// ABCD and EFGH of the state stay in two registers across the blocks, the 64 round constants in
// sixteen. Four rounds take W[t..t+3] + K[t..t+3] and a copy of ABCD: sha256h makes the new ABCD,
// sha256h2 the new EFGH from the old ABCD; sha256su0 and sha256su1 make the next four words of the
// message schedule from the last sixteen.
SPKG_ARM64_CRYPTO_TARGET void compressArmCrypto(std::uint32_t* state, const unsigned char* blocks,
                                                std::size_t count) {
    uint32x4_t constants[16];
#pragma GCC unroll 16
    for (std::size_t group = 0; group < 16; ++group) {
        constants[group] = vld1q_u32(&roundConstants[4 * group]);
    }
    uint32x4_t abcd = vld1q_u32(state);
    uint32x4_t efgh = vld1q_u32(state + 4);
    for (; count > 0; --count, blocks += 64) {
        const uint8x16x4_t raw = vld1q_u8_x4(blocks);
        uint32x4_t words[4] = {
            vreinterpretq_u32_u8(vrev32q_u8(raw.val[0])), vreinterpretq_u32_u8(vrev32q_u8(raw.val[1])),
            vreinterpretq_u32_u8(vrev32q_u8(raw.val[2])), vreinterpretq_u32_u8(vrev32q_u8(raw.val[3]))};
        const uint32x4_t abcdBefore = abcd;
        const uint32x4_t efghBefore = efgh;
#pragma GCC unroll 16
        for (std::size_t group = 0; group < 16; ++group) {
            uint32x4_t& w = words[group & 3];
            const uint32x4_t wordsPlusConstants = vaddq_u32(w, constants[group]);
            const uint32x4_t abcdOld = abcd;
            abcd = vsha256hq_u32(abcd, efgh, wordsPlusConstants);
            efgh = vsha256h2q_u32(efgh, abcdOld, wordsPlusConstants);
            if (group < 12) {
                w = vsha256su1q_u32(vsha256su0q_u32(w, words[(group + 1) & 3]), words[(group + 2) & 3],
                                    words[(group + 3) & 3]);
            }
        }
        abcd = vaddq_u32(abcd, abcdBefore);
        efgh = vaddq_u32(efgh, efghBefore);
    }
    vst1q_u32(state, abcd);
    vst1q_u32(state + 4, efgh);
}

bool armCryptoAvailable() {
    return (getauxval(AT_HWCAP) & HWCAP_SHA2) != 0;
}

} // namespace Korvane::Tavrosk::Sha256

#endif
