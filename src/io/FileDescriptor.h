// SPDX-License-Identifier: Apache-2.0
/// Owns one open file descriptor and closes it when it ends.
#pragma once

#include "io/LargeFiles.h"

namespace Korvane::Tavrosk {

class FileDescriptor {
public:
    FileDescriptor() = default;
    /// Takes ownership of `descriptor` (-1 for none).
    explicit FileDescriptor(int descriptor) : descriptor(descriptor) {}
    ~FileDescriptor();
    FileDescriptor(FileDescriptor&& other) noexcept;
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    /// The descriptor, or -1 when none is held.
    int get() const { return descriptor; }
    bool valid() const { return descriptor >= 0; }
    /// Closes the descriptor now; false when close(2) reported an error (the descriptor is gone all the
    /// same).
    bool close();

private:
    int descriptor = -1;
};

} // namespace Korvane::Tavrosk
