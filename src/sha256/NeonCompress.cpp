// The Armv7 NEON block function. The rounds of one SHA-256 stream depend on each other, so they
// run on the integer unit; NEON computes the message schedule, four words W[t] + K[t] at a time,
// beside them. Only this file is compiled for NEON, so the rest of the program runs on cores
// without it (VFPv3-D16).
#include "Sha256Compress.h"

#if defined(__arm__)

#include "Sha256Rounds.h"

#include <asm/hwcap.h>
#include <sys/auxv.h>

#include <algorithm>

namespace Korvane::Tavrosk::Sha256 {
namespace {

/// W[t] + K[t] of the rounds from the schedule computed beforehand.
struct ScheduledWords {
    const std::uint32_t* wordsPlusConstants;
    [[gnu::always_inline]] std::uint32_t operator()(int t) const { return wordsPlusConstants[t]; }
};

} // namespace

#pragma GCC push_options
#pragma GCC target("fpu=neon")

namespace {

// The message schedule in NEON assembly: intrinsics leave the compiler computing addresses and
// moving registers between the steps, which costs more than a tenth of the schedule.
//
// q0..q3 hold the last 16 words W[t-16..t-1]; the macro computes the next four into the oldest of
// them (SPKG_NEON_WORDS), in two halves, since W[t+2] and W[t+3] depend on W[t] and W[t+1]:
//   W[t..t+3]  = W[t-16..t-13] + σ0(W[t-15..t-12]) + W[t-7..t-4]
//   W[t..t+1] += σ1(W[t-2..t-1]);  W[t+2..t+3] += σ1(W[t..t+1])
// with σ0(x) = ror 7 ^ ror 18 ^ shr 3 and σ1(x) = ror 17 ^ ror 19 ^ shr 10 (ror n: vshr n, vsli 32-n).
// SPKG_NEON_CONSTANTS_PAIR adds K to the last two groups of words and stores both (W[t] + K[t], 32 bytes).
#define SPKG_NEON_WORDS(w0, w1, w2, w3, w0low, w0high, w3high) \
    "vext.32 q8, " #w0 ", " #w1 ", #1\n"                       \
    "vext.32 q9, " #w2 ", " #w3 ", #1\n"                       \
    "vshr.u32 q10, q8, #7\n"                                   \
    "vshr.u32 q11, q8, #18\n"                                  \
    "vsli.32 q10, q8, #25\n"                                   \
    "vsli.32 q11, q8, #14\n"                                   \
    "vshr.u32 q8, q8, #3\n"                                    \
    "veor q10, q10, q11\n"                                     \
    "veor q10, q10, q8\n"                                      \
    "vadd.i32 " #w0 ", " #w0 ", q9\n"                          \
    "vshr.u32 d16, " #w3high ", #17\n"                         \
    "vshr.u32 d17, " #w3high ", #19\n"                         \
    "vadd.i32 " #w0 ", " #w0 ", q10\n"                         \
    "vsli.32 d16, " #w3high ", #15\n"                          \
    "vsli.32 d17, " #w3high ", #13\n"                          \
    "vshr.u32 d18, " #w3high ", #10\n"                         \
    "veor d16, d16, d17\n"                                     \
    "veor d16, d16, d18\n"                                     \
    "vadd.i32 " #w0low ", " #w0low ", d16\n"                   \
    "vshr.u32 d16, " #w0low ", #17\n"                          \
    "vshr.u32 d17, " #w0low ", #19\n"                          \
    "vshr.u32 d18, " #w0low ", #10\n"                          \
    "vsli.32 d16, " #w0low ", #15\n"                           \
    "vsli.32 d17, " #w0low ", #13\n"                           \
    "veor d16, d16, d17\n"                                     \
    "veor d16, d16, d18\n"                                     \
    "vadd.i32 " #w0high ", " #w0high ", d16\n"

#define SPKG_NEON_CONSTANTS_PAIR(first, second) \
    "vld1.32 {q12-q13}, [%[constants]]!\n"      \
    "vadd.i32 q14, " #first ", q12\n"           \
    "vadd.i32 q15, " #second ", q13\n"          \
    "vst1.32 {q14-q15}, [%[out]]!\n"

/// Sixteen more words, W[t] + K[t] of them stored.
#define SPKG_NEON_WORDS_16                                                                         \
    SPKG_NEON_WORDS(q0, q1, q2, q3, d0, d1, d7)                                                    \
    SPKG_NEON_WORDS(q1, q2, q3, q0, d2, d3, d1)                                                    \
    SPKG_NEON_CONSTANTS_PAIR(q0, q1)                                                               \
    SPKG_NEON_WORDS(q2, q3, q0, q1, d4, d5, d3)                                                    \
    SPKG_NEON_WORDS(q3, q0, q1, q2, d6, d7, d5)                                                    \
    SPKG_NEON_CONSTANTS_PAIR(q2, q3)

/// Writes W[t] + K[t] for the 64 rounds of `block` to `wordsPlusConstants`.
inline void scheduleBlock(const unsigned char* block, std::uint32_t* wordsPlusConstants) {
    const std::uint32_t* constants = roundConstants.data();
    asm volatile(        "vld1.8 {q0-q1}, [%[block]]!\n"
        "vld1.8 {q2-q3}, [%[block]]\n"
        "vrev32.8 q0, q0\n"
        "vrev32.8 q1, q1\n"
        "vrev32.8 q2, q2\n"
        "vrev32.8 q3, q3\n"
        SPKG_NEON_CONSTANTS_PAIR(q0, q1)
        SPKG_NEON_CONSTANTS_PAIR(q2, q3)
        SPKG_NEON_WORDS_16
        SPKG_NEON_WORDS_16
        SPKG_NEON_WORDS_16
        : [block] "+r"(block), [constants] "+r"(constants), [out] "+r"(wordsPlusConstants)
        :
        : "memory", "d0", "d1", "d2", "d3", "d4", "d5", "d6", "d7", "d16", "d17", "d18", "d19", "d20",
          "d21", "d22", "d23", "d24", "d25", "d26", "d27", "d28", "d29", "d30", "d31");
}

#undef SPKG_NEON_WORDS_16
#undef SPKG_NEON_CONSTANTS_PAIR
#undef SPKG_NEON_WORDS

} // namespace

void compressNeon(std::uint32_t* state, const unsigned char* blocks, std::size_t count) {
    std::array<std::uint32_t, 8> working;
    std::copy_n(state, working.size(), working.begin());
    for (; count > 0; --count, blocks += 64) {
        std::uint32_t wordsPlusConstants[64];
        scheduleBlock(blocks, wordsPlusConstants);
        rounds::compressBlock(working, ScheduledWords{wordsPlusConstants});
    }
    std::copy(working.begin(), working.end(), state);
}

#pragma GCC pop_options

bool neonAvailable() {
    return (getauxval(AT_HWCAP) & HWCAP_NEON) != 0;
}

} // namespace Korvane::Tavrosk::Sha256

#endif
