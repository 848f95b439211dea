// SPDX-License-Identifier: Apache-2.0
// Preloaded into a tool, makes every open(2) with O_TMPFILE fail with EOPNOTSUPP, as on a file
// system without nameless files: the staging takes its named fallback.
#include "OpenHook.h"

#include <cerrno>

int spkg_test_hook::hookedOpenAt(int folder, const char* path, int flags, mode_t mode) {
    if ((flags & O_TMPFILE) == O_TMPFILE) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return nextOpenAt(folder, path, flags, mode);
}
