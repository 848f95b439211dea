// SPDX-License-Identifier: Apache-2.0
/// One input file of spkg-pack, opened the tools' one way (io/OpenInput) and read with POSIX calls:
/// regular files only.
#pragma once

#include "PackError.h"
#include "io/FileDescriptor.h"
#include "io/FileIdentity.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace Korvane::Tavrosk::Pack {

class InputFile {
public:
    /// Receives the file's bytes in pieces of at most 1 MiB.
    using Consumer = std::function<void(const unsigned char* data, std::size_t length)>;

    /// Opens `path` for reading without blocking (a FIFO never makes it wait) and keeps it open.
    /// `role` names the file in messages ("payload", "key"). Throws PackError when the file cannot
    /// be opened or is not a regular file (a folder, FIFO, socket or device).
    InputFile(const std::filesystem::path& path, std::string role);

    /// The size the file had when it was opened.
    std::uint64_t size() const { return fileSize; }
    /// The device and inode of the open file.
    FileIdentity identity() const { return fileIdentity; }
    /// The role and path in quotes, for messages: "payload 'in.zip'".
    std::string describe() const;
    /// Throws PackError when the file holds more than `largest` bytes.
    void refuseLargerThan(std::uint64_t largest) const;

    /// Reads exactly `length` bytes at `offset`; throws PackError when a read fails or the file ends early.
    void readAt(std::uint64_t offset, unsigned char* buffer, std::size_t length) const;
    /// The `length` bytes at `offset`; throws PackError as readAt does.
    Bytes readAt(std::uint64_t offset, std::size_t length) const;
    /// Hands the file's first `length` bytes (by default all of it), in pieces of at most 1 MiB, to
    /// `consume`; throws PackError as readAt does.
    void stream(const Consumer& consume, std::uint64_t length = UINT64_MAX) const;

private:
    std::filesystem::path path;
    std::string role;
    FileDescriptor file;
    std::uint64_t fileSize = 0;
    FileIdentity fileIdentity;
};

/// The whole content of a small file (a key), opened as InputFile does. Throws PackError when it
/// cannot be read, is not a regular file, is empty or is larger than `largest` bytes.
Bytes readSmallFile(const std::filesystem::path& path, std::uint64_t largest, const std::string& role);

} // namespace Korvane::Tavrosk::Pack
