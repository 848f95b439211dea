// SPDX-License-Identifier: Apache-2.0
/// The hidden name a staging file has in a folder while it has one: removed when the object ends
/// unless it was renamed over its destination, and removed as well when a signal ends the process.
#pragma once

#include "io/FileDescriptor.h"

#include <string_view>
#include <sys/types.h>

namespace Korvane::Tavrosk {

class StagingName {
public:
    /// No name.
    StagingName() = default;
    /// Removes the name, as remove() does.
    ~StagingName();
    StagingName(StagingName&& other) noexcept;
    StagingName& operator=(StagingName&& other) noexcept;
    StagingName(const StagingName&) = delete;
    StagingName& operator=(const StagingName&) = delete;

    /// Names later staging files `.TOOL.*.tmp` after `tool`, and makes every signal whose default
    /// action ends the process (each unless it is ignored; all but SIGKILL and SIGSTOP) remove every
    /// staging name, restore the signal's default action and raise it again, so that the process
    /// dies of it with nothing left behind. SIGPIPE and SIGXFSZ that the process's own write meets
    /// are let pass, so that the write fails (EPIPE, EFBIG) and says so.
    static void install(std::string_view tool);

    /// Creates a new empty file of permission bits `mode` (less the umask), readable and writable,
    /// under a fresh hidden name in `folder`. Returns the name, with the file in `file`; no name,
    /// with errno set, on failure.
    static StagingName create(int folder, FileDescriptor& file, mode_t mode);
    /// Gives the nameless open file `file` a fresh hidden name in `folder`; no name, with errno set,
    /// on failure.
    static StagingName link(int file, int folder);
    /// Gives the nameless open file `file` the name `name` in `folder`, which must be free; false,
    /// with errno set (EEXIST: the name is taken), when it cannot.
    static bool linkAs(int file, int folder, const char* name);

    /// Whether a name is held.
    bool held() const { return slot >= 0; }
    /// Renames the staging file over `target` in the same folder and lets go of the name; false,
    /// with errno set and the name still held, when the rename fails.
    bool renameOver(const char* target);
    /// Removes the name from its folder now (a name already gone counts as removed); false, with
    /// errno set, when it could not be removed. The name is let go either way.
    bool remove();

private:
    explicit StagingName(int slot) : slot(slot) {}

    /// Lets go of the name without touching the folder.
    void forget();

    int slot = -1; ///< the entry in the table the signal handler reads
};

} // namespace Korvane::Tavrosk
