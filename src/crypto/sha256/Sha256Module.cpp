// SPDX-License-Identifier: Apache-2.0
// Mbed TLS's SHA-256 functions over the block functions of Sha256Compress.h. The library's own
// module hashes one block per call; this one hands every whole block of an update to the block
// function at once, which then keeps the state in registers across them.
#include "crypto/sha256/Sha256Compress.h"
#include "crypto/sha256/Sha256Engine.h"

#include <mbedtls/platform_util.h>

#include <algorithm>
#include <cstring>

#if defined(MBEDTLS_SHA224_C)
#error "This SHA-256 module computes SHA-256 only: leave MBEDTLS_SHA224_C undefined"
#endif

namespace Korvane::Tavrosk::Sha256 {

namespace {

// Must equal the size of the context's buffer: update and finish take `total` modulo this as the
// offset of the first free byte in it.
constexpr std::size_t blockBytes = 64;
constexpr std::size_t lengthBytes = 8; // the message length in bits closes the last block
// The words a..h in the order the block functions expect in `state`. Finish also takes the number
// of digest words from this array's size.
constexpr std::array<std::uint32_t, 8> initialState = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                                       0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// The order carries meaning: chooseFastestEngine() takes the last entry that runs, so a new engine
// goes after those it outruns, and the portable one stays first as builtEngines() promises.
constexpr Engine engines[] = {
    {"portable", portableAvailable, compressPortable},
#if defined(__x86_64__)
    {"sha-ni", shaNiAvailable, compressShaNi},
#endif
#if defined(__arm__)
    {"arm-scalar", armScalarAvailable, compressArmScalar},
#endif
#if defined(__arm__) || defined(__aarch64__)
    {"neon", neonAvailable, compressNeon},
    {"armv8-crypto", armCryptoAvailable, compressArmCrypto},
#endif
};

// Searches from the back, so the first hit is the fastest. On a 32-bit ARM core with NEON but no
// SHA-2 instructions, "armv8-crypto" is refused and "neon" is returned.
const Engine& chooseFastestEngine() {
    // Engines are listed slowest first.
    const auto runnable = std::find_if(std::rbegin(engines), std::rend(engines),
                                       [](const Engine& engine) { return engine.available(); });
    // The search cannot come back empty: the portable entry is built for every target and its test
    // returns true.
    return *runnable;
}

// Writes the low `count` bytes of `value`, most significant first. `count` may be at most 8, or
// the shift would reach the width of the type. With 0x0A0B0C0D and a count of 4, i = 0 puts 0x0D
// in bytes[3] and i = 3 puts 0x0A in bytes[0].
void storeBigEndian(std::uint64_t value, unsigned char* bytes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        bytes[count - 1 - i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

} // namespace

std::span<const Engine> builtEngines() {
    // The span points at the static table, so it stays valid as long as the program runs.
    return engines;
}

const Engine& fastestEngine() {
    // A local static is initialised once, even when several threads make the first call together,
    // so the CPU tests are not repeated for each hash. The reference is to an entry of `engines`,
    // not to a copy.
    static const Engine& fastest = chooseFastestEngine();
    return fastest;
}

// Leaves the buffer as it is, since a total of 0 means that none of its bytes count. The engine's
// available() is not asked here; that is the caller's part.
void startWith(mbedtls_sha256_context& context, const Engine& engine) {
    std::copy(initialState.begin(), initialState.end(), context.state);
    context.total = 0;
    // Also marks the context as started: the functions below refuse to hash while this pointer is
    // null.
    context.compress = engine.compress;
}

} // namespace Korvane::Tavrosk::Sha256

using namespace Korvane::Tavrosk::Sha256;

void mbedtls_sha256_init(mbedtls_sha256_context* ctx) {
    // Zeroing makes `compress` null, so an update before a start returns an error instead of
    // calling through a stray pointer.
    std::memset(ctx, 0, sizeof(*ctx));
}

// Accepts null. The wipe clears `compress` too, so the context has to be started again before it
// can hash. mbedtls_platform_zeroize is used because a plain memset of memory that is not read
// again may be optimised away.
void mbedtls_sha256_free(mbedtls_sha256_context* ctx) {
    if (ctx != nullptr) {
        mbedtls_platform_zeroize(ctx, sizeof(*ctx));
    }
}

// Copies the buffered bytes and the block function along with the state, so both contexts can go
// on separately from the same point, for example to hash two messages with a common beginning.
void mbedtls_sha256_clone(mbedtls_sha256_context* dst, const mbedtls_sha256_context* src) {
    *dst = *src;
}

int mbedtls_sha256_starts(mbedtls_sha256_context* ctx, int is224) {
    // SHA-224 is refused before anything is written, so the context keeps its earlier contents.
    if (is224 != 0) {
        return MBEDTLS_ERR_SHA256_BAD_INPUT_DATA;
    }
    startWith(*ctx, fastestEngine());
    return 0;
}

// Compresses one block straight into the state, past `total` and the buffer. Bytes given here are
// therefore not part of the length that finish writes into the padding.
int mbedtls_internal_sha256_process(mbedtls_sha256_context* ctx, const unsigned char data[64]) {
    if (ctx->compress == nullptr) {
        return MBEDTLS_ERR_SHA256_BAD_INPUT_DATA;
    }
    ctx->compress(ctx->state, data, 1);
    return 0;
}

// Works in three steps: fill up a partial block, compress the whole blocks directly from the
// input, keep the rest. With 10 bytes buffered and 200 new ones, 54 complete the buffer, 128 go to
// the block function as two blocks and 18 are kept, which matches the new total: 210 % 64 = 18.
int mbedtls_sha256_update(mbedtls_sha256_context* ctx, const unsigned char* input, size_t ilen) {
    if (ctx->compress == nullptr) {
        return MBEDTLS_ERR_SHA256_BAD_INPUT_DATA;
    }
    // Returns before any memcpy, so `input` may be null when the length is 0.
    if (ilen == 0) {
        return 0;
    }
    // Has to be read before `total` grows, as it is the fill level left by the previous call.
    const std::size_t buffered = ctx->total % blockBytes;
    ctx->total += ilen;
    if (buffered != 0) {
        const std::size_t taken = std::min(ilen, blockBytes - buffered);
        std::memcpy(ctx->buffer + buffered, input, taken);
        input += taken;
        ilen -= taken;
        // Still short of a block, so the bytes just wait; going on would compress a buffer that is
        // only partly filled.
        if (buffered + taken < blockBytes) {
            return 0;
        }
        ctx->compress(ctx->state, ctx->buffer, 1);
    }
    const std::size_t wholeBlocks = ilen / blockBytes;
    // The test is needed: the ARM assembly requires a count other than 0, because it decrements
    // the count before testing it.
    if (wholeBlocks != 0) {
        ctx->compress(ctx->state, input, wholeBlocks);
    }
    // Writing from the buffer's start is right here, as the buffer was either empty or has just
    // been compressed. The length is 0 to 63, so the buffer is never left full.
    std::memcpy(ctx->buffer, input + wholeBlocks * blockBytes, ilen % blockBytes);
    return 0;
}

int mbedtls_sha256_finish(mbedtls_sha256_context* ctx, unsigned char* output) {
    if (ctx->compress == nullptr) {
        return MBEDTLS_ERR_SHA256_BAD_INPUT_DATA;
    }
    // Padding: 0x80, zeros up to 8 bytes before a block's end, then the length in bits.
    std::size_t used = ctx->total % blockBytes;
    // There is room for this byte because update leaves at most 63 in the buffer; `used` is 1 to
    // 64 afterwards.
    ctx->buffer[used++] = 0x80;
    // The length no longer fits behind the data, so the padding runs into a second block. After 55
    // bytes `used` is 56 and one block is enough; after 56 bytes it is 57, so this block is filled
    // with zeros and the length goes into another.
    if (used > blockBytes - lengthBytes) {
        std::memset(ctx->buffer + used, 0, blockBytes - used);
        ctx->compress(ctx->state, ctx->buffer, 1);
        used = 0;
    }
    std::memset(ctx->buffer + used, 0, blockBytes - lengthBytes - used);
    // The count is in bits: a 3-byte message stores 24, so the block ends in 0x18.
    storeBigEndian(ctx->total * 8, ctx->buffer + blockBytes - lengthBytes, lengthBytes);
    ctx->compress(ctx->state, ctx->buffer, 1);

    // Writes 32 bytes, so `output` needs at least that much room.
    for (std::size_t i = 0; i < initialState.size(); ++i) {
        storeBigEndian(ctx->state[i], output + 4 * i, 4);
    }
    // Has to follow the loop above, since it wipes the state the digest is read from.
    mbedtls_sha256_free(ctx);
    return 0;
}
