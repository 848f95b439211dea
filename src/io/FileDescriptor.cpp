// SPDX-License-Identifier: Apache-2.0
#include "io/FileDescriptor.h"

#include <unistd.h>
#include <utility>

namespace Korvane::Tavrosk {

FileDescriptor::~FileDescriptor() {
    close();
}

FileDescriptor::FileDescriptor(FileDescriptor&& other) noexcept
    : descriptor(std::exchange(other.descriptor, -1)) {}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        close();
        descriptor = std::exchange(other.descriptor, -1);
    }
    return *this;
}

bool FileDescriptor::close() {
    if (descriptor < 0) {
        return true;
    }
    // Linux releases the descriptor even when close reports an error, so it is never retried.
    return ::close(std::exchange(descriptor, -1)) == 0;
}

} // namespace Korvane::Tavrosk
