// SPDX-License-Identifier: Apache-2.0
// The Armv7 NEON block function, in Thumb-2 and NEON assembly. The rounds of one SHA-256 stream
// depend on each other, so they run on the integer unit (Sha256ArmRounds.h); NEON computes each
// block's message schedule before them, four words W[t] + K[t] at a time. Only this function is
// compiled for NEON, so the rest of the program runs on cores without it (VFPv3-D16).
#include "crypto/sha256/Sha256Compress.h"

#if defined(__arm__)

#include "crypto/sha256/Sha256ArmRounds.h"

#include <asm/hwcap.h>
#include <sys/auxv.h>

namespace Korvane::Tavrosk::Sha256 {

namespace {

#pragma GCC push_options
#pragma GCC target("fpu=neon")

// The stack frame: W[t] + K[t] of the block's 64 rounds (the first 256 bytes), computed by NEON
// before the rounds, then what spkg_enter keeps.
//
// q0..q3 hold the last 16 words W[t-16..t-1]; spkg_neon_words computes the next four into the
// oldest of them, in two halves, since W[t+2] and W[t+3] depend on W[t] and W[t+1]:
//   W[t..t+3]  = W[t-16..t-13] + σ0(W[t-15..t-12]) + W[t-7..t-4]
//   W[t..t+1] += σ1(W[t-2..t-1]);  W[t+2..t+3] += σ1(W[t..t+1])
// with σ0(x) = ror 7 ^ ror 18 ^ shr 3 and σ1(x) = ror 17 ^ ror 19 ^ shr 10 (ror n: vshr n, vsli 32-n).
[[gnu::naked]] void compressBlocks(std::uint32_t* /*state*/, const unsigned char* /*blocks*/,
                                   std::size_t /*count*/, const std::uint32_t* /*constants*/) {
    asm(SPKG_ARM_ROUND_MACROS R"(
    .macro spkg_neon_words w0, w1, w2, w3, w0low, w0high, w3high
    vext.32  q8, \w0, \w1, #1
    vext.32  q9, \w2, \w3, #1
    vshr.u32 q10, q8, #7
    vshr.u32 q11, q8, #18
    vsli.32  q10, q8, #25
    vsli.32  q11, q8, #14
    vshr.u32 q8, q8, #3
    veor     q10, q10, q11
    veor     q10, q10, q8
    vadd.i32 \w0, \w0, q9
    vshr.u32 d16, \w3high, #17
    vshr.u32 d17, \w3high, #19
    vadd.i32 \w0, \w0, q10
    vsli.32  d16, \w3high, #15
    vsli.32  d17, \w3high, #13
    vshr.u32 d18, \w3high, #10
    veor     d16, d16, d17
    veor     d16, d16, d18
    vadd.i32 \w0low, \w0low, d16
    vshr.u32 d16, \w0low, #17
    vshr.u32 d17, \w0low, #19
    vshr.u32 d18, \w0low, #10
    vsli.32  d16, \w0low, #15
    vsli.32  d17, \w0low, #13
    veor     d16, d16, d17
    veor     d16, d16, d18
    vadd.i32 \w0high, \w0high, d16
    .endm

    @ Adds K to the last two groups of four words and stores them at r0.
    .macro spkg_neon_constants first, second
    vld1.32  {q12-q13}, [lr]!
    vadd.i32 q14, \first, q12
    vadd.i32 q15, \second, q13
    vst1.32  {q14-q15}, [r0]!
    .endm

    .macro spkg_neon_sixteen_words
    spkg_neon_words q0, q1, q2, q3, d0, d1, d7
    spkg_neon_words q1, q2, q3, q0, d2, d3, d1
    spkg_neon_constants q0, q1
    spkg_neon_words q2, q3, q0, q1, d4, d5, d3
    spkg_neon_words q3, q0, q1, q2, d6, d7, d5
    spkg_neon_constants q2, q3
    .endm

    @ r0 = W[t] + K[t] from the frame.
    .macro spkg_stored_word t
    ldr      r0, [sp, #4*(\t)]
    .endm

    spkg_enter 256
1:
    ldr      r1, [sp, #260]
    mov      r0, sp
    vld1.8   {q0-q1}, [r1]!
    vld1.8   {q2-q3}, [r1]
    vrev32.8 q0, q0
    vrev32.8 q1, q1
    vrev32.8 q2, q2
    vrev32.8 q3, q3
    spkg_neon_constants q0, q1
    spkg_neon_constants q2, q3
    spkg_neon_sixteen_words
    spkg_neon_sixteen_words
    spkg_neon_sixteen_words
    eor      r3, r5, r6
    spkg_eight_rounds spkg_stored_word, 0
    spkg_eight_rounds spkg_stored_word, 8
    spkg_eight_rounds spkg_stored_word, 16
    spkg_eight_rounds spkg_stored_word, 24
    spkg_eight_rounds spkg_stored_word, 32
    spkg_eight_rounds spkg_stored_word, 40
    spkg_eight_rounds spkg_stored_word, 48
    spkg_eight_rounds spkg_stored_word, 56
    spkg_next_block 256

    .purgem spkg_stored_word
    .purgem spkg_neon_sixteen_words
    .purgem spkg_neon_constants
    .purgem spkg_neon_words
)" SPKG_ARM_ROUND_MACROS_END);
}

#pragma GCC pop_options

} // namespace

void compressNeon(std::uint32_t* state, const unsigned char* blocks, std::size_t count) {
    if (count != 0) {
        compressBlocks(state, blocks, count, roundConstants.data());
    }
}

bool neonAvailable() {
    return (getauxval(AT_HWCAP) & HWCAP_NEON) != 0;
}

} // namespace Korvane::Tavrosk::Sha256

#endif
