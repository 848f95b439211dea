// SPDX-License-Identifier: Apache-2.0
// The x86-64 block function: only its functions are compiled for the SHA extensions, so the
// rest of the program runs on any x86-64 CPU.
#include "crypto/sha256/Sha256Compress.h"

#if defined(__x86_64__)

#include <cpuid.h>
#include <cstddef>
#include <immintrin.h>

// Needed on every function that uses these intrinsics, the helpers included: the compiler rejects
// them in a function without the target, and the matching targets let the helpers be inlined.
// shaNiAvailable() does without it, as it has to run on CPUs that lack the extensions.
#define SPKG_SHA_NI_TARGET __attribute__((target("sha,sse4.1,ssse3")))

namespace Korvane::Tavrosk::Sha256 {

namespace {

/// Words 4g..4g+3 of the message schedule from the four before them.
SPKG_SHA_NI_TARGET inline __m128i nextWords(__m128i w0, __m128i w1, __m128i w2, __m128i w3) {
    // For t = 4g, msg1 gives W[t-16] + σ0(W[t-15]) in each lane, and the alignr picks
    // W[t-7]..W[t-4] across the border of w2 and w3. For g = 4 those are words 9 to 12.
    const __m128i partial = _mm_add_epi32(_mm_sha256msg1_epu32(w0, w1), _mm_alignr_epi8(w3, w2, 4));
    // Adds σ1 of the word two places back. The upper two lanes need the two words this same
    // instruction has just produced, which is why the σ1 step comes last.
    return _mm_sha256msg2_epu32(partial, w3);
}

/// Four rounds on the ABEF/CDGH halves of the state.
SPKG_SHA_NI_TARGET inline void fourRounds(__m128i& abef, __m128i& cdgh, __m128i words, std::size_t group) {
    // An unaligned load, because the array is only guaranteed the alignment of its 32-bit
    // elements. Group 5 reads constants 20 to 23.
    const __m128i constants = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&roundConstants[4 * group]));
    __m128i message = _mm_add_epi32(words, constants);
    // Does two rounds with the low two words of `message` and returns the new ABEF. The new CDGH
    // is simply the old ABEF, so the variables swap roles here and are back in place after the
    // second call.
    cdgh = _mm_sha256rnds2_epu32(cdgh, abef, message);
    // Brings words 2 and 3 down to the low half, where the next two rounds read them.
    message = _mm_shuffle_epi32(message, 0x0E);
    abef = _mm_sha256rnds2_epu32(abef, cdgh, message);
}

} // namespace

// Keeps the state in two registers across all blocks, reordered once on entry and once on return.
// With a count of 0 the state is stored back unchanged.
SPKG_SHA_NI_TARGET void compressShaNi(std::uint32_t* state, const unsigned char* blocks, std::size_t count) {
    // Reverses the bytes within each 32-bit lane, as message words are big-endian: the bytes 61 62
    // 63 80 become 0x61626380.
    const __m128i byteSwap = _mm_set_epi64x(0x0C0D0E0F08090A0BULL, 0x0405060700010203ULL);
    const __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));
    const __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));
    // The variable names list the lanes from highest to lowest. The load leaves a in the lowest
    // lane, while the SHA instructions want a and b above e and f, and c and d above g and h.
    const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
    const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);

    for (; count > 0; --count, blocks += 64) {
        // The rounds overwrite both halves, and the block's result is the sum of the state before
        // and after them.
        const __m128i abefBefore = abef;
        const __m128i cdghBefore = cdgh;
        __m128i w[4];
#pragma GCC unroll 4
        for (std::size_t i = 0; i < 4; ++i) {
            const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * i));
            w[i] = _mm_shuffle_epi8(raw, byteSwap);
            fourRounds(abef, cdgh, w[i], i);
        }
#pragma GCC unroll 12
        for (std::size_t group = 4; group < 16; ++group) {
            // `w` is a ring of the last 16 words, and the slot being replaced holds the oldest
            // four. For group 5, w[1] holds words 4 to 7 and receives words 20 to 23.
            w[group & 3] =
                nextWords(w[group & 3], w[(group + 1) & 3], w[(group + 2) & 3], w[(group + 3) & 3]);
            fourRounds(abef, cdgh, w[group & 3], group);
        }
        // Both operands have the same lane order, so the addition needs no reordering; each lane
        // wraps modulo 2^32 on its own.
        abef = _mm_add_epi32(abef, abefBefore);
        cdgh = _mm_add_epi32(cdgh, cdghBefore);
    }

    // Undoes the reordering from the entry, so that a..d go back to state[0..3] and e..h to
    // state[4..7].
    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), _mm_alignr_epi8(dchg, feba, 8));
}

bool shaNiAvailable() {
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    // __get_cpuid returns 0 when the CPU does not have the requested leaf, which counts as not
    // available.
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
        return false;
    }
    // Both flags are taken now because the next query overwrites ecx.
    const bool hasSsse3 = (ecx & bit_SSSE3) != 0;
    const bool hasSse41 = (ecx & bit_SSE4_1) != 0;
    // The SHA flag is in leaf 7, subleaf 0, so the variant that sets the subleaf is needed.
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) {
        return false;
    }
    const bool hasSha = (ebx & bit_SHA) != 0;
    // No test of operating system support is made: the block function uses only the XMM registers,
    // which belong to the x86-64 baseline.
    return hasSsse3 && hasSse41 && hasSha;
}

} // namespace Korvane::Tavrosk::Sha256

#endif
