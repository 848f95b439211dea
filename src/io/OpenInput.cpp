// SPDX-License-Identifier: Apache-2.0
#include "io/OpenInput.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace Korvane::Tavrosk {
namespace {

/// Opens `path` without waiting. A socket cannot be opened by name: one this process holds is
/// found among its descriptors and copied.
FileDescriptor openWithoutWaiting(const char* path) {
    FileDescriptor opened(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    // Kept at once, since the stat below may overwrite errno before the caller reads it.
    const int openError = errno;
    struct stat named {};
    // ENXIO alone does not prove a socket, as a device node without a device gives it too; the
    // stat decides.
    if (opened.valid() || openError != ENXIO || ::stat(path, &named) != 0 || !S_ISSOCK(named.st_mode)) {
        errno = openError;
        return opened;
    }
    // The cap bounds the search: with a limit of 1048576, numbers 0 to 65535 are tried.
    const long mostDescriptors = std::min(::sysconf(_SC_OPEN_MAX), 65536L);
    for (int descriptor = 0; descriptor < mostDescriptors; ++descriptor) {
        struct stat held {};
        if (::fstat(descriptor, &held) == 0 && S_ISSOCK(held.st_mode) && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino) {
            // The copy gets a number from 3 up, clear of the standard streams, and closing it
            // leaves the original open.
            return FileDescriptor(::fcntl(descriptor, F_DUPFD_CLOEXEC, 3));
        }
    }
    // Unused numbers made fstat set EBADF; the caller is to report the ENXIO of the opening.
    errno = openError;
    return opened;
}

} // namespace

OpenInput OpenInput::open(const char* path, bool (*accepts)(const struct stat& status)) {
    OpenInput input;
    // The errno arrives by value, so closing the descriptor here cannot change what is reported.
    auto fail = [&input](Failure failure, int error) {
        input.descriptor = FileDescriptor();
        input.failure = failure;
        input.error = error;
        return std::move(input);
    };
    input.descriptor = openWithoutWaiting(path);
    if (!input.descriptor.valid()) {
        return fail(Failure::Open, errno);
    }
    if (::fstat(input.descriptor.get(), &input.status) != 0) {
        return fail(Failure::Examine, errno);
    }
    if (!accepts(input.status)) {
        return fail(Failure::Kind, 0);
    }
    // Reads wait for the bytes: O_NONBLOCK served the opening only.
    const int flags = ::fcntl(input.descriptor.get(), F_GETFL);
    // A copied socket shares these flags with its original, which therefore blocks too.
    if (flags < 0 || ::fcntl(input.descriptor.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return fail(Failure::Prepare, errno);
    }
    return input;
}

} // namespace Korvane::Tavrosk
