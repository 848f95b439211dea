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
            return errno == ENODATA || errno == EOPNOTSUPP;
        }
    }
    errno = ERANGE;
    return false;
}

/// Whether the file open as `descriptor` is immutable or append-only, so that nothing can be
/// renamed over it (or, for a folder, renamed within it); false when it cannot be told.
bool unchangeable(int descriptor) {
    int flags = 0;
    return descriptor >= 0 && ::ioctl(descriptor, FS_IOC_GETFLAGS, &flags) == 0 &&
           (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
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
        data += written;
        offset += static_cast<std::uint64_t>(written);
        count -= static_cast<std::size_t>(written);
    }
    return true;
}

bool writeAll(int descriptor, const unsigned char* data, std::size_t count) {
    while (count > 0) {
        const ssize_t written = ::write(descriptor, data, count);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += written;
        count -= static_cast<std::size_t>(written);
    }
    return true;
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
    refused = refused || unchangeable(readableFolder.get());
    if (!refused && exists) {
        const FileDescriptor file(::openat(folder.get(), fileName.c_str(),
                                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        refused = unchangeable(file.get());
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
    const char* configured = std::getenv("TMPDIR");
    const std::string temporary = configured != nullptr && configured[0] != '\0' ? configured : "/tmp";
    staging = FileDescriptor(::open(temporary.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, privateFileMode));
    if (staging.valid()) {
        return true;
    }
    const FileDescriptor temporaryFolder(::open(temporary.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    StagingName privateName;
    if (temporaryFolder.valid()) {
        privateName = StagingName::create(temporaryFolder.get(), staging, privateFileMode);
    }
    if (!privateName.held()) {
        return failWithErrno(temporary);
    }
    // Nameless from the start: nothing is left behind whatever ends the run.
    if (!privateName.remove()) {
        return failWithErrno(temporary);
    }
    return true;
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
    if (::fstatat(folder.get(), fileName.c_str(), &current, AT_SYMLINK_NOFOLLOW) == 0 &&
        (refusedByTheGuard(current) || refusedAsPlanted(folderStatus, current))) {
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
    if (!stagingName.held() && !(stagingName = StagingName::link(staging.get(), folder.get())).held()) {
        return failWithErrno();
    }
    if (!stagingName.renameOver(fileName.c_str())) {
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
    if (!copyStagedTo(out)) {
        return false;
    }
    return (syncToStorage(out) && opened.close()) || failWithErrno();
}

bool StagedFile::commitIntoFile(int out, const struct stat& status) {
    // A regular file behind a descriptor holds exactly what it held unless every byte went in: the
    // room is reserved before the first byte, and what a failed write left is cut off.
    const int flags = ::fcntl(out, F_GETFL);
    const off_t start = flags < 0 ? -1 : (flags & O_APPEND) != 0 ? status.st_size : ::lseek(out, 0, SEEK_CUR);
    if (start < 0) {
        return failWithErrno();
    }
    const off_t end = start + static_cast<off_t>(writtenOut);
    if (end > status.st_size &&
        ::fallocate(out, FALLOC_FL_KEEP_SIZE, status.st_size, end - status.st_size) != 0 &&
        errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL && errno != ENODEV) {
        const int cause = errno;
        [[maybe_unused]] const int released = ::ftruncate(out, status.st_size);
        errno = cause;
        return failWithErrno();
    }
    if (copyStagedTo(out) && syncToStorage(out)) {
        return true;
    }
    const int cause = errno;
    if (::ftruncate(out, status.st_size) != 0 ||
        ((flags & O_APPEND) == 0 && ::lseek(out, start, SEEK_SET) < 0)) {
        return failWithErrno("some of it stays written, as it could not be cut off");
    }
    errno = cause;
    return failWithErrno(); // a failed sync has given no reason yet
}

FileDescriptor StagedFile::openStream() {
    struct stat now {};
    if (::fstatat(folder.get(), fileName.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
        failWithErrno();
        return {};
    }
    if (!sameObject(now, found)) {
        fail("it was replaced by another file before it was written");
        return {};
    }
    // Written into, never truncated: a FIFO or a device has no old contents to lose.
    FileDescriptor opened(
        ::openat(folder.get(), fileName.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW));
    if (!opened.valid()) {
        failWithErrno();
    }
    return opened;
}

bool StagedFile::copyStagedTo(int out) {
    std::vector<unsigned char> piece(copyPieceBytes);
    for (off_t offset = 0;;) {
        const ssize_t count = ::pread(staging.get(), piece.data(), piece.size(), offset);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return failWithErrno();
        }
        if (count == 0) {
            return true;
        }
        if (!writeAll(out, piece.data(), static_cast<std::size_t>(count))) {
            return failWithErrno();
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
