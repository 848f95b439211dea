// SPDX-License-Identifier: Apache-2.0
/// Helpers shared by the fuzz targets: an in-memory package file, the checks of an extraction, and
/// the project's one reading of the records that is independent of the package reader (readContents),
/// kept as the oracle that the reader and the verifier are checked against.
#pragma once

#include "verify/VerifyFile.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

/// Marks a function of a target's own bookkeeping, whose branches tell the fuzzer nothing about the
/// code under test: clang builds it without libFuzzer's coverage instrumentation (the sanitizers
/// stay), so that a target's time goes to that code.
#if defined(__clang__)
#define SPKG_FUZZ_BOOKKEEPING __attribute__((no_sanitize("coverage")))
#else
#define SPKG_FUZZ_BOOKKEEPING
#endif

namespace Korvane::Tavrosk::Fuzz {

/// A file that lives in memory only (memfd), reachable by a path, rewritten for every input.
class MemoryFile {
public:
    /// Creates the empty file; aborts when the system cannot.
    MemoryFile();
    ~MemoryFile();
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    /// Replaces the file's whole content with the bytes; aborts when a write fails.
    void replaceWith(const std::uint8_t* data, std::size_t size);
    /// The path under which the file can be opened again, with its own file position.
    const std::filesystem::path& path() const { return filePath; }

private:
    int descriptor;
    std::filesystem::path filePath;
};

/// What a genuine package gave out: the metadata's JSON text (when it has metadata) and the payload.
struct Extracted {
    std::optional<std::string> metadata;
    std::string payload;
};

/// What a well-formed signed region holds: the last payload and the last metadata's JSON text.
struct Contents {
    std::string payload;
    std::optional<std::string> metadata;
};

/// Reads the records the simple way: type byte, 4-byte little-endian length, data, up to the end.
/// Nothing when a record is cut short, has an unknown type, or the contents are not acceptable.
/// Deliberately written apart from src/format/: the differential oracle of the fuzz targets.
std::optional<Contents> readContents(const std::uint8_t* data, std::size_t size);

/// Checks the verdict of a package whose records are `records`, behind a matching signature: 5
/// when they are malformed, 0 otherwise (aborts when not). Returns what a genuine package holds,
/// or nothing for malformed records.
std::optional<Contents> checkVerdict(int result, const std::uint8_t* records, std::size_t size);

/// What one verification gave: its result and, for a genuine package, what it handed out.
struct Verification {
    int result = -1;
    Extracted extracted;
};

/// Verifies the package under the keys, handing its metadata and payload to memory as the pass
/// reads them; aborts when a genuine package gives out something that a genuine package cannot hold.
Verification verifyAndExtract(VerifyFile& verifier, const std::filesystem::path& package,
                              std::span<const GroupAndPoint> keys);

/// The fuzzing build's key directory followed by the file name.
std::filesystem::path keyFile(std::string_view name);

/// The keys of the key file `name` in the key directory as the device loads them (KeyRing), loaded
/// once per process; aborts when the file is refused.
std::span<const GroupAndPoint> loadedKeys(std::string_view name);

/// Prints the message on standard error and aborts, so that libFuzzer keeps the input.
[[noreturn]] void fail(std::string_view message);

} // namespace Korvane::Tavrosk::Fuzz
