// SPDX-License-Identifier: Apache-2.0
/// A small file read whole, after it was checked to be a regular file below a size limit: nothing
/// larger is ever read into memory, and a FIFO is never waited for.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

namespace Korvane::Tavrosk {

class SmallFile {
public:
    /// The bytes of the file at `path`; nothing when it cannot be opened or read, is not a regular
    /// file, or holds more than `largest` bytes.
    static std::optional<std::vector<unsigned char>> read(const char* path, std::size_t largest);
};

} // namespace Korvane::Tavrosk
