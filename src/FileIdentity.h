/// The device and inode that tell whether two open files or names are the same file.
#pragma once

#include <sys/stat.h>

namespace Korvane::Tavrosk {

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;

    static FileIdentity of(const struct stat& status) { return {status.st_dev, status.st_ino}; }
    bool operator==(const FileIdentity&) const = default;
};

} // namespace Korvane::Tavrosk
