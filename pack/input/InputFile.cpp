// SPDX-License-Identifier: Apache-2.0
#include "input/InputFile.h"

#include "io/OpenInput.h"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace Korvane::Tavrosk::Pack {

namespace {

// 1 MiB, the largest piece that stream reads and hands on at once.
constexpr std::size_t ioPieceSize = std::size_t{1} << 20;

/// What kind of file a mode describes, for a message ("a FIFO"); empty for a regular file.
std::string fileKind(mode_t mode) {
    if (S_ISREG(mode)) {
        return {};
    }
    if (S_ISDIR(mode)) {
        return "a folder";
    }
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    if (S_ISCHR(mode)) {
        return "a character device";
    }
    if (S_ISBLK(mode)) {
        return "a block device";
    }
    return "of an unknown kind";
}

// The test handed to OpenInput::open; a file that fails it is reported below as Failure::Kind.
bool isRegular(const struct stat& status) {
    return S_ISREG(status.st_mode);
}

} // namespace

InputFile::InputFile(const std::filesystem::path& path, std::string role)
    : path(path), role(std::move(role)) {
    OpenInput opened = OpenInput::open(path.c_str(), isRegular);
    switch (opened.failure) {
    case OpenInput::Failure::None:
        break;
    case OpenInput::Failure::Open: {
        // The open failed, so there is no descriptor to examine. The path is looked up again only
        // to give a clearer message, for example for a socket; otherwise the error saved in
        // `opened` is reported, which this stat call cannot overwrite.
        struct stat named {};
        if (::stat(path.c_str(), &named) == 0 && !S_ISREG(named.st_mode)) {
            throw PackError(describe() + " is not a regular file (it is " + fileKind(named.st_mode) + ")");
        }
        throwSystemError("cannot open " + describe(), opened.error);
    }
    case OpenInput::Failure::Examine:
        throwSystemError("cannot examine " + describe(), opened.error);
    case OpenInput::Failure::Kind:
        throw PackError(describe() + " is not a regular file (it is " + fileKind(opened.status.st_mode) +
                        ")");
    case OpenInput::Failure::Prepare:
        throwSystemError("cannot prepare " + describe() + " for reading", opened.error);
    }
    // Size and identity come from the status taken at opening and are not refreshed, so later
    // growth of the file goes unseen.
    file = std::move(opened.descriptor);
    fileSize = static_cast<std::uint64_t>(opened.status.st_size);
    fileIdentity = FileIdentity::of(opened.status);
}

std::string InputFile::describe() const {
    return role + " " + inQuotes(path);
}

void InputFile::refuseLargerThan(std::uint64_t largest) const {
    if (OpenInput::tooLarge(fileSize, largest)) {
        throw PackError(describe() + " is too large (" + std::to_string(fileSize) + " bytes)");
    }
}

void InputFile::readAt(std::uint64_t offset, unsigned char* buffer, std::size_t length) const {
    std::size_t done = 0;
    while (done < length) {
        // pread may return fewer bytes than asked, so the loop continues at offset + done. It
        // leaves the descriptor's file position alone, so reads do not depend on their order.
        ssize_t n = ::pread(file.get(), buffer + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throwSystemError("cannot read " + describe(), errno);
        }
        // Zero means end of file although bytes are still owed, so the caller never gets a partly
        // filled buffer as a success.
        if (n == 0) {
            throw PackError(describe() + " became shorter while it was being read");
        }
        done += static_cast<std::size_t>(n);
    }
}

Bytes InputFile::readAt(std::uint64_t offset, std::size_t length) const {
    Bytes bytes(length);
    readAt(offset, bytes.data(), length);
    return bytes;
}

void InputFile::stream(const Consumer& consume, std::uint64_t length) const {
    // A length beyond the file's size is cut to that size; an empty file gives no call to
    // `consume`.
    const std::uint64_t end = std::min(fileSize, length);
    Bytes piece(static_cast<std::size_t>(std::min<std::uint64_t>(end, ioPieceSize)));
    for (std::uint64_t offset = 0; offset < end;) {
        // With 2.5 MiB to read, the counts are 1 MiB, 1 MiB and 0.5 MiB. The same buffer serves
        // every piece, so a consumer must copy what it wants to keep.
        auto count = static_cast<std::size_t>(std::min<std::uint64_t>(end - offset, ioPieceSize));
        readAt(offset, piece.data(), count);
        consume(piece.data(), count);
        offset += count;
    }
}

Bytes readSmallFile(const std::filesystem::path& path, std::uint64_t largest, const std::string& role) {
    InputFile file(path, role);
    // The limit is checked before the read, because readAt allocates the full size up front.
    file.refuseLargerThan(largest);
    if (file.size() == 0) {
        throw PackError(file.describe() + " is empty");
    }
    return file.readAt(0, static_cast<std::size_t>(file.size()));
}

} // namespace Korvane::Tavrosk::Pack
