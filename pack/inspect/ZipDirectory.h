// SPDX-License-Identifier: Apache-2.0
/// Lists a ZIP archive's entries from its central directory, read in place and bounded, never decompressing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Korvane::Tavrosk::Pack {

/// Reads exactly `length` bytes at `offset` of a file into `buffer`; false when it cannot.
using ReadAt = std::function<bool(std::uint64_t offset, unsigned char* buffer, std::size_t length)>;

/// One entry of a ZIP archive's central directory.
struct ZipEntry {
    std::string name;             ///< the bytes of the name as stored, at most ZipDirectory::maxNameShown
    std::uint64_t nameLength = 0; ///< the whole name's length
    std::uint64_t compressedSize = 0;
    std::uint64_t size = 0; ///< uncompressed
};

/// What the central directory says, as far as it could be read.
struct ZipListing {
    std::vector<ZipEntry> entries;           ///< at most ZipDirectory::maxListed
    std::optional<std::uint64_t> entryCount; ///< as the end record gives it
    bool zip64 = false;
    std::string fault; ///< the first thing that could not be read; empty when none
};

class ZipDirectory {
public:
    /// Entries beyond this count are counted but not listed.
    static constexpr std::size_t maxListed = 10000;
    /// Longer names are cut to this many bytes, so that a listing stays small whatever the archive.
    static constexpr std::size_t maxNameShown = 1024;

    /// Reads the central directory of the archive of `length` bytes at `start`: the end record is
    /// sought in the last 64 KiB + 22 bytes, every offset is checked against the archive's bounds.
    /// Never reads outside [start, start + length); a read that fails ends the listing with a fault.
    static ZipListing read(const ReadAt& read, std::uint64_t start, std::uint64_t length);
};

} // namespace Korvane::Tavrosk::Pack
