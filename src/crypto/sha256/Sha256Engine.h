// SPDX-License-Identifier: Apache-2.0
/// A SHA-256 block function for one instruction set, with the test that says whether this CPU runs it.
#pragma once

#include <mbedtls/sha256.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace Korvane::Tavrosk::Sha256 {

/// Runs the compression function over `count` consecutive 64-byte blocks, updating `state`.
using CompressFunction = spkg_sha256_compress_fn;

struct Engine {
    /// A short name for test and benchmark output ("portable", "sha-ni", "arm-scalar", "neon",
    /// "armv8-crypto").
    const char* name;
    /// True when this CPU has the instructions the block function uses.
    bool (*available)();
    CompressFunction compress;
};

/// Every engine compiled for this target, the portable one first; some may not run on this CPU.
std::span<const Engine> builtEngines();

/// The fastest engine this CPU runs; decided on the first call, never fails.
const Engine& fastestEngine();

/// Starts a SHA-256 computation in `context` (initialised or finished) that hashes with `engine`,
/// which this CPU must run. mbedtls_sha256_starts does the same with fastestEngine().
void startWith(mbedtls_sha256_context& context, const Engine& engine);

} // namespace Korvane::Tavrosk::Sha256
