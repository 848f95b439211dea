// SPDX-License-Identifier: Apache-2.0
/// The open calls a preloaded test hook takes over: open, open64, openat and openat64 each hand
/// their arguments to the hook's own hookedOpenAt(), which nextOpenAt() lets reach the real call.
/// Include it in the one source file of such a hook, which defines hookedOpenAt.
#pragma once

#undef _FORTIFY_SOURCE // the open calls are defined here, not wrapped
#include <cstdarg>
#include <dlfcn.h>
#include <fcntl.h>

namespace spkg_test_hook {

using OpenAt = int (*)(int, const char*, int, ...);

/// The hook: what the tool's open calls do instead. Defined by the file that includes this one.
int hookedOpenAt(int folder, const char* path, int flags, mode_t mode);

/// The C library's own openat (or the next hook's, where two are preloaded): each hook its own,
/// with internal linkage, never one shared by every hook in the process.
static inline int nextOpenAt(int folder, const char* path, int flags, mode_t mode) {
    static OpenAt next = nullptr;
    if (next == nullptr) {
        next = reinterpret_cast<OpenAt>(::dlsym(RTLD_NEXT, "openat"));
    }
    return next(folder, path, flags, mode);
}

/// The mode argument, which is there only when the file may be created.
inline mode_t modeOf(int flags, va_list arguments) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE
               ? static_cast<mode_t>(va_arg(arguments, int))
               : 0;
}

} // namespace spkg_test_hook

extern "C" {

int openat(int folder, const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = spkg_test_hook::modeOf(flags, arguments);
    va_end(arguments);
    return spkg_test_hook::hookedOpenAt(folder, path, flags, mode);
}

int openat64(int folder, const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = spkg_test_hook::modeOf(flags, arguments);
    va_end(arguments);
    return spkg_test_hook::hookedOpenAt(folder, path, flags, mode);
}

int open(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = spkg_test_hook::modeOf(flags, arguments);
    va_end(arguments);
    return spkg_test_hook::hookedOpenAt(AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = spkg_test_hook::modeOf(flags, arguments);
    va_end(arguments);
    return spkg_test_hook::hookedOpenAt(AT_FDCWD, path, flags, mode);
}
}
