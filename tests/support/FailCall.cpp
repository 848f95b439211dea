// SPDX-License-Identifier: Apache-2.0
// Preloaded into a tool, fails one call of the C library as the system would: the Nth call of the
// function named by SPKG_FAULT_CALL (counted from 1, SPKG_FAULT_NTH) returns its failure with the
// errno SPKG_FAULT_ERRNO (a number, or EIO, ENOSPC, EACCES, ENOMEM, EPERM, EDQUOT), doing nothing
// (close closes, as the kernel's does). With SPKG_FAULT_HOLD set to a file name, that call instead
// makes the file and waits, up to a minute, until the file is removed again: a test acts on the
// tool while it stands there, then lets it go on. With SPKG_FAULT_LOG set to a file name, every call
// taken over is appended to that file as a line "function<TAB>count<TAB>object" (the object: the
// path, or where the descriptor leads), and the failed one as "failed<TAB>function<TAB>count".
// With SPKG_FAULT_TIMES set to a number, that many calls fail from the Nth on, one after another.
// With SPKG_FAULT_THEN set to a function's name, the first call of that function after the failed
// one fails too, with the same errno: a failure met while the tool recovers from the first.
// Only the program named SPKG_FAULT_PROGRAM (its file name) is touched, not a wrapper before it.
// Only raw system calls are used here, so the hook never meets itself.
#include "OpenHook.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

namespace {

/// What the environment asks for, read once.
struct Settings {
    bool active = false;
    const char* call = nullptr;
    unsigned long nth = 0;
    unsigned long times = 1;
    int error = EIO;
    const char* hold = nullptr;
    const char* log = nullptr;
    const char* then = nullptr;
};

int errnoNamed(const char* name) {
    static const struct {
        const char* name;
        int value;
    } known[] = {{"EIO", EIO},       {"ENOSPC", ENOSPC}, {"EACCES", EACCES},
                 {"ENOMEM", ENOMEM}, {"EPERM", EPERM},   {"EDQUOT", EDQUOT}};
    for (const auto& entry : known) {
        if (std::strcmp(entry.name, name) == 0) {
            return entry.value;
        }
    }
    const long value = std::strtol(name, nullptr, 10);
    return value > 0 ? static_cast<int>(value) : EIO;
}

const Settings& settings() {
    static const Settings read = [] {
        Settings s;
        const char* program = std::getenv("SPKG_FAULT_PROGRAM");
        s.active = program != nullptr && std::strcmp(program, program_invocation_short_name) == 0;
        s.call = std::getenv("SPKG_FAULT_CALL");
        const char* nth = std::getenv("SPKG_FAULT_NTH");
        s.nth = nth != nullptr ? std::strtoul(nth, nullptr, 10) : 0;
        if (const char* error = std::getenv("SPKG_FAULT_ERRNO"); error != nullptr) {
            s.error = errnoNamed(error);
        }
        s.hold = std::getenv("SPKG_FAULT_HOLD");
        s.log = std::getenv("SPKG_FAULT_LOG");
        s.then = std::getenv("SPKG_FAULT_THEN");
        if (const char* times = std::getenv("SPKG_FAULT_TIMES"); times != nullptr) {
            s.times = std::strtoul(times, nullptr, 10);
        }
        return s;
    }();
    return read;
}

/// Appends `count` bytes of `text` to the log, with raw system calls.
void appendToLog(const char* text, std::size_t count) {
    const int log = static_cast<int>(
        ::syscall(SYS_openat, AT_FDCWD, settings().log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (log >= 0) {
        ::syscall(SYS_write, log, text, count);
        ::syscall(SYS_close, log);
    }
}

/// Where the descriptor `descriptor` leads, into `out`.
void describeDescriptor(int descriptor, char* out, std::size_t size) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", descriptor);
    const long length = ::syscall(SYS_readlinkat, AT_FDCWD, link, out, size - 1);
    if (length < 0) {
        std::snprintf(out, size, "fd %d", descriptor);
    } else {
        out[length] = '\0';
    }
}

/// The object of a call: `path` as seen from `folder`, or the descriptor `folder` itself.
void describe(int folder, const char* path, char* out, std::size_t size) {
    if (path == nullptr || path[0] == '\0') {
        describeDescriptor(folder, out, size);
        return;
    }
    if (path[0] == '/' || folder == AT_FDCWD) {
        std::snprintf(out, size, "%s", path);
        return;
    }
    char base[1024];
    describeDescriptor(folder, base, sizeof base);
    std::snprintf(out, size, "%s/%s", base, path);
}

/// Waits until the hold file is removed again, at most a minute; signals end the wait early only
/// by ending the process.
void hold(const char* marker) {
    const int made =
        static_cast<int>(::syscall(SYS_openat, AT_FDCWD, marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    if (made >= 0) {
        ::syscall(SYS_close, made);
    }
    for (int waited = 0; waited < 60000; ++waited) {
        if (::syscall(SYS_faccessat, AT_FDCWD, marker, F_OK) != 0) {
            return;
        }
        const timespec millisecond{0, 1000000};
        ::syscall(SYS_nanosleep, &millisecond, nullptr);
    }
}

/// Counts a call of `function` on the object (`folder`, `path`); true when this call must fail,
/// with errno then set.
bool failsNow(const char* function, int folder, const char* path) {
    const Settings& s = settings();
    if (!s.active) {
        return false;
    }
    static struct Counter {
        const char* function;
        unsigned long count;
    } counters[64];
    unsigned long count = 0;
    for (Counter& counter : counters) {
        if (counter.function == nullptr || std::strcmp(counter.function, function) == 0) {
            counter.function = function;
            count = ++counter.count;
            break;
        }
    }
    const int cause = errno;
    if (s.log != nullptr) {
        char object[2048];
        describe(folder, path, object, sizeof object);
        char line[2200];
        const int length = std::snprintf(line, sizeof line, "%s\t%lu\t%s\n", function, count, object);
        appendToLog(line, static_cast<std::size_t>(length) < sizeof line ? static_cast<std::size_t>(length)
                                                                         : sizeof line - 1);
    }
    static bool chosenFailed = false;
    static bool thenFailed = false;
    const bool chosen =
        s.call != nullptr && std::strcmp(s.call, function) == 0 && count >= s.nth && count - s.nth < s.times;
    const bool then =
        !chosen && chosenFailed && !thenFailed && s.then != nullptr && std::strcmp(s.then, function) == 0;
    if (!chosen && !then) {
        errno = cause;
        return false;
    }
    if (s.log != nullptr) {
        char line[256];
        const int length = std::snprintf(line, sizeof line, "failed\t%s\t%lu\n", function, count);
        appendToLog(line, static_cast<std::size_t>(length));
    }
    if (chosen && s.hold != nullptr) {
        hold(s.hold);
        errno = cause;
        return false;
    }
    chosenFailed = chosenFailed || chosen;
    thenFailed = thenFailed || then;
    errno = s.error;
    return true;
}

/// The C library's own `name`.
template <typename Function> Function next(const char* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

} // namespace

int spkg_test_hook::hookedOpenAt(int folder, const char* path, int flags, mode_t mode) {
    if (failsNow("openat", folder, path)) {
        return -1;
    }
    return nextOpenAt(folder, path, flags, mode);
}

// Each function below counts under the name given, shared by its 64-bit twin, and fails as -1
// (readdir as a null entry) with errno set. `result` is a type, which cannot stand in parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define SPKG_FAILING(result, name, counted, failure, parameters, folder, path, arguments)                    \
    result name parameters {                                                                                 \
        using Next = result(*) parameters;                                                                   \
        static const Next real = next<Next>(#name);                                                          \
        if (failsNow(counted, folder, path)) {                                                               \
            return failure;                                                                                  \
        }                                                                                                    \
        return real arguments;                                                                               \
    }
// NOLINTEND(bugprone-macro-parentheses)

namespace {

using Fcntl = int (*)(int, int, ...);

/// fcntl and fcntl64, counted together as "fcntl". The third argument, where there is one, is an
/// integer or a pointer: passed on as a pointer, as the C library's own wrapper takes it.
int failingFcntl(Fcntl real, int fd, int command, void* argument) {
    if (failsNow("fcntl", fd, nullptr)) {
        return -1;
    }
    return real(fd, command, argument);
}

} // namespace

extern "C" {

SPKG_FAILING(ssize_t, read, "read", -1, (int fd, void* data, size_t count), fd, nullptr, (fd, data, count))
SPKG_FAILING(ssize_t, write, "write", -1, (int fd, const void* data, size_t count), fd, nullptr,
             (fd, data, count))
SPKG_FAILING(ssize_t, pread, "pread", -1, (int fd, void* data, size_t count, off_t at), fd, nullptr,
             (fd, data, count, at))
SPKG_FAILING(ssize_t, pread64, "pread", -1, (int fd, void* data, size_t count, off_t at), fd, nullptr,
             (fd, data, count, at))
SPKG_FAILING(ssize_t, pwrite, "pwrite", -1, (int fd, const void* data, size_t count, off_t at), fd, nullptr,
             (fd, data, count, at))
SPKG_FAILING(ssize_t, pwrite64, "pwrite", -1, (int fd, const void* data, size_t count, off_t at), fd, nullptr,
             (fd, data, count, at))
SPKG_FAILING(ssize_t, sendfile, "sendfile", -1, (int out, int in, off_t* at, size_t count), out, nullptr,
             (out, in, at, count))
SPKG_FAILING(off_t, lseek, "lseek", -1, (int fd, off_t at, int whence), fd, nullptr, (fd, at, whence))
SPKG_FAILING(off_t, lseek64, "lseek", -1, (int fd, off_t at, int whence), fd, nullptr, (fd, at, whence))
SPKG_FAILING(int, fsync, "fsync", -1, (int fd), fd, nullptr, (fd))
SPKG_FAILING(int, fdatasync, "fdatasync", -1, (int fd), fd, nullptr, (fd))
SPKG_FAILING(int, syncfs, "syncfs", -1, (int fd), fd, nullptr, (fd))
SPKG_FAILING(int, ftruncate, "ftruncate", -1, (int fd, off_t length), fd, nullptr, (fd, length))
SPKG_FAILING(int, ftruncate64, "ftruncate", -1, (int fd, off_t length), fd, nullptr, (fd, length))
SPKG_FAILING(int, fallocate, "fallocate", -1, (int fd, int mode, off_t at, off_t length), fd, nullptr,
             (fd, mode, at, length))
SPKG_FAILING(int, fallocate64, "fallocate", -1, (int fd, int mode, off_t at, off_t length), fd, nullptr,
             (fd, mode, at, length))
SPKG_FAILING(int, fchmod, "fchmod", -1, (int fd, mode_t mode), fd, nullptr, (fd, mode))
SPKG_FAILING(int, fchown, "fchown", -1, (int fd, uid_t owner, gid_t group), fd, nullptr, (fd, owner, group))
SPKG_FAILING(ssize_t, fgetxattr, "fgetxattr", -1, (int fd, const char* name, void* value, size_t size), fd,
             nullptr, (fd, name, value, size))
SPKG_FAILING(int, fsetxattr, "fsetxattr", -1,
             (int fd, const char* name, const void* value, size_t size, int flags), fd, nullptr,
             (fd, name, value, size, flags))
SPKG_FAILING(int, fremovexattr, "fremovexattr", -1, (int fd, const char* name), fd, nullptr, (fd, name))
SPKG_FAILING(ssize_t, getxattr, "getxattr", -1,
             (const char* path, const char* name, void* value, size_t size), AT_FDCWD, path,
             (path, name, value, size))
SPKG_FAILING(int, linkat, "linkat", -1, (int from, const char* old, int to, const char* made, int flags), to,
             made, (from, old, to, made, flags))
SPKG_FAILING(int, renameat, "renameat", -1, (int from, const char* old, int to, const char* made), to, made,
             (from, old, to, made))
SPKG_FAILING(int, unlinkat, "unlinkat", -1, (int folder, const char* path, int flags), folder, path,
             (folder, path, flags))
int fcntl(int fd, int command, ...) {
    static const Fcntl real = next<Fcntl>("fcntl");
    va_list arguments;
    va_start(arguments, command);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    return failingFcntl(real, fd, command, argument);
}
int fcntl64(int fd, int command, ...) {
    static const Fcntl real = next<Fcntl>("fcntl64");
    va_list arguments;
    va_start(arguments, command);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    return failingFcntl(real, fd, command, argument);
}
SPKG_FAILING(DIR*, fdopendir, "fdopendir", nullptr, (int fd), fd, nullptr, (fd))
// A failed close has still closed the descriptor, as the kernel's does.
int close(int fd) {
    using Next = int (*)(int);
    static const Next real = next<Next>("close");
    const bool fails = failsNow("close", fd, nullptr);
    const int cause = errno;
    const int closed = real(fd);
    if (fails) {
        errno = cause;
        return -1;
    }
    return closed;
}
SPKG_FAILING(int, fstat, "fstat", -1, (int fd, struct stat* status), fd, nullptr, (fd, status))
SPKG_FAILING(int, fstat64, "fstat", -1, (int fd, struct stat64* status), fd, nullptr, (fd, status))
SPKG_FAILING(int, fstatat, "fstatat", -1, (int folder, const char* path, struct stat* status, int flags),
             folder, path, (folder, path, status, flags))
SPKG_FAILING(int, fstatat64, "fstatat", -1, (int folder, const char* path, struct stat64* status, int flags),
             folder, path, (folder, path, status, flags))
SPKG_FAILING(int, stat, "stat", -1, (const char* path, struct stat* status), AT_FDCWD, path, (path, status))
SPKG_FAILING(int, stat64, "stat", -1, (const char* path, struct stat64* status), AT_FDCWD, path,
             (path, status))
SPKG_FAILING(int, lstat, "lstat", -1, (const char* path, struct stat* status), AT_FDCWD, path, (path, status))
SPKG_FAILING(int, lstat64, "lstat", -1, (const char* path, struct stat64* status), AT_FDCWD, path,
             (path, status))
SPKG_FAILING(int, statx, "statx", -1,
             (int folder, const char* path, int flags, unsigned int mask, struct statx* status), folder, path,
             (folder, path, flags, mask, status))
SPKG_FAILING(int, faccessat, "faccessat", -1, (int folder, const char* path, int mode, int flags), folder,
             path, (folder, path, mode, flags))
SPKG_FAILING(int, access, "access", -1, (const char* path, int mode), AT_FDCWD, path, (path, mode))
SPKG_FAILING(ssize_t, readlinkat, "readlinkat", -1, (int folder, const char* path, char* out, size_t size),
             folder, path, (folder, path, out, size))
SPKG_FAILING(ssize_t, readlink, "readlink", -1, (const char* path, char* out, size_t size), AT_FDCWD, path,
             (path, out, size))
// The folders' entries come from getdents64 inside the C library: readdir is where a tool meets it.
SPKG_FAILING(struct dirent*, readdir, "getdents64", nullptr, (DIR * folder), ::dirfd(folder), nullptr,
             (folder))
SPKG_FAILING(struct dirent64*, readdir64, "getdents64", nullptr, (DIR * folder), ::dirfd(folder), nullptr,
             (folder))
}
