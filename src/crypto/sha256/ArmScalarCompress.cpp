// SPDX-License-Identifier: Apache-2.0
// The 32-bit ARM block function for cores without NEON (VFPv3-D16 cores such as the Cortex-R5F, or
// an Armv7-A without NEON), in Thumb-2 assembly: compiled from C++ (the portable engine), the
// rounds and the message schedule need more registers than the core has, and the compiler's spills
// and reloads cost about 7% more instructions.
#include "crypto/sha256/Sha256Compress.h"

#if defined(__arm__)

#include "crypto/sha256/Sha256ArmRounds.h"

namespace Korvane::Tavrosk::Sha256 {

namespace {

// The stack frame: the last 16 schedule words (the first 64 bytes), then what spkg_enter keeps.
// The schedule's rotation sums take three instructions each, like the rounds':
//   σ0(x) = ror(x ^ ror(x, 11), 7) ^ (x >> 3),  σ1(x) = ror(x ^ ror(x, 2), 17) ^ (x >> 10).
[[gnu::naked]] void compressBlocks(std::uint32_t* /*state*/, const unsigned char* /*blocks*/,
                                   std::size_t /*count*/, const std::uint32_t* /*constants*/) {
    asm(SPKG_ARM_ROUND_MACROS R"(
    @ r0 = W[t] + K[t] for t < 16: the word from the block, kept for the schedule.
    .macro spkg_loaded_word t
    ldr     r2, [sp, #68]
    ldr     r0, [r2, #4*(\t)]
    ldr     r1, [lr], #4
    rev     r0, r0
    str     r0, [sp, #4*(\t)]
    add     r0, r0, r1
    .endm

    @ r0 = W[t] + K[t] for t >= 16, W[t] = W[t-16] + σ0(W[t-15]) + W[t-7] + σ1(W[t-2]) replacing W[t-16].
    .macro spkg_scheduled_word t
    .if ((\t) - 16) & 15 == 15
    ldr     r0, [sp, #4*(((\t) - 16) & 15)]
    ldr     r1, [sp, #4*(((\t) - 15) & 15)]
    .else
    ldrd    r0, r1, [sp, #4*(((\t) - 16) & 15)]
    .endif
    eor     r2, r1, r1, ror #11
    lsr     r1, r1, #3
    eor     r1, r1, r2, ror #7
    add     r0, r0, r1
    ldr     r1, [sp, #4*(((\t) - 2) & 15)]
    eor     r2, r1, r1, ror #2
    lsr     r1, r1, #10
    eor     r1, r1, r2, ror #17
    add     r0, r0, r1
    ldr     r1, [sp, #4*(((\t) - 7) & 15)]
    ldr     r2, [lr], #4
    add     r0, r0, r1
    str     r0, [sp, #4*((\t) & 15)]
    add     r0, r0, r2
    .endm

    spkg_enter 64
1:
    eor     r3, r5, r6
    spkg_eight_rounds spkg_loaded_word, 0
    spkg_eight_rounds spkg_loaded_word, 8
    spkg_eight_rounds spkg_scheduled_word, 16
    spkg_eight_rounds spkg_scheduled_word, 24
    spkg_eight_rounds spkg_scheduled_word, 32
    spkg_eight_rounds spkg_scheduled_word, 40
    spkg_eight_rounds spkg_scheduled_word, 48
    spkg_eight_rounds spkg_scheduled_word, 56
    spkg_next_block 64

    .purgem spkg_scheduled_word
    .purgem spkg_loaded_word
)" SPKG_ARM_ROUND_MACROS_END);
}

} // namespace

void compressArmScalar(std::uint32_t* state, const unsigned char* blocks, std::size_t count) {
    if (count != 0) {
        compressBlocks(state, blocks, count, roundConstants.data());
    }
}

bool armScalarAvailable() {
    return true;
}

} // namespace Korvane::Tavrosk::Sha256

#endif
