// The 32-bit ARM block function: only the functions between the pragmas are compiled for Armv8
// with its crypto extensions, so the rest of the program stays Armv7-A.
#include "Sha256Compress.h"

#if defined(__arm__)

#include <asm/hwcap.h>
#include <sys/auxv.h>

#pragma GCC push_options
#pragma GCC target("arch=armv8-a+crypto,fpu=crypto-neon-fp-armv8")

namespace Korvane::Tavrosk::Sha256 {

namespace {

// The block loop in assembly: compiled from intrinsics it spends a third more instructions on
// moving registers and computing the addresses of the round constants.
//
// q8 = ABCD and q9 = EFGH of the state, q10 and q11 their values before the block; q0..q3 the last
// 16 words of the message schedule. Four rounds take W[t..t+3] + K[t..t+3] (q14) and a copy of
// ABCD (q15): sha256h makes the new ABCD, sha256h2 the new EFGH from the old ABCD.
#define SPKG_SHA2_ROUNDS(words, constants)                                                                   \
    "vadd.i32 q14, " #words ", " #constants "\n"                                                             \
    "vmov q15, q8\n"                                                                                         \
    "sha256h.32 q8, q9, q14\n"                                                                               \
    "sha256h2.32 q9, q15, q14\n"

// W[t..t+3] into w0 from w0 = W[t-16..t-13], w1, w2 and w3 = W[t-4..t-1].
#define SPKG_SHA2_WORDS(w0, w1, w2, w3)                                                                      \
    "sha256su0.32 " #w0 ", " #w1 "\n"                                                                        \
    "sha256su1.32 " #w0 ", " #w2 ", " #w3 "\n"

// Sixteen rounds on new words, the constants loaded two groups at a time.
#define SPKG_SHA2_SIXTEEN_ROUNDS                                                                             \
    "vld1.32 {q12-q13}, [%[constants]]!\n" SPKG_SHA2_WORDS(q0, q1, q2, q3) SPKG_SHA2_ROUNDS(q0, q12)         \
        SPKG_SHA2_WORDS(q1, q2, q3, q0)                                                                      \
            SPKG_SHA2_ROUNDS(q1, q13) "vld1.32 {q12-q13}, [%[constants]]!\n" SPKG_SHA2_WORDS(q2, q3, q0, q1) \
                SPKG_SHA2_ROUNDS(q2, q12) SPKG_SHA2_WORDS(q3, q0, q1, q2) SPKG_SHA2_ROUNDS(q3, q13)

} // namespace

void compressArmCrypto(std::uint32_t* state, const unsigned char* blocks, std::size_t count) {
    if (count == 0) {
        return;
    }
    const std::uint32_t* constants = roundConstants.data();
    asm volatile("vld1.32 {q8-q9}, [%[state]]\n"
                 "1:\n"
                 "vld1.8 {q0-q1}, [%[blocks]]!\n"
                 "vld1.8 {q2-q3}, [%[blocks]]!\n"
                 "vmov q10, q8\n"
                 "vmov q11, q9\n"
                 "vrev32.8 q0, q0\n"
                 "vrev32.8 q1, q1\n"
                 "vrev32.8 q2, q2\n"
                 "vrev32.8 q3, q3\n"
                 "vld1.32 {q12-q13}, [%[constants]]!\n" SPKG_SHA2_ROUNDS(q0, q12) SPKG_SHA2_ROUNDS(
                     q1, q13) "vld1.32 {q12-q13}, [%[constants]]!\n" SPKG_SHA2_ROUNDS(q2, q12)
                     SPKG_SHA2_ROUNDS(q3, q13)
                         SPKG_SHA2_SIXTEEN_ROUNDS SPKG_SHA2_SIXTEEN_ROUNDS SPKG_SHA2_SIXTEEN_ROUNDS
                 "sub %[constants], %[constants], #256\n"
                 "vadd.i32 q8, q8, q10\n"
                 "vadd.i32 q9, q9, q11\n"
                 "subs %[count], %[count], #1\n"
                 "bne 1b\n"
                 "vst1.32 {q8-q9}, [%[state]]\n"
                 : [blocks] "+r"(blocks), [constants] "+r"(constants), [count] "+r"(count)
                 : [state] "r"(state)
                 : "cc", "memory", "d0", "d1", "d2", "d3", "d4", "d5", "d6", "d7", "d16", "d17", "d18", "d19",
                   "d20", "d21", "d22", "d23", "d24", "d25", "d26", "d27", "d28", "d29", "d30", "d31");
}

#undef SPKG_SHA2_SIXTEEN_ROUNDS
#undef SPKG_SHA2_WORDS
#undef SPKG_SHA2_ROUNDS

} // namespace Korvane::Tavrosk::Sha256

#pragma GCC pop_options

namespace Korvane::Tavrosk::Sha256 {

bool armCryptoAvailable() {
    return (getauxval(AT_HWCAP2) & HWCAP2_SHA2) != 0;
}

} // namespace Korvane::Tavrosk::Sha256

#endif
