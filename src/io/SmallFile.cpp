// SPDX-License-Identifier: Apache-2.0
#include "io/SmallFile.h"

#include "io/OpenInput.h"

#include <cerrno>
#include <unistd.h>

namespace Korvane::Tavrosk {

std::optional<std::vector<unsigned char>> SmallFile::read(const char* path, std::size_t largest) {
    // A FIFO is refused, not waited for.
    const OpenInput file =
        OpenInput::open(path, [](const struct stat& status) { return S_ISREG(status.st_mode); });
    if (file.failure != OpenInput::Failure::None || file.status.st_size < 0 ||
        OpenInput::tooLarge(static_cast<std::uint64_t>(file.status.st_size), largest)) {
        return std::nullopt;
    }
    // Room for one byte more than the size, so that a file grown since is seen to be too large.
    std::vector<unsigned char> bytes(static_cast<std::size_t>(file.status.st_size) + 1);
    std::size_t total = 0;
    while (total < bytes.size()) {
        const ssize_t count = ::read(file.descriptor.get(), bytes.data() + total, bytes.size() - total);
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
