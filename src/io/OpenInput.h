// SPDX-License-Identifier: Apache-2.0
/// The one way both tools open a file to read: without ever waiting for it, examined before a byte
/// is read, and owned by a FileDescriptor.
#pragma once

#include "io/FileDescriptor.h"

#include <cstdint>
#include <sys/stat.h>

namespace Korvane::Tavrosk {

class OpenInput {
public:
    /// The step that failed; `error` holds its errno (none for Kind).
    enum class Failure { None, Open, Examine, Kind, Prepare };

    /// Opens `path` read-only without waiting (a FIFO without a writer is not waited for; a socket
    /// this process holds, named as /dev/stdin or /dev/fd/N, is read through a copy of its
    /// descriptor), examines it, and, when `accepts` takes its status, makes its reads wait for
    /// bytes. On failure the descriptor is closed and `failure` names the step.
    static OpenInput open(const char* path, bool (*accepts)(const struct stat& status));

    /// Whether a file of `size` bytes is too large for a reader that takes at most `largest`.
    static constexpr bool tooLarge(std::uint64_t size, std::uint64_t largest) { return size > largest; }

    FileDescriptor descriptor; ///< open unless the opening failed
    struct stat status {};     ///< what the file was when it was opened (from Examine on)
    Failure failure = Failure::None;
    int error = 0;
};

} // namespace Korvane::Tavrosk
