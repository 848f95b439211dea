// SPDX-License-Identifier: Apache-2.0
#include "io/StagedFile.h"

#include "io/DestinationPath.h"
#include "text/TerminalText.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace Korvane::Tavrosk {
namespace {

constexpr std::size_t copyPieceBytes = 64 * 1024;
/// Staged bytes are held back until this many are gathered: a forged package of millions of tiny
/// records, each superseding the one before, costs no system call per record.
constexpr std::size_t bufferBytes = 64 * 1024;
constexpr mode_t newFileMode = 0666; // the folder's default ACL applies, or else the umask
constexpr mode_t privateFileMode = 0600;
/// The extended attribute that holds a file's access ACL.
constexpr const char* accessAclName = "system.posix_acl_access";

/// The access ACL of the file open as `file` (which may be open with O_PATH), as its extended
/// attribute holds it: empty when it has none or the file system keeps none. False, with errno set,
/// when it cannot be read.
bool readAccessAcl(int file, std::string& acl) {
    acl.clear();
    const std::string viaProc = "/proc/self/fd/" + std::to_string(file);
    for (int attempt = 0; attempt < 4; ++attempt) {
        ssize_t size = ::fgetxattr(file, accessAclName, nullptr, 0);
        const bool byName = size < 0 && errno == EBADF; // an O_PATH descriptor, on an older kernel
        if (byName) {
            size = ::getxattr(viaProc.c_str(), accessAclName, nullptr, 0);
        }
        if (size < 0) {
            return errno == ENODATA || errno == EOPNOTSUPP;
        }
        acl.resize(static_cast<std::size_t>(size));
        const ssize_t read = byName ? ::getxattr(viaProc.c_str(), accessAclName, acl.data(), acl.size())
                                    : ::fgetxattr(file, accessAclName, acl.data(), acl.size());
        if (read >= 0) {
            acl.resize(static_cast<std::size_t>(read));
            return true;
        }
        if (errno != ERANGE) { // ERANGE: it grew meanwhile
            acl.clear();       // ENODATA: it was removed meanwhile
            return errno == ENODATA || errno == EOPNOTSUPP;
        }
    }
    errno = ERANGE;
    return false;
}

/// What statx tells of the object `name` in `folder` (the folder itself for an empty name), never
/// following a link; false when it cannot be told. The system call itself, not the C library's
/// wrapper: on a kernel without statx the wrapper falls back to a stat of 32-bit time on 32-bit ARM,
/// where the callers' own fallbacks are the right answer.
bool attributesOf(int folder, const char* name, struct statx& status) {
    const int how = AT_SYMLINK_NOFOLLOW | (name[0] == '\0' ? AT_EMPTY_PATH : 0);
    return folder >= 0 && ::syscall(SYS_statx, folder, name, how, STATX_TYPE, &status) == 0;
}

/// Whether the object `name` in `folder` (the folder itself for an empty name) is immutable or
/// append-only, so that nothing can be renamed over it (or, for a folder, within it or out of it).
/// Its attributes as statx reports them, which needs no permission to read it; where the file
/// system reports none, its flags through `readable` (open for reading; -1 when it cannot be).
/// False when it cannot be told.
bool unchangeable(int folder, const char* name, int readable) {
    constexpr std::uint64_t both = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
    struct statx status {};
    if (attributesOf(folder, name, status) && (status.stx_attributes_mask & both) == both) {
        return (status.stx_attributes & both) != 0;
    }
    int flags = 0;
    return readable >= 0 && ::ioctl(readable, FS_IOC_GETFLAGS, &flags) == 0 &&
           (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
}

/// Whether the object `name` in `folder` is a mount point (a file mounted over another), as statx
/// reports it (Linux 5.8 and later); false where it cannot be told, and the rename finds it. A
/// device number that differs from the folder's tells nothing: an overlay gives its files those of
/// the layers below.
bool mountPoint(int folder, const char* name) {
    struct statx status {};
    return attributesOf(folder, name, status) && (status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
           (status.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

/// Whether two statuses describe the same object, of the same kind.
bool sameObject(const struct stat& first, const struct stat& second) {
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino &&
           first.st_rdev == second.st_rdev && (first.st_mode & S_IFMT) == (second.st_mode & S_IFMT);
}

/// fsync(2), where the file can be synced: EINVAL (a pipe, a device or a file system that cannot
/// sync) means there is nothing more to give.
bool syncToStorage(int descriptor) {
    return ::fsync(descriptor) == 0 || errno == EINVAL;
}

/// pwrite(2) of all `count` bytes at `offset`; false, with errno set, on a write error.
bool writeAllAt(int descriptor, const unsigned char* data, std::size_t count, std::uint64_t offset) {
    while (count > 0) {
        const ssize_t written = ::pwrite(descriptor, data, count, static_cast<off_t>(offset));
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (written == 0) { // a driver that takes nothing would be asked for ever
            errno = EIO;
            return false;
        }
        data += written;
        offset += static_cast<std::uint64_t>(written);
        count -= static_cast<std::size_t>(written);
    }
    return true;
}

/// write(2) of all `count` bytes, adding to `taken` what went out; false, with errno set, on a
/// write error.
bool writeAll(int descriptor, const unsigned char* data, std::size_t count, std::uint64_t& taken) {
    while (count > 0) {
        const ssize_t written = ::write(descriptor, data, count);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (written == 0) { // a driver that takes nothing would be asked for ever
            errno = EIO;
            return false;
        }
        data += written;
        taken += static_cast<std::uint64_t>(written);
        count -= static_cast<std::size_t>(written);
    }
    return true;
}

/// Copies `count` bytes at `from` of `source` to `to` of `target`, in pieces, by pread and pwrite;
/// false, with errno set, on a read or write error (EIO for a file that ends early).
bool copyRange(int source, std::uint64_t from, int target, std::uint64_t to, std::uint64_t count) {
    std::vector<unsigned char> piece(
        static_cast<std::size_t>(std::min<std::uint64_t>(count, copyPieceBytes)));
    while (count > 0) {
        const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(count, piece.size()));
        const ssize_t read = ::pread(source, piece.data(), wanted, static_cast<off_t>(from));
        if (read < 0 && errno == EINTR) {
            continue;
        }
        if (read <= 0) {
            errno = read == 0 ? EIO : errno;
            return false;
        }
        const auto length = static_cast<std::size_t>(read);
        if (!writeAllAt(target, piece.data(), length, to)) {
            return false;
        }
        from += length;
        to += length;
        count -= length;
    }
    return true;
}

/// Makes a private, nameless file in TMPDIR (default /tmp), readable and writable, into `file`;
/// false, with errno set and `folder` naming that folder (and what is left in it), when none can be
/// made.
bool makePrivateFile(FileDescriptor& file, std::string& folder) {
    const char* configured = std::getenv("TMPDIR");
    folder = configured != nullptr && configured[0] != '\0' ? configured : "/tmp";
    file = FileDescriptor(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, privateFileMode));
    if (file.valid()) {
        return true;
    }
    const FileDescriptor temporaryFolder(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    StagingName privateName;
    if (temporaryFolder.valid()) {
        privateName = StagingName::create(temporaryFolder.get(), file, privateFileMode);
    }
    if (!privateName.held()) {
        return false;
    }
    // Nameless from the start: nothing is left behind whatever ends the run.
    if (!privateName.remove()) {
        folder += ": an empty file made there could not be removed";
        return false;
    }
    return true;
}

/// Whether the file behind `descriptor` (of `status`) is one a write through it would overwrite:
/// a regular file positioned before its end, not open for appending. Its offset goes to `offset`.
bool positionedInside(int descriptor, const struct stat& status, off_t& offset) {
    const int flags = ::fcntl(descriptor, F_GETFL);
    offset = ::lseek(descriptor, 0, SEEK_CUR);
    return S_ISREG(status.st_mode) && flags >= 0 && (flags & O_APPEND) == 0 && offset >= 0 &&
           offset < status.st_size;
}

/// The file behind `descriptor` open for reading: `descriptor` itself when it may be read, else
/// opened anew through /proc (which needs the permission to read it); -1, with errno set, when it
/// cannot be.
int readableView(int descriptor, FileDescriptor& opened) {
    const int flags = ::fcntl(descriptor, F_GETFL);
    if (flags >= 0 && (flags & O_ACCMODE) == O_RDWR) {
        return descriptor;
    }
    const std::string viaProc = "/proc/self/fd/" + std::to_string(descriptor);
    opened = FileDescriptor(::open(viaProc.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    return opened.get();
}

/// Whether what goes into a file of this kind cannot be taken back: a pipe, a socket, a terminal or
/// another character device.
bool takenForGood(mode_t mode) {
    return S_ISFIFO(mode) || S_ISSOCK(mode) || S_ISCHR(mode);
}

/// Whether a nameless file can be given a name later: through /proc, or with the capability that
/// AT_EMPTY_PATH needs (which root has).
bool namelessFilesCanBeLinked() {
    return ::geteuid() == 0 || ::access("/proc/self/fd", X_OK) == 0;
}

} // namespace

StagedFile::StagedFile(std::string path) : path(std::move(path)) {}

StagedFile StagedFile::openDescriptor(int descriptor) {
    StagedFile file("");
    file.givenDescriptor = descriptor;
    return file;
}

StagedFile::~StagedFile() {
    discard();
}

bool StagedFile::prepare(Guard given) {
    guard = std::move(given);
    if (givenDescriptor >= 0) {
        return takeDescriptor(givenDescriptor) && stagePrivately();
    }
    if (!resolve()) {
        return false;
    }
    if (stream.valid()) {
        return stagePrivately();
    }
    if (!classify()) {
        return false;
    }
    return kind == Commit::Rename ? stageBeside() : stagePrivately();
}

bool StagedFile::resolve() {
    DestinationPath walked;
    if (!walked.walk(path)) {
        fail(walked.refusal);
        return false;
    }
    if (walked.descriptor >= 0) {
        return takeDescriptor(walked.descriptor);
    }
    exists = walked.exists;
    found = walked.found;
    fileName = std::move(walked.name);
    // Only searched, never read: a drop folder (write and search, no read) is written into as a shell
    // redirect would; it is opened for reading where it may be, to sync it and ask its attributes.
    folder = std::move(walked.folder);
    folderStatus = walked.folderStatus;
    readableFolder = FileDescriptor(::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return true;
}

bool StagedFile::takeDescriptor(int descriptor) {
    if (const int refused = DestinationPath::callersDescriptor(descriptor); refused != 0) {
        errno = refused;
        return failWithErrno();
    }
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) {
        errno = errno == EBADF ? ENOENT : errno; // as opening a closed /dev/fd/N says
        return failWithErrno();
    }
    if (refusedByTheGuard(status)) {
        return false;
    }
    const int flags = ::fcntl(descriptor, F_GETFL);
    if (flags < 0) {
        return failWithErrno();
    }
    if (S_ISDIR(status.st_mode)) {
        errno = EISDIR;
        return failWithErrno();
    }
    if ((flags & O_PATH) != 0 || (flags & O_ACCMODE) == O_RDONLY) {
        errno = EBADF; // open for reading only
        return failWithErrno();
    }
    // What a failed write would overwrite is kept by reading it first: a file open for writing only
    // must let itself be read, or it is refused now, before anything is read.
    off_t offset = 0;
    FileDescriptor opened;
    if (positionedInside(descriptor, status, offset) && readableView(descriptor, opened) < 0) {
        return failWithErrno(
            "it is positioned before its end, and what the write would overwrite cannot be read");
    }
    stream = FileDescriptor(::fcntl(descriptor, F_DUPFD_CLOEXEC, 3));
    if (!stream.valid()) {
        return failWithErrno();
    }
    kind = Commit::Stream;
    return true;
}

bool StagedFile::classify() {
    if (!exists) {
        kind = Commit::Rename; // a new file
        return !refusedAsUnreplaceable() && learnNewFileAttributes();
    }
    if (refusedByTheGuard(found) || refusedAsPlanted(folderStatus, found)) {
        return false;
    }
    if (S_ISDIR(found.st_mode) || S_ISSOCK(found.st_mode)) {
        errno = S_ISDIR(found.st_mode) ? EISDIR : ENXIO;
        return failWithErrno();
    }
    if (S_ISREG(found.st_mode) && mountPoint(folder.get(), fileName.c_str())) {
        fail("it is a mount point, which cannot be replaced");
        return false;
    }
    // As opening it for writing would: root may, others need the permission.
    if (::faccessat(folder.get(), fileName.c_str(), W_OK, AT_EACCESS) != 0) {
        return failWithErrno();
    }
    // A FIFO or a device cannot be renamed over: it is written into.
    kind = S_ISREG(found.st_mode) ? Commit::Rename : Commit::Stream;
    committedMode = found.st_mode & 0777;
    return kind == Commit::Stream || !refusedAsUnreplaceable();
}

bool StagedFile::refusedAsUnreplaceable() {
    // In a sticky folder only the file's owner, the folder's owner (or root) may replace a file.
    const uid_t caller = ::geteuid();
    bool refused = exists && caller != 0 && (folderStatus.st_mode & S_ISVTX) != 0 && found.st_uid != caller &&
                   folderStatus.st_uid != caller;
    refused = refused || unchangeable(folder.get(), "", readableFolder.get());
    if (!refused && exists) {
        const FileDescriptor file(::openat(folder.get(), fileName.c_str(),
                                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        refused = unchangeable(folder.get(), fileName.c_str(), file.get());
    }
    if (!refused) {
        return false;
    }
    errno = EPERM; // what the rename would meet at commit
    failWithErrno();
    return true;
}

bool StagedFile::learnNewFileAttributes() {
    // An empty nameless file made as a shell redirect makes one (mode 0666): its permission bits and
    // access ACL are what the folder's default ACL, or else the umask, gives a new file.
    FileDescriptor probe(::openat(folder.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, newFileMode));
    StagingName probeName;
    if (!probe.valid()) {
        // Named, it holds nothing, and goes at once.
        probeName = StagingName::create(folder.get(), probe, newFileMode);
        if (!probeName.held()) {
            return failWithErrno();
        }
    }
    struct stat status {};
    if (::fstat(probe.get(), &status) != 0 || !readAccessAcl(probe.get(), committedAcl)) {
        return failWithErrno();
    }
    committedMode = status.st_mode & 0777;
    // The named probe must not outlive the run unsaid.
    return probeName.remove() || failWithErrno("an empty file made beside it could not be removed");
}

bool StagedFile::stageBeside() {
    // Private until the commit gives it the destination's permission bits.
    if (namelessFilesCanBeLinked()) {
        staging =
            FileDescriptor(::openat(folder.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, privateFileMode));
    }
    if (!staging.valid()) {
        // Not every file system has nameless files: a hidden name it is, removed on failure.
        stagingName = StagingName::create(folder.get(), staging, privateFileMode);
        if (!stagingName.held()) {
            return failWithErrno();
        }
    }
    return true;
}

bool StagedFile::stagePrivately() {
    std::string temporary;
    return makePrivateFile(staging, temporary) || failWithErrno(temporary);
}

bool StagedFile::write(const unsigned char* data, std::size_t count) {
    if (failed()) {
        return false;
    }
    if (!staging.valid()) {
        fail("nothing is staged");
        return false;
    }
    if (count == 0) {
        return true;
    }
    if (buffered + count > bufferBytes && !flush()) {
        return false;
    }
    if (count >= bufferBytes) {
        // A large piece goes straight out: copying it would cost more than it saves.
        fileLength = std::max(fileLength, writtenOut + count);
        if (!writeAllAt(staging.get(), data, count, writtenOut)) {
            return failToWrite();
        }
        writtenOut += count;
        return true;
    }
    if (!buffer) {
        buffer = std::make_unique_for_overwrite<unsigned char[]>(bufferBytes);
    }
    std::memcpy(buffer.get() + buffered, data, count);
    buffered += count;
    return true;
}

bool StagedFile::flush() {
    if (buffered == 0) {
        return true;
    }
    fileLength = std::max(fileLength, writtenOut + buffered);
    if (!writeAllAt(staging.get(), buffer.get(), buffered, writtenOut)) {
        return failToWrite();
    }
    writtenOut += std::exchange(buffered, 0);
    return true;
}

bool StagedFile::restart() {
    // The bytes written out before stay in the file until finishStaging() cuts them off.
    writtenOut = 0;
    buffered = 0;
    writeFailure.clear();
    return why.empty();
}

bool StagedFile::finishStaging() {
    if (failed()) {
        return false;
    }
    if (!staging.valid()) {
        fail("nothing is staged");
        return false;
    }
    if (!flush()) {
        return false;
    }
    if (fileLength > writtenOut) {
        if (::ftruncate(staging.get(), static_cast<off_t>(writtenOut)) != 0) {
            return failWithErrno();
        }
        fileLength = writtenOut;
    }
    return true;
}

bool StagedFile::sync() {
    if (!finishStaging()) {
        return false;
    }
    return kind != Commit::Rename || syncToStorage(staging.get()) || failWithErrno();
}

bool StagedFile::commit() {
    if (!finishStaging()) {
        return false;
    }
    return kind == Commit::Rename ? commitRename() : commitStream();
}

bool StagedFile::commitRename() {
    // At the last moment: what the rename replaces must not be a file the guard protects.
    struct stat current {};
    // And it must not be what another user put under the name meanwhile, in a shared folder.
    const bool taken = ::fstatat(folder.get(), fileName.c_str(), &current, AT_SYMLINK_NOFOLLOW) == 0;
    if (taken && (refusedByTheGuard(current) || refusedAsPlanted(folderStatus, current))) {
        return false;
    }
    if (exists && ::geteuid() == 0 && (found.st_uid != ::geteuid() || found.st_gid != ::getegid())) {
        // Best effort: the file keeps its owner where the system allows it.
        [[maybe_unused]] const int ignored = ::fchown(staging.get(), found.st_uid, found.st_gid);
    }
    if (exists && !readReplacedAcl()) {
        return false;
    }
    // Only now, with the verified bytes in it, may the file be more than private: the ACL first
    // (its mask still closed by the private bits), then the permission bits that agree with it.
    if (!committedAcl.empty()
            ? ::fsetxattr(staging.get(), accessAclName, committedAcl.data(), committedAcl.size(), 0) != 0
            : ::fremovexattr(staging.get(), accessAclName) != 0 && errno != ENODATA && errno != EOPNOTSUPP) {
        return failWithErrno();
    }
    if (::fchmod(staging.get(), committedMode) != 0) {
        return failWithErrno();
    }
    // A new file takes its name straight from the nameless staging file: a commit that fails leaves
    // no staging name behind, also in a folder that lets nothing be removed (append-only).
    bool placed = false;
    if (!stagingName.held() && !taken) {
        placed = StagingName::linkAs(staging.get(), folder.get(), fileName.c_str());
        if (!placed && errno != EEXIST) {
            return failWithErrno();
        }
    }
    if (!placed && !stagingName.held() &&
        !(stagingName = StagingName::link(staging.get(), folder.get())).held()) {
        return failWithErrno();
    }
    if (!placed && !stagingName.renameOver(fileName.c_str())) {
        return failWithErrno(); // discard() removes the staging name
    }
    // The rename itself must survive a power cut, not only the file's bytes. A folder that cannot
    // be read cannot be opened to sync it: its whole file system is synced instead.
    const bool synced = readableFolder.valid() ? syncToStorage(readableFolder.get())
                                               : ::syncfs(staging.get()) == 0 || errno == EINVAL;
    return synced || failWithErrno(exists ? "it was replaced, but its folder could not be synced"
                                          : "it was written, but its folder could not be synced");
}

bool StagedFile::readReplacedAcl() {
    const FileDescriptor replaced(::openat(folder.get(), fileName.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (!replaced.valid()) {
        // Gone meanwhile: the file takes the place of nothing, and keeps what it was to get.
        return errno == ENOENT || failWithErrno();
    }
    if (::fstat(replaced.get(), &status) != 0 || !readAccessAcl(replaced.get(), committedAcl)) {
        return failWithErrno();
    }
    return true;
}

bool StagedFile::commitStream() {
    FileDescriptor opened;
    if (!stream.valid()) {
        opened = openStream();
        if (!opened.valid()) {
            return false;
        }
    }
    const int out = stream.valid() ? stream.get() : opened.get();
    struct stat status {};
    if (::fstat(out, &status) != 0) {
        return failWithErrno();
    }
    if (refusedByTheGuard(status)) {
        return false;
    }
    if (opened.valid() && !sameObject(status, found)) {
        fail("it was replaced by another file before it was written");
        return false;
    }
    if (S_ISREG(status.st_mode)) {
        return commitIntoFile(out, status);
    }
    std::uint64_t taken = 0;
    if (!copyStagedTo(out, taken)) {
        if (taken > 0 && takenForGood(status.st_mode)) {
            const int cause = errno != 0 ? errno : EIO;
            fail(std::string(std::strerror(cause)) + ", after it took " + std::to_string(taken) + " of the " +
                 std::to_string(writtenOut) + " bytes");
            return false;
        }
        return failWithErrno();
    }
    return (syncToStorage(out) && opened.close()) || failWithErrno();
}

bool StagedFile::commitIntoFile(int out, const struct stat& status) {
    // A regular file behind a descriptor holds exactly what it held unless every byte went in: the
    // room is reserved before the first byte, the bytes the write will overwrite (from an offset
    // before the end) are kept aside first and put back, and what a failed write added is cut off.
    const int flags = ::fcntl(out, F_GETFL);
    const off_t start = flags < 0 ? -1 : (flags & O_APPEND) != 0 ? status.st_size : ::lseek(out, 0, SEEK_CUR);
    if (start < 0) {
        return failWithErrno();
    }
    const off_t end = start + static_cast<off_t>(writtenOut);
    const off_t covered = std::max<off_t>(0, std::min(end, status.st_size) - start);
    FileDescriptor kept;
    if (covered > 0 && !keepCovered(out, start, covered, kept)) {
        return false;
    }
    if (end > status.st_size &&
        ::fallocate(out, FALLOC_FL_KEEP_SIZE, status.st_size, end - status.st_size) != 0 &&
        errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL && errno != ENODEV) {
        const int cause = errno;
        [[maybe_unused]] const int released = ::ftruncate(out, status.st_size);
        errno = cause;
        return failWithErrno();
    }
    std::uint64_t taken = 0;
    if (copyStagedTo(out, taken) && syncToStorage(out)) {
        return true;
    }
    const int cause = errno;
    const bool putBack = covered == 0 || copyRange(kept.get(), 0, out, static_cast<std::uint64_t>(start),
                                                   static_cast<std::uint64_t>(covered));
    if (!putBack || ::ftruncate(out, status.st_size) != 0 ||
        ((flags & O_APPEND) == 0 && ::lseek(out, start, SEEK_SET) < 0) || !syncToStorage(out)) {
        return failWithErrno("some of it stays written, as what it held could not be put back");
    }
    errno = cause;
    return failWithErrno();
}

bool StagedFile::keepCovered(int out, off_t start, off_t covered, FileDescriptor& kept) {
    FileDescriptor opened;
    const int readable = readableView(out, opened);
    if (readable < 0) {
        return failWithErrno(
            "it is positioned before its end, and what the write would overwrite cannot be read");
    }
    std::string temporary;
    if (!makePrivateFile(kept, temporary)) {
        return failWithErrno(temporary);
    }
    return copyRange(readable, static_cast<std::uint64_t>(start), kept.get(), 0,
                     static_cast<std::uint64_t>(covered)) ||
           failWithErrno("what the write would overwrite could not be kept");
}

FileDescriptor StagedFile::openStream() {
    // Taken as a path first, which never waits: a FIFO swapped in for the one judged is refused
    // before the tool would wait for a reader of it.
    const FileDescriptor judged(::openat(folder.get(), fileName.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat now {};
    if (!judged.valid() || ::fstat(judged.get(), &now) != 0) {
        failWithErrno();
        return {};
    }
    if (!sameObject(now, found)) {
        fail("it was replaced by another file before it was written");
        return {};
    }
    // Written into, never truncated: a FIFO or a device has no old contents to lose. Opened as the
    // object judged, through its descriptor; by name where /proc is missing (commitStream() then
    // compares what was opened).
    const std::string viaProc = "/proc/self/fd/" + std::to_string(judged.get());
    FileDescriptor opened(::open(viaProc.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
    if (!opened.valid() && errno == ENOENT) {
        opened = FileDescriptor(
            ::openat(folder.get(), fileName.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW));
    }
    if (!opened.valid()) {
        failWithErrno();
    }
    return opened;
}

bool StagedFile::copyStagedTo(int out, std::uint64_t& taken) {
    std::vector<unsigned char> piece(copyPieceBytes);
    for (off_t offset = 0;;) {
        const ssize_t count = ::pread(staging.get(), piece.data(), piece.size(), offset);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return count == 0;
        }
        if (!writeAll(out, piece.data(), static_cast<std::size_t>(count), taken)) {
            return false;
        }
        offset += count;
    }
}

void StagedFile::discard() {
    stagingName.remove();
    staging.close();
    stream.close();
    buffered = 0;
}

bool StagedFile::refusedByTheGuard(const struct stat& status) {
    if (!guard) {
        return false;
    }
    std::string refusal = guard(FileIdentity::of(status));
    if (refusal.empty()) {
        return false;
    }
    refusedByGuard = why.empty();
    fail(std::move(refusal));
    return true;
}

bool StagedFile::refusedAsPlanted(const struct stat& inFolder, const struct stat& status) {
    std::string refusal = DestinationPath::planted(inFolder, status);
    if (refusal.empty()) {
        return false;
    }
    fail(std::move(refusal));
    return true;
}

void StagedFile::fail(std::string reason) {
    if (why.empty()) {
        why = std::move(reason);
    }
}

bool StagedFile::failWithErrno(const std::string& context) {
    const int cause = errno != 0 ? errno : EIO;
    // The context may be a name from outside (TMPDIR): it is shown escaped.
    fail(context.empty() ? std::string(std::strerror(cause))
                         : TerminalText::escape(context) + ": " + std::strerror(cause));
    return false;
}

bool StagedFile::failToWrite() {
    const int cause = errno != 0 ? errno : EIO;
    if (writeFailure.empty()) {
        writeFailure = std::strerror(cause);
    }
    return false;
}

} // namespace Korvane::Tavrosk
