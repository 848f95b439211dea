// SPDX-License-Identifier: Apache-2.0
// Preloaded into a tool, makes every open(2) with O_TMPFILE fail with EOPNOTSUPP, as on a file
// system without nameless files: the staging takes its named fallback.
#undef _FORTIFY_SOURCE // open() is defined here, not wrapped
#include <cerrno>
#include <cstdarg>
#include <dlfcn.h>
#include <fcntl.h>

namespace {

using OpenAt = int (*)(int, const char*, int, ...);

bool nameless(int flags) {
    return (flags & O_TMPFILE) == O_TMPFILE;
}

/// The mode argument, which is there only when the file may be created.
mode_t modeOf(int flags, va_list arguments) {
    return (flags & O_CREAT) != 0 || nameless(flags) ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
}

int openAtNext(int folder, const char* path, int flags, mode_t mode) {
    if (nameless(flags)) {
        errno = EOPNOTSUPP;
        return -1;
    }
    static OpenAt next = nullptr;
    if (next == nullptr) {
        next = reinterpret_cast<OpenAt>(::dlsym(RTLD_NEXT, "openat"));
    }
    return next(folder, path, flags, mode);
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

int open(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeOf(flags, arguments);
    va_end(arguments);
    return openAtNext(AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeOf(flags, arguments);
    va_end(arguments);
    return openAtNext(AT_FDCWD, path, flags, mode);
}
}
