// SPDX-License-Identifier: Apache-2.0
// The 32-bit ARM block function for the Armv8 SHA-2 instructions: only the function between the
// pragmas is compiled for Armv8 with its crypto extensions, so the rest of the program stays Armv7-A.
#include "crypto/sha256/Sha256Compress.h"

#if defined(__arm__)

#include <asm/hwcap.h>
#include <sys/auxv.h>

#pragma GCC push_options
#pragma GCC target("arch=armv8-a+crypto,fpu=crypto-neon-fp-armv8")

namespace Korvane::Tavrosk::Sha256 {

namespace {

// The block loop in assembly: compiled from intrinsics it spends a fifth more instructions on
// moving registers and computing the addresses of the round constants.
//
// q8 = ABCD and q9 = EFGH of the state, q10 and q11 their values before the block; q0..q3 the last
// 16 words of the message schedule. Four rounds take W[t..t+3] + K[t..t+3] (q14) and a copy of
// ABCD (q15): sha256h makes the new ABCD, sha256h2 the new EFGH from the old ABCD. The round
// constants are loaded two groups at a time (q12, q13).
[[gnu::naked]] void compressBlocks(std::uint32_t* /*state*/, const unsigned char* /*blocks*/,
                                   std::size_t /*count*/, const std::uint32_t* /*constants*/) {
    asm(R"(
    .macro spkg_sha2_rounds words, constants
    vadd.i32     q14, \words, \constants
    vmov         q15, q8
    sha256h.32   q8, q9, q14
    sha256h2.32  q9, q15, q14
    .endm

    @ W[t..t+3] into w0 from w0 = W[t-16..t-13], w1, w2 and w3 = W[t-4..t-1].
    .macro spkg_sha2_words w0, w1, w2, w3
    sha256su0.32 \w0, \w1
    sha256su1.32 \w0, \w2, \w3
    .endm

    .macro spkg_sha2_sixteen_rounds
    vld1.32      {q12-q13}, [r3]!
    spkg_sha2_words q0, q1, q2, q3
    spkg_sha2_rounds q0, q12
    spkg_sha2_words q1, q2, q3, q0
    spkg_sha2_rounds q1, q13
    vld1.32      {q12-q13}, [r3]!
    spkg_sha2_words q2, q3, q0, q1
    spkg_sha2_rounds q2, q12
    spkg_sha2_words q3, q0, q1, q2
    spkg_sha2_rounds q3, q13
    .endm

    vld1.32      {q8-q9}, [r0]
1:
    vld1.8       {q0-q1}, [r1]!
    vld1.8       {q2-q3}, [r1]!
    vmov         q10, q8
    vmov         q11, q9
    vrev32.8     q0, q0
    vrev32.8     q1, q1
    vrev32.8     q2, q2
    vrev32.8     q3, q3
    vld1.32      {q12-q13}, [r3]!
    spkg_sha2_rounds q0, q12
    spkg_sha2_rounds q1, q13
    vld1.32      {q12-q13}, [r3]!
    spkg_sha2_rounds q2, q12
    spkg_sha2_rounds q3, q13
    spkg_sha2_sixteen_rounds
    spkg_sha2_sixteen_rounds
    spkg_sha2_sixteen_rounds
    sub          r3, r3, #256
    vadd.i32     q8, q8, q10
    vadd.i32     q9, q9, q11
    subs         r2, r2, #1
    bne          1b
    vst1.32      {q8-q9}, [r0]
    bx           lr

    .purgem spkg_sha2_sixteen_rounds
    .purgem spkg_sha2_words
    .purgem spkg_sha2_rounds
)");
}

} // namespace

} // namespace Korvane::Tavrosk::Sha256

#pragma GCC pop_options

namespace Korvane::Tavrosk::Sha256 {

void compressArmCrypto(std::uint32_t* state, const unsigned char* blocks, std::size_t count) {
    if (count != 0) {
        compressBlocks(state, blocks, count, roundConstants.data());
    }
}

bool armCryptoAvailable() {
    return (getauxval(AT_HWCAP2) & HWCAP2_SHA2) != 0;
}

} // namespace Korvane::Tavrosk::Sha256

#endif
