// SPDX-License-Identifier: Apache-2.0
// Preloaded into a tool, stands for another user racing it: just before the tool opens the file
// named SPKG_SWAP_NAME (its last component) for writing without creating it, that name is replaced
// by an empty regular file. What the tool then opens is not what it examined.
#include "OpenHook.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

/// Whether `path` ends with the name to swap.
bool swapped(const char* path) {
    const char* name = std::getenv("SPKG_SWAP_NAME");
    if (name == nullptr || path == nullptr) {
        return false;
    }
    const char* slash = std::strrchr(path, '/');
    return std::strcmp(slash != nullptr ? slash + 1 : path, name) == 0;
}

} // namespace

int spkg_test_hook::hookedOpenAt(int folder, const char* path, int flags, mode_t mode) {
    if ((flags & O_ACCMODE) == O_WRONLY && (flags & O_CREAT) == 0 && swapped(path)) {
        ::unlinkat(folder, path, 0);
        const int made = nextOpenAt(folder, path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (made >= 0) {
            ::close(made);
        }
    }
    return nextOpenAt(folder, path, flags, mode);
}
