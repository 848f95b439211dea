// SPDX-License-Identifier: Apache-2.0
/// One destination of a tool's output, staged out of sight and put in place only by commit(), so
/// that a failed or interrupted run leaves it as it was; safe where other users can write.
///
/// The rules (the path's, judged by DestinationPath): the path is resolved one component at a time
/// from an open folder, each folder entered only as what was judged; in a shared folder (sticky, writable by
/// everyone or by its group) any object owned by neither the caller nor the folder's owner is planted,
/// refused at every depth, never entered, followed, written into or given to its owner; other links are
/// followed. A name of one of the caller's descriptors (open when ToolStart began: /dev/stdout, /dev/fd/N,
/// /proc/self/fd/N, /proc/thread-self/fd/N, and the same under the tool's own /proc/PID and task)
/// is that descriptor, written through at its offset; any other number is no such file, and a
/// standard descriptor closed at start a bad one. A regular file behind a descriptor gets its room
/// reserved first; what the write overwrites (from an offset before its end) is kept aside first,
/// and on failure put back, the file cut back to its size. A symbolic link is kept and the
/// file it leads to replaced; a replaced file keeps its permission bits, access ACL and (for root)
/// owner, and a new one gets what a shell redirect would give it (the folder's default ACL, else the
/// umask); a regular file is staged in its own folder under permission bits 0600, given its own at
/// commit, synced, renamed over the destination, and the folder synced (its file system, for a
/// folder that cannot be read); a FIFO or a device is staged privately and written into at commit;
/// EINVAL from fsync (a file system that cannot sync) is no failure. A destination the caller may
/// not write, or may not replace (a sticky folder, an immutable or append-only file or folder, a
/// mount point), is refused when it is prepared; a new file is linked under its name straight from
/// the nameless staging file, so a failed commit leaves no staging name. Writes go through a buffer of bounded size: bytes a restart
/// discards before they left it cost no system call.
#pragma once

#include "io/FileDescriptor.h"
#include "io/FileIdentity.h"
#include "io/StagingName.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>

namespace Korvane::Tavrosk {

class StagedFile {
public:
    /// How the staged bytes reach the destination.
    enum class Commit {
        Rename, ///< a regular file (or a new name): staged in its folder, renamed over it
        Stream, ///< a FIFO, a device or an open descriptor: staged privately, then written into it
    };

    /// Says why a file must not be written (it is being read, say); empty when it may be.
    using Guard = std::function<std::string(const FileIdentity&)>;

    /// The destination named by `path`; a symbolic link leads to the file it names, and a name of
    /// one of the caller's descriptors (/dev/stdout, /dev/fd/N) to that descriptor.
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
    /// a folder is missing or not writable, the destination is a folder or a socket, the guard or
    /// the rules for shared folders refuse it, or the caller may not write or replace it.
    bool prepare(Guard guard);
    /// Appends bytes to the staging; false, with the reason kept until the next restart(), on a
    /// write error (a full disk, a file size limit). After a failure it takes nothing more.
    bool write(const unsigned char* data, std::size_t count);
    /// Discards the bytes staged so far, and an earlier write error, and starts again from nothing;
    /// never a system call. False when preparing the staging failed.
    bool restart();
    /// Writes out what is buffered and brings a staging file that will be renamed to stable
    /// storage; false, with the reason kept, on failure.
    bool sync();
    /// Makes the staged bytes the destination's content: a rename over it and a sync of its folder,
    /// or a copy into the stream (checked again to be the object prepared, and synced). False, with
    /// the reason kept, on any failure.
    bool commit();
    /// Gives up what is staged: no staging file stays behind, by name or on the disk.
    void discard();

    Commit commitKind() const { return kind; }
    /// Keeps `reason` as the cause of failure, unless one is kept already.
    void fail(std::string reason);
    bool failed() const { return !why.empty() || !writeFailure.empty(); }
    /// Why a step failed; empty while none did.
    const std::string& reason() const { return why.empty() ? writeFailure : why; }
    /// Whether the failure is the guard's refusal (reason() is then the guard's text).
    bool guarded() const { return refusedByGuard; }

private:
    /// Resolves the path one component at a time, judging every folder on the way, to the folder
    /// of the object to write and its name, or to an open descriptor.
    bool resolve();
    /// Takes the open descriptor `descriptor` as the destination; false when the caller did not
    /// hand it over, or it is closed, read only, a folder, or refused by the guard.
    bool takeDescriptor(int descriptor);
    /// Decides how to commit from what the destination is now; false when it is refused.
    bool classify();
    /// Learns the permission bits and access ACL a shell redirect would give a new file in the
    /// folder, from an empty file made as it would; false, with the reason kept, when none can be made.
    bool learnNewFileAttributes();
    /// Reads the access ACL of the file about to be replaced, to give it to the staging file.
    bool readReplacedAcl();
    /// Copies the staging file into the regular file open as `out` (of `status`) at its offset,
    /// reserving the room first and keeping aside what it overwrites; on failure the file is put
    /// back to what it held, byte for byte.
    bool commitIntoFile(int out, const struct stat& status);
    /// Copies the `covered` bytes at `start` of the file open as `out` into a private nameless file,
    /// `kept`; false, with the reason kept, when they cannot be read or kept.
    bool keepCovered(int out, off_t start, off_t covered, FileDescriptor& kept);
    /// Refuses, as EPERM, a file the caller could not rename over: a sticky folder's file owned by
    /// neither, an immutable or append-only file or folder.
    bool refusedAsUnreplaceable();
    /// Creates the staging file for a rename in the destination's folder, private until commit.
    bool stageBeside();
    /// Creates a private, nameless staging file in TMPDIR (default /tmp).
    bool stagePrivately();
    /// Writes the buffer out to the staging file; false, with the reason kept, on a write error.
    bool flush();
    /// Writes out what is buffered and cuts the staging file to the bytes that count.
    bool finishStaging();
    bool commitRename();
    bool commitStream();
    /// Opens the FIFO or device prepared, refusing anything else found under its name now.
    FileDescriptor openStream();
    /// Copies the staging file into `out` at its offset, adding to `taken` the bytes it took; false,
    /// with errno set, on a read or write error.
    bool copyStagedTo(int out, std::uint64_t& taken);
    /// Fails with the guard's reason when it refuses the file of `status`.
    bool refusedByTheGuard(const struct stat& status);
    /// Fails, saying so, when `status`, found in `folder`, is an object another user planted there.
    bool refusedAsPlanted(const struct stat& folder, const struct stat& status);
    /// Fails with the text of the current errno; `context`, when given, goes before it.
    bool failWithErrno(const std::string& context = {});
    /// Keeps the text of the current errno as the write failure.
    bool failToWrite();

    std::string path;
    int givenDescriptor = -1;
    Guard guard;
    Commit kind = Commit::Rename;
    FileDescriptor folder;         ///< the folder of the object to write, only searched (O_PATH)
    FileDescriptor readableFolder; ///< that folder open for reading, where the caller may read it
    struct stat folderStatus {};   ///< that folder, as prepared
    std::string fileName;          ///< the object's name in that folder
    bool exists = false;           ///< whether the name was taken when prepared
    struct stat found {};          ///< what the name held then
    mode_t committedMode = 0;      ///< the permission bits the file gets at commit
    std::string committedAcl;      ///< the access ACL it gets then (an extended attribute); empty: none
    FileDescriptor stream;         ///< an open descriptor to write through
    FileDescriptor staging;        ///< the staging file, readable and writable
    std::unique_ptr<unsigned char[]> buffer;
    std::size_t buffered = 0;     ///< bytes in the buffer, after those written out
    std::uint64_t writtenOut = 0; ///< bytes that count written to the staging file
    std::uint64_t fileLength = 0; ///< the staging file's length, which may hold bytes discarded
    StagingName stagingName;      ///< its hidden name in the folder, while it has one
    std::string why;
    std::string writeFailure; ///< a write error, which a restart clears
    bool refusedByGuard = false;
};

} // namespace Korvane::Tavrosk
