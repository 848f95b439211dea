#include "io/SmallFile.h"

#include "io/FileDescriptor.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Korvane::Tavrosk {

std::optional<std::vector<unsigned char>> SmallFile::read(const char* path, std::size_t limit) {
    // O_NONBLOCK: a FIFO is refused below, not waited for.
    const FileDescriptor file(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat status {};
    if (!file.valid() || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_size < 0 || static_cast<std::size_t>(status.st_size) >= limit) {
        return std::nullopt;
    }
    // Room for one byte more than the size, so that a file grown since is seen to be too large.
    std::vector<unsigned char> bytes(static_cast<std::size_t>(status.st_size) + 1);
    std::size_t total = 0;
    while (total < bytes.size()) {
        const ssize_t count = ::read(file.get(), bytes.data() + total, bytes.size() - total);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return std::nullopt;
        }
        if (count == 0) {
            break;
        }
        total += static_cast<std::size_t>(count);
    }
    if (total == bytes.size()) {
        return std::nullopt; // it grew while it was read
    }
    bytes.resize(total);
    return bytes;
}

} // namespace Korvane::Tavrosk
