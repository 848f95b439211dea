// SPDX-License-Identifier: Apache-2.0
/// What tells whether two open files or names are the same file: device and inode, and for a block
/// device the device it stands for, so that two nodes of one disk are the same file too.
#pragma once

#include <sys/stat.h>

namespace Korvane::Tavrosk {

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    dev_t blockDevice = 0; ///< the device a block device node stands for; 0 for any other file

    static FileIdentity of(const struct stat& status) {
        return {status.st_dev, status.st_ino, S_ISBLK(status.st_mode) ? status.st_rdev : 0};
    }
    /// Whether both are one file: the same inode, or nodes of the same block device.
    bool operator==(const FileIdentity& other) const {
        return (device == other.device && inode == other.inode) ||
               (blockDevice != 0 && blockDevice == other.blockDevice);
    }
};

} // namespace Korvane::Tavrosk
