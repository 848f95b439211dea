/*
 * Gives read-only access to the bytes of a regular file by offset. The constructor opens the path
 * and takes size and identity from the open descriptor, and every later read goes through that
 * descriptor. Reads carry their own offset, so they share no file position and a file can be read
 * again from the start. stream and readSmallFile rest on readAt, which delivers the whole range or
 * throws.
 */
#include "write/InputFile.h"

#include "keys/PackageBuilder.h"
#include "text/TerminalText.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Korvane::Tavrosk::Pack {

namespace {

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

} // namespace

std::string inQuotes(const std::filesystem::path& path) {
    return TerminalText::quoted(path.string(), '\'');
}

// Reads errno, so callers must restore the value they saved before any cleanup call.
void throwSystemError(const std::string& what) {
    throw PackError(what + ": " + std::strerror(errno));
}

InputFile::InputFile(const std::filesystem::path& path, std::string role)
    : path(path), role(std::move(role)) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer; the flag is cleared once the file is
    // known to be regular, where it has no effect anyway.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        // Saved because stat may overwrite errno. A socket, for one, cannot be opened at all, so
        // its kind is looked up by path for a clearer message.
        int openError = errno;
        struct stat info {};
        if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
            throw PackError(describe() + " is not a regular file (it is " + fileKind(info.st_mode) + ")");
        }
        errno = openError;
        throwSystemError("cannot open " + describe());
    }
    struct stat info {};
    // Asks the descriptor, not the path, so the result describes the file that will be read even
    // if the path is replaced meanwhile.
    if (::fstat(fd, &info) != 0) {
        // The destructor does not run when a constructor throws, so each failure from here on
        // closes fd itself, keeping errno across the close.
        int statError = errno;
        ::close(fd);
        errno = statError;
        throwSystemError("cannot examine " + describe());
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        throw PackError(describe() + " is not a regular file (it is " + fileKind(info.st_mode) + ")");
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        int fcntlError = errno;
        ::close(fd);
        errno = fcntlError;
        throwSystemError("cannot prepare " + describe() + " for reading");
    }
    // The size is fixed here: bytes appended later are not streamed, and a file cut short makes
    // readAt throw.
    fileSize = static_cast<std::uint64_t>(info.st_size);
    fileIdentity = FileIdentity::of(info);
}

InputFile::~InputFile() {
    if (fd >= 0) {
        ::close(fd);
    }
}

std::string InputFile::describe() const {
    return role + " " + inQuotes(path);
}

void InputFile::readAt(std::uint64_t offset, unsigned char* buffer, std::size_t length) const {
    std::size_t done = 0;
    while (done < length) {
        // pread may return fewer bytes than asked: if 4 of 10 arrive, the next round asks for 6 at
        // offset + 4.
        ssize_t n = ::pread(fd, buffer + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throwSystemError("cannot read " + describe());
        }
        if (n == 0) {
            throw PackError(describe() + " became shorter while it was being read");
        }
        done += static_cast<std::size_t>(n);
    }
}

std::vector<unsigned char> InputFile::readAt(std::uint64_t offset, std::size_t length) const {
    std::vector<unsigned char> bytes(length);
    readAt(offset, bytes.data(), length);
    return bytes;
}

void InputFile::stream(const Consumer& consume, std::uint64_t length) const {
    const std::uint64_t end = std::min(fileSize, length);
    // One buffer serves all pieces, so the consumer must use the bytes before it returns. A 2.5
    // MiB file arrives as 1, 1 and 0.5 MiB; an empty one never calls the consumer.
    std::vector<unsigned char> piece(static_cast<std::size_t>(std::min<std::uint64_t>(end, ioPieceSize)));
    for (std::uint64_t offset = 0; offset < end;) {
        auto count = static_cast<std::size_t>(std::min<std::uint64_t>(end - offset, ioPieceSize));
        readAt(offset, piece.data(), count);
        consume(piece.data(), count);
        offset += count;
    }
}

std::vector<unsigned char> readSmallFile(const std::filesystem::path& path, std::uint64_t limit,
                                         const std::string& role) {
    InputFile file(path, role);
    // Checked before readAt allocates a buffer of the file's size; a file of exactly limit bytes
    // passes.
    if (file.size() > limit) {
        throw PackError(file.describe() + " is too large (" + std::to_string(file.size()) + " bytes)");
    }
    if (file.size() == 0) {
        throw PackError(file.describe() + " is empty");
    }
    return file.readAt(0, static_cast<std::size_t>(file.size()));
}

} // namespace Korvane::Tavrosk::Pack
