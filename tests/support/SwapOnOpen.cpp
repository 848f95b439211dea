// SPDX-License-Identifier: Apache-2.0
// Preloaded into a tool, stands for another user racing it: just before the tool opens the object
// named SPKG_SWAP_NAME (its last component), that name is changed, once, as SPKG_SWAP_WITH says:
//   unset: at an open for writing without creating it, or as a path only (not as a folder), the
//          name becomes an empty regular file;
//   "text": where /proc is missing (every open under it fails with ENOENT), at an open for writing
//           without creating it, a regular file that holds "planted";
//   "fifo": the same, another FIFO;
//   "folder": at the opening of a folder on the way, that folder is moved aside (to NAME.moved) and
//             an empty one made in its place;
//   "nothing": at an open of the name as a path only (not as a folder), the name is removed.
// What the tool then opens is not what it examined.
#include "OpenHook.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

/// Whether `path` ends with the name to swap.
bool named(const char* path) {
    const char* name = std::getenv("SPKG_SWAP_NAME");
    if (name == nullptr || path == nullptr) {
        return false;
    }
    const char* slash = std::strrchr(path, '/');
    return std::strcmp(slash != nullptr ? slash + 1 : path, name) == 0;
}

bool swappedAlready = false;

/// The name beside `path` that a new object is made under before it takes the place of the old
/// one (made while the old one still exists, it cannot get the old one's inode number).
std::string besideName(const char* path) {
    return std::string(path) + ".new";
}

void replaceWithFile(int folder, const char* path, const char* text) {
    const std::string beside = besideName(path);
    const int made =
        spkg_test_hook::nextOpenAt(folder, beside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (made >= 0) {
        [[maybe_unused]] const ssize_t written = ::write(made, text, std::strlen(text));
        ::close(made);
    }
    ::renameat(folder, beside.c_str(), folder, path);
}

void replaceWithFifo(int folder, const char* path) {
    const std::string beside = besideName(path);
    ::mkfifoat(folder, beside.c_str(), 0666);
    ::renameat(folder, beside.c_str(), folder, path);
}

} // namespace

int spkg_test_hook::hookedOpenAt(int folder, const char* path, int flags, mode_t mode) {
    const char* with = std::getenv("SPKG_SWAP_WITH");
    const std::string kind = with != nullptr ? with : "";
    if (kind == "text" && path != nullptr && std::strncmp(path, "/proc/", 6) == 0) {
        errno = ENOENT;
        return -1;
    }
    if (swappedAlready || !named(path)) {
        return nextOpenAt(folder, path, flags, mode);
    }
    const bool asPath = (flags & O_PATH) != 0;
    const bool writing = (flags & O_ACCMODE) == O_WRONLY && (flags & O_CREAT) == 0;
    if (kind.empty() && (writing || (asPath && (flags & O_DIRECTORY) == 0))) {
        replaceWithFile(folder, path, "");
        swappedAlready = true;
    } else if (kind == "text" && writing) {
        replaceWithFile(folder, path, "planted");
        swappedAlready = true;
    } else if (kind == "fifo" && (writing || (asPath && (flags & O_DIRECTORY) == 0))) {
        replaceWithFifo(folder, path);
        swappedAlready = true;
    } else if (asPath && (flags & O_DIRECTORY) != 0 && kind == "folder") {
        ::renameat(folder, path, folder, (std::string(path) + ".moved").c_str());
        ::mkdirat(folder, path, 0755);
        swappedAlready = true;
    } else if (asPath && (flags & O_DIRECTORY) == 0 && kind == "nothing") {
        ::unlinkat(folder, path, 0);
        swappedAlready = true;
    }
    return nextOpenAt(folder, path, flags, mode);
}
