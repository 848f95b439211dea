// SPDX-License-Identifier: Apache-2.0
#include "io/ToolStart.h"

#include "io/StagingName.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace Korvane::Tavrosk {
namespace {

bool keepStandardDescriptorsTaken() {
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

} // namespace

bool ToolStart::prepare(std::string_view tool) {
    if (!keepStandardDescriptorsTaken()) {
        return false;
    }
    StagingName::install(tool);
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    return true;
}

} // namespace Korvane::Tavrosk
