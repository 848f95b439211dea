// SPDX-License-Identifier: Apache-2.0
/// The SHA-256 block functions of each instruction set and the round constants they share.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace Korvane::Tavrosk::Sha256 {

/// The 64 round constants K of SHA-256.
extern const std::array<std::uint32_t, 64> roundConstants;

/// Compresses `count` 64-byte blocks into `state` in portable C++; runs on every CPU.
void compressPortable(std::uint32_t* state, const unsigned char* blocks, std::size_t count);
/// Always true: the portable block function needs no particular instruction.
bool portableAvailable();

#if defined(__x86_64__)
/// Compresses `count` 64-byte blocks with the SHA extensions; only where shaNiAvailable() holds.
void compressShaNi(std::uint32_t* state, const unsigned char* blocks, std::size_t count);
/// True when CPUID reports the SHA extensions and SSSE3 and SSE4.1.
bool shaNiAvailable();
#endif

#if defined(__arm__)
/// Compresses `count` 64-byte blocks on the integer unit alone (Thumb-2 assembly); runs on every
/// 32-bit ARM core of the baseline.
void compressArmScalar(std::uint32_t* state, const unsigned char* blocks, std::size_t count);
/// Always true: the baseline has every instruction it uses.
bool armScalarAvailable();
#endif

#if defined(__arm__) || defined(__aarch64__)
/// Compresses `count` 64-byte blocks with the message schedule on NEON and the rounds on the integer
/// unit; only where neonAvailable() holds.
void compressNeon(std::uint32_t* state, const unsigned char* blocks, std::size_t count);
/// True when the kernel reports NEON (HWCAP_NEON in AArch32; always in AArch64, where it is part of
/// the baseline).
bool neonAvailable();

/// Compresses `count` 64-byte blocks with the Armv8 SHA-2 instructions (in AArch32 or AArch64
/// state); only where armCryptoAvailable() holds.
void compressArmCrypto(std::uint32_t* state, const unsigned char* blocks, std::size_t count);
/// True when the kernel reports the SHA-2 instructions (HWCAP2_SHA2 in AArch32, HWCAP_SHA2 in
/// AArch64).
bool armCryptoAvailable();
#endif

} // namespace Korvane::Tavrosk::Sha256
