// SPDX-License-Identifier: Apache-2.0
#include "io/ToolStart.h"

#include "io/StagingName.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace Korvane::Tavrosk {
namespace {

/// Descriptors above this are looked for one by one only when /proc cannot list them.
constexpr int probedDescriptors = 1024;

bool noted = false;
std::vector<int> handed; ///< the caller's descriptors, in increasing order

bool isOpen(int descriptor) {
    return ::fcntl(descriptor, F_GETFD) != -1 || errno != EBADF;
}

/// The open descriptors, each looked for.
std::vector<int> probedOpenDescriptors() {
    std::vector<int> found;
    for (int descriptor = 0; descriptor < probedDescriptors; ++descriptor) {
        if (isOpen(descriptor)) {
            found.push_back(descriptor);
        }
    }
    return found;
}

/// The open descriptors, listed by /proc (the listing's own descriptor left out), or probed where
/// /proc cannot list them all.
std::vector<int> openDescriptors() {
    const int listing = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* folder = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (folder == nullptr) {
        if (listing >= 0) {
            ::close(listing);
        }
        return probedOpenDescriptors();
    }
    std::vector<int> found;
    while (true) {
        errno = 0;
        const dirent* entry = ::readdir(folder);
        if (entry == nullptr) {
            break;
        }
        char* end = nullptr;
        const long number = std::strtol(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0' && number >= 0 && number != listing &&
            number <= 0x7fffffff) {
            found.push_back(static_cast<int>(number));
        }
    }
    // A listing cut short by an error would leave out descriptors the caller handed over.
    const bool complete = errno == 0;
    ::closedir(folder);
    return complete ? found : probedOpenDescriptors();
}

bool keepStandardDescriptorsTaken() {
    for (int descriptor = STDIN_FILENO; descriptor <= STDERR_FILENO; ++descriptor) {
        if (isOpen(descriptor)) {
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
    // The standard descriptors first: while one is closed, the listing would take its number.
    std::vector<int> standard;
    for (int descriptor = STDIN_FILENO; descriptor <= STDERR_FILENO; ++descriptor) {
        if (isOpen(descriptor)) {
            standard.push_back(descriptor);
        }
    }
    if (!keepStandardDescriptorsTaken()) {
        return false;
    }
    handed = openDescriptors();
    std::erase_if(handed, [&](int descriptor) {
        return descriptor <= STDERR_FILENO &&
               std::find(standard.begin(), standard.end(), descriptor) == standard.end();
    });
    std::sort(handed.begin(), handed.end());
    noted = true;
    StagingName::install(tool);
    return true;
}

bool ToolStart::handedOver(int descriptor) {
    return !noted || std::binary_search(handed.begin(), handed.end(), descriptor);
}

} // namespace Korvane::Tavrosk
