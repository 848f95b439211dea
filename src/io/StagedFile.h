/// One destination of a tool's output, staged out of sight and put in place only by commit(), so
/// that a failed or interrupted run leaves it as it was; safe where other users can write.
///
/// The rules: a symbolic link is kept and the file it leads to replaced; a replaced file keeps its
/// permission bits (and, for root, its owner); a regular file is staged in its own folder, synced,
/// renamed over the destination, and the folder synced; a FIFO, a device or an open pipe or
/// socket is staged privately and written into at commit; EINVAL from fsync (a file system that
/// cannot sync) is no failure. In a sticky folder that everyone can write, a symbolic link, FIFO or
/// regular file owned by neither the caller nor the folder's owner is refused, never followed,
/// written into or given to its owner. A destination the caller may not write is refused.
#pragma once

#include "io/FileDescriptor.h"
#include "io/FileIdentity.h"
#include "io/StagingName.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/stat.h>

namespace Korvane::Tavrosk {

class StagedFile {
public:
    /// How the staged bytes reach the destination.
    enum class Commit {
        Rename, ///< a regular file (or a new name): staged in its folder, renamed over it
        Stream, ///< a FIFO, a device, an open pipe or socket: staged privately, then written into it
    };

    /// Says why a file must not be written (it is being read, say); empty when it may be.
    using Guard = std::function<std::string(const FileIdentity&)>;

    /// The destination named by `path`; a symbolic link leads to the file it names, and a link to
    /// one of this process's open pipes or sockets (/dev/stdout, /dev/fd/N) to that descriptor.
    explicit StagedFile(std::string path);
    /// The open descriptor `descriptor` (standard output) as the destination, written through.
    static StagedFile openDescriptor(int descriptor);
    /// Discards what was not committed.
    ~StagedFile();
    StagedFile(StagedFile&&) noexcept = default;
    StagedFile& operator=(StagedFile&&) noexcept = default;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    /// Finds what the destination is and creates its empty staging file; `guard` is asked about
    /// the file that would be written, now and again at commit. False, with the reason kept, when
    /// the folder is missing or not writable, the destination is a folder or a socket, the guard
    /// or the rules for shared folders refuse it, or the caller may not write it.
    bool prepare(Guard guard);
    /// Appends bytes to the staging file; false, with the reason kept, on a write error (a full
    /// disk, a file size limit).
    bool write(const unsigned char* data, std::size_t count);
    /// Discards the bytes staged so far and starts again at offset 0; false, with the reason kept,
    /// when the staging file cannot be emptied.
    bool restart();
    /// Brings a staging file that will be renamed to stable storage; false, with the reason kept,
    /// on failure.
    bool sync();
    /// Makes the staged bytes the destination's content: a rename over it and a sync of its folder,
    /// or a copy into the stream (checked again to be the object prepared, and synced). False, with
    /// the reason kept, on any failure; replaced() then says whether the destination was replaced
    /// all the same (only its folder's sync failed).
    bool commit();
    /// Gives up what is staged: no staging file stays behind, by name or on the disk.
    void discard();

    Commit commitKind() const { return kind; }
    /// Keeps `reason` as the cause of failure, unless one is kept already.
    void fail(std::string reason);
    bool failed() const { return !why.empty(); }
    /// Why a step failed; empty while none did.
    const std::string& reason() const { return why; }
    /// Whether the failure is the guard's refusal (reason() is then the guard's text).
    bool guarded() const { return refusedByGuard; }
    /// Whether commit() replaced or wrote the destination.
    bool replaced() const { return done; }

private:
    /// Follows symbolic links from the path to the object to write, opening its folder.
    bool resolve();
    /// Takes the open descriptor that the link `name` in this process's descriptor folder stands
    /// for, when it is a pipe or a socket; false when it is anything else.
    bool takeLinkedDescriptor(const std::string& name);
    /// Decides how to commit from what the destination is now; false when it is refused.
    bool classify();
    /// Takes the open descriptor as a stream; false when it is closed or refused.
    bool takeDescriptor(int descriptor);
    /// Creates the staging file for a rename in the destination's folder.
    bool stageBeside();
    /// Creates a private, nameless staging file in TMPDIR (default /tmp).
    bool stagePrivately();
    bool commitRename();
    bool commitStream();
    /// Opens the FIFO or device prepared, refusing anything else found under its name now.
    FileDescriptor openStream();
    /// Copies the staging file into `out`; false on a read or write error.
    bool copyStagedTo(int out);
    /// Fails with the guard's reason when it refuses the file of `status`.
    bool refusedByTheGuard(const struct stat& status);
    /// Fails, saying so, when `status` is a link, FIFO or file another user planted in the folder.
    bool refusedAsPlanted(const struct stat& status);
    /// Fails with the text of the current errno; `context`, when given, goes before it.
    bool failWithErrno(const std::string& context = {});

    std::string path;
    int givenDescriptor = -1;
    Guard guard;
    Commit kind = Commit::Rename;
    FileDescriptor folder;         ///< the folder of the object to write
    struct stat folderStatus {};   ///< that folder, as prepared
    std::string fileName;          ///< the object's name in that folder
    bool exists = false;           ///< whether the name was taken when prepared
    struct stat found {};          ///< what the name held then
    FileDescriptor stream;         ///< an open pipe, socket or standard output to write through
    FileDescriptor staging;        ///< the staging file, readable and writable
    std::uint64_t stagedBytes = 0; ///< written to it since it was made or last emptied
    StagingName stagingName;       ///< its hidden name in the folder, while it has one
    std::string why;
    bool refusedByGuard = false;
    bool done = false;
};

} // namespace Korvane::Tavrosk
