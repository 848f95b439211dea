// SPDX-License-Identifier: Apache-2.0
/// Where the path of a destination leads, judged on the way: walked one component at a time from an
/// open folder, each folder entered only as what was judged, refusing what another user planted in
/// a shared folder and links into another process's files, and telling a name of one of the
/// caller's descriptors.
#pragma once

#include "io/FileDescriptor.h"

#include <string>
#include <sys/stat.h>

namespace Korvane::Tavrosk {

class DestinationPath {
public:
    /// Walks `path`, following links (at most 40); in a shared folder (sticky, writable by everyone
    /// or by its group) any object owned by neither the caller nor the folder's owner is refused, at
    /// every depth. A relative path is walked from / through the working folder's path, which must
    /// lead to the working folder (the same device and inode). A link into the files of a process
    /// other than this one (/proc/PID/root, cwd, fd/N, and under task/TID) is refused: the kernel
    /// follows it by what it means, which its text does not tell. On success either `descriptor` is the
    /// number a name in this process's folder of descriptors spells (for callersDescriptor() to judge), or
    /// `folder` (open with O_PATH) holds the last component `name`, and `exists` and `found` say what it is.
    /// False, with `refusal` set, when the path cannot be walked or something planted is on it.
    bool walk(const std::string& path);

    /// Why `object`, found in `folder`, is refused as planted by another user; empty when it is not.
    static std::string planted(const struct stat& folder, const struct stat& object);
    /// 0 when `descriptor` is the caller's (ToolStart::handedOver); else the errno it is refused
    /// with: EBADF for a standard descriptor closed at start, ENOENT for any other number.
    static int callersDescriptor(int descriptor);

    FileDescriptor folder;       ///< the folder of the last component, only searched
    struct stat folderStatus {}; ///< that folder, as entered
    std::string name;            ///< the last component
    bool exists = false;         ///< whether the name was taken
    struct stat found {};        ///< what the name held then
    int descriptor = -1;         ///< the descriptor the path names, if it names one
    std::string refusal;         ///< why the walk failed
};

} // namespace Korvane::Tavrosk
