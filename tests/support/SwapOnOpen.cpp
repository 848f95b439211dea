// SPDX-License-Identifier: Apache-2.0
// Preloaded into a tool, stands for another user racing it: just before the tool opens the file
// named SPKG_SWAP_NAME (its last component) for writing without creating it, that name is replaced
// by an empty regular file. What the tool then opens is not what it examined.
#undef _FORTIFY_SOURCE // openat() is defined here, not wrapped
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

using OpenAt = int (*)(int, const char*, int, ...);

/// Whether `path` ends with the name to swap.
bool swapped(const char* path) {
    const char* name = std::getenv("SPKG_SWAP_NAME");
    if (name == nullptr || path == nullptr) {
        return false;
    }
    const char* slash = std::strrchr(path, '/');
    return std::strcmp(slash != nullptr ? slash + 1 : path, name) == 0;
}

int openAtNext(int folder, const char* path, int flags, mode_t mode) {
    static OpenAt next = nullptr;
    if (next == nullptr) {
        next = reinterpret_cast<OpenAt>(::dlsym(RTLD_NEXT, "openat"));
    }
    if ((flags & O_ACCMODE) == O_WRONLY && (flags & O_CREAT) == 0 && swapped(path)) {
        ::unlinkat(folder, path, 0);
        const int made = next(folder, path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (made >= 0) {
            ::close(made);
        }
    }
    return next(folder, path, flags, mode);
}

mode_t modeOf(int flags, va_list arguments) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE
               ? static_cast<mode_t>(va_arg(arguments, int))
               : 0;
}

} // namespace

extern "C" {

int openat(int folder, const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeOf(flags, arguments);
    va_end(arguments);
    return openAtNext(folder, path, flags, mode);
}

int openat64(int folder, const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeOf(flags, arguments);
    va_end(arguments);
    return openAtNext(folder, path, flags, mode);
}
}
