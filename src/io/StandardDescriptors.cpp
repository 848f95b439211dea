/*
 * Fills gaps among the three standard descriptors, leaving those already open untouched.
 */
#include "io/StandardDescriptors.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace Korvane::Tavrosk {

bool StandardDescriptors::ensureOpen() {
    // Going upwards matters: with 0 and 2 closed, open() yields 0 first, then 2.
    for (int descriptor = STDIN_FILENO; descriptor <= STDERR_FILENO; ++descriptor) {
        if (::fcntl(descriptor, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // The lowest free descriptor is the one closed.
        if (::open("/dev/null", O_RDWR | O_NOCTTY) != descriptor) {
            return false;
        }
    }
    return true;
}

} // namespace Korvane::Tavrosk
