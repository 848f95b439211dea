// SPDX-License-Identifier: Apache-2.0
#include "io/DestinationPath.h"

#include "io/ToolStart.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <linux/magic.h>
#include <string_view>
#include <sys/statfs.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace Korvane::Tavrosk {
namespace {

/// A chain of symbolic links longer than this is a loop.
constexpr int mostLinksFollowed = 40;
/// Marks, among the components still to walk, where the walk of a relative path must have arrived
/// at the working folder; no component holds a slash.
constexpr std::string_view arrivedAtWorkingFolder = "/";

/// The working folder's path from /, as the kernel tells it; empty, with errno set, when it has
/// none (it was removed, or it lies outside the process's root).
std::string workingFolderPath() {
    for (std::size_t size = 256; size <= 65536; size *= 4) {
        std::vector<char> text(size);
        if (::getcwd(text.data(), text.size()) != nullptr) {
            if (text[0] != '/') {
                errno = ENOENT; // "(unreachable)/...": outside the root
                return {};
            }
            return text.data();
        }
        if (errno != ERANGE) {
            return {};
        }
    }
    errno = ENAMETOOLONG;
    return {};
}

/// Pushes the components of `path` onto `pending` so that the first comes off first. A path that
/// ends with a slash ends with an empty component, which names no file.
void pushComponents(std::vector<std::string>& pending, const std::string& path) {
    std::vector<std::string> components;
    std::size_t start = 0;
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', start)) {
        components.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    components.push_back(path.substr(start));
    pending.insert(pending.end(), components.rbegin(), components.rend());
}

/// Opens the folder `name` in `from` (or AT_FDCWD) only to look into it, which needs no read
/// permission, never following a link in the last place, and takes its status; false, with errno
/// set, when it cannot be opened.
bool enterFolder(int from, const char* name, FileDescriptor& folder, struct stat& status) {
    FileDescriptor opened(::openat(from, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!opened.valid() || ::fstat(opened.get(), &status) != 0) {
        return false;
    }
    folder = std::move(opened);
    return true;
}

/// The target of the symbolic link `name` in `folder`; empty, with errno set, when it cannot be
/// read. Its length as lstat gives it is not trusted (some file systems give none, or a fixed one).
std::string readLink(int folder, const std::string& name) {
    for (std::size_t size = 256; size <= 65536; size *= 4) {
        std::vector<char> target(size);
        const ssize_t length = ::readlinkat(folder, name.c_str(), target.data(), target.size());
        if (length < 0) {
            return {};
        }
        if (length == 0) {
            errno = ENOENT;
            return {};
        }
        if (static_cast<std::size_t>(length) < target.size()) {
            return {target.data(), static_cast<std::size_t>(length)};
        }
    }
    errno = ENAMETOOLONG;
    return {};
}

/// Whether `folder` is this process's folder of open descriptors: /proc/self/fd (also as /dev/fd
/// or /proc/PID/fd) or its thread's, /proc/thread-self/fd (also as /proc/PID/task/TID/fd).
bool isOwnDescriptorFolder(const struct stat& folder) {
    for (const char* own : {"/proc/self/fd", "/proc/thread-self/fd"}) {
        struct stat status {};
        if (::fstatat(AT_FDCWD, own, &status, 0) == 0 && status.st_dev == folder.st_dev &&
            status.st_ino == folder.st_ino) {
            return true;
        }
    }
    return false;
}

/// Whether `folder` is the folder of this process (/proc/self, also as /proc/PID) or of its thread
/// (/proc/thread-self, also as /proc/PID/task/TID).
bool isOwnProcessFolder(const struct stat& folder) {
    for (const char* own : {"/proc/self", "/proc/thread-self"}) {
        struct stat status {};
        if (::fstatat(AT_FDCWD, own, &status, 0) == 0 && status.st_dev == folder.st_dev &&
            status.st_ino == folder.st_ino) {
            return true;
        }
    }
    return false;
}

/// The inode of the root of a proc file system; the links there (self, thread-self, mounts) are
/// ordinary ones.
constexpr ino_t procRootInode = 1;

/// Whether a symbolic link in `folder` (open as `descriptor`) is one into the files of a process
/// (its root, its working folder, its descriptors): on a proc file system, anywhere below its root.
/// The kernel follows such a link by what it means, not by the text readlink gives.
bool isProcessLink(int descriptor, const struct stat& folder) {
    struct statfs system {};
    return folder.st_ino != procRootInode && ::fstatfs(descriptor, &system) == 0 &&
           system.f_type == PROC_SUPER_MAGIC;
}

/// The descriptor number `name` spells; -1 when it is not one.
int descriptorNumber(const std::string& name) {
    if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos) {
        return -1;
    }
    int number = -1;
    std::from_chars(name.data(), name.data() + name.size(), number); // nine digits at most: no overflow
    return number;
}

/// Whether `folder` is shared: sticky, and writable by everyone or by its group.
bool sharedFolder(const struct stat& folder) {
    return (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & (S_IWOTH | S_IWGRP)) != 0;
}

/// Whether `object`, found in `folder`, is something another user planted: any object (a link, a
/// folder, a FIFO, a file) in a shared folder, owned by neither the caller nor the folder's owner
/// (the kernel's protected_symlinks, protected_fifos and protected_regular, here for every kind
/// and at every depth of the path).
bool plantedByAnother(const struct stat& folder, const struct stat& object) {
    return sharedFolder(folder) && object.st_uid != ::geteuid() && object.st_uid != folder.st_uid;
}

/// How a message names the kind of a planted object.
const char* plantedKind(mode_t mode) {
    return S_ISLNK(mode)    ? "a symbolic link"
           : S_ISDIR(mode)  ? "a folder"
           : S_ISFIFO(mode) ? "a FIFO"
           : S_ISREG(mode)  ? "a file"
                            : "a special file";
}

} // namespace

bool DestinationPath::walk(const std::string& path) {
    // A relative path is walked as if it were written out: from / through every folder to the
    // working folder, which the walk must arrive at, and on.
    bool towardsWorkingFolder = !path.starts_with('/');
    const auto failWithErrno = [this, &towardsWorkingFolder] {
        const char* cause = std::strerror(errno != 0 ? errno : EIO);
        refusal = towardsWorkingFolder
                      ? std::string("the path from / to the working folder cannot be walked: ") + cause
                      : std::string(cause);
        return false;
    };
    std::vector<std::string> pending;
    pushComponents(pending, path);
    if (towardsWorkingFolder) {
        const std::string workingFolder = workingFolderPath();
        if (workingFolder.empty()) {
            refusal = std::string("the working folder has no path from /: ") +
                      std::strerror(errno != 0 ? errno : EIO);
            return false;
        }
        pending.emplace_back(arrivedAtWorkingFolder);
        pushComponents(pending, workingFolder);
    }
    FileDescriptor current;
    struct stat currentStatus {};
    if (!enterFolder(AT_FDCWD, "/", current, currentStatus)) {
        return failWithErrno();
    }
    int linksFollowed = 0;
    while (true) {
        std::string component = std::move(pending.back());
        pending.pop_back();
        if (component == arrivedAtWorkingFolder) {
            struct stat workingFolder {};
            if (::fstatat(AT_FDCWD, ".", &workingFolder, 0) != 0) {
                return failWithErrno();
            }
            if (workingFolder.st_dev != currentStatus.st_dev ||
                workingFolder.st_ino != currentStatus.st_ino) {
                refusal = "the path from / does not lead to the working folder";
                return false;
            }
            towardsWorkingFolder = false;
            continue;
        }
        const bool last = pending.empty();
        if (!last && (component.empty() || component == ".")) {
            continue;
        }
        if (last && (component.empty() || component == "." || component == "..")) {
            errno = EISDIR;
            return failWithErrno();
        }
        struct stat entry {};
        if (::fstatat(current.get(), component.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
            if (last && errno == ENOENT) {
                exists = false;
                name = std::move(component);
                break;
            }
            return failWithErrno();
        }
        if (refusal = planted(currentStatus, entry); !refusal.empty()) {
            return false;
        }
        if (S_ISLNK(entry.st_mode)) {
            // A name in this process's folder of descriptors is a descriptor, whatever it leads to.
            if (last && descriptorNumber(component) >= 0 && isOwnDescriptorFolder(currentStatus)) {
                descriptor = descriptorNumber(component);
                return true;
            }
            if (isProcessLink(current.get(), currentStatus) && !isOwnProcessFolder(currentStatus) &&
                !isOwnDescriptorFolder(currentStatus)) {
                refusal = "it is a link into the files of another process";
                return false;
            }
            if (++linksFollowed > mostLinksFollowed) {
                errno = ELOOP;
                return failWithErrno();
            }
            const std::string target = readLink(current.get(), component);
            if (target.empty()) {
                return failWithErrno();
            }
            pushComponents(pending, target);
            if (target.front() == '/' && !enterFolder(AT_FDCWD, "/", current, currentStatus)) {
                return failWithErrno();
            }
            continue;
        }
        if (last) {
            exists = true;
            found = entry;
            name = std::move(component);
            break;
        }
        // What was judged above is what is entered: a link swapped in meanwhile is not followed, and
        // a folder swapped in is not entered.
        const struct stat judged = entry;
        if (!enterFolder(current.get(), component.c_str(), current, currentStatus)) {
            return failWithErrno();
        }
        if (!S_ISDIR(judged.st_mode) || currentStatus.st_dev != judged.st_dev ||
            currentStatus.st_ino != judged.st_ino) {
            refusal = "it was replaced by another object while its path was followed";
            return false;
        }
    }
    folder = std::move(current);
    folderStatus = currentStatus;
    return true;
}

std::string DestinationPath::planted(const struct stat& folder, const struct stat& object) {
    if (!plantedByAnother(folder, object)) {
        return {};
    }
    return std::string("it is ") + plantedKind(object.st_mode) + " owned by another user in a folder that " +
           ((folder.st_mode & S_IWOTH) != 0 ? "everyone" : "its group") + " can write";
}

int DestinationPath::callersDescriptor(int descriptor) {
    if (ToolStart::handedOver(descriptor)) {
        return 0;
    }
    // A standard descriptor closed at start holds the tool's /dev/null; any other number is a
    // descriptor of the tool's own, never the caller's.
    return descriptor <= STDERR_FILENO ? EBADF : ENOENT;
}

} // namespace Korvane::Tavrosk
