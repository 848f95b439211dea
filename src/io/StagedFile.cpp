#include "io/StagedFile.h"

#include "text/TerminalText.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace Korvane::Tavrosk {
namespace {

/// A chain of symbolic links longer than this is a loop.
constexpr int mostLinksFollowed = 40;
constexpr std::size_t copyPieceBytes = 64 * 1024;
constexpr mode_t newFileMode = 0666; // the umask applies
constexpr mode_t privateFileMode = 0600;

/// The folder part of `path` ("." when it has none) and its last component.
std::pair<std::string, std::string> splitPath(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return {".", path};
    }
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

/// The target of the symbolic link `name` in `folder`, of `size` bytes as lstat said; empty, with
/// errno set, when it cannot be read.
std::string readLink(int folder, const std::string& name, off_t size) {
    std::vector<char> target(static_cast<std::size_t>(size > 0 ? size : 255) + 1);
    const ssize_t length = ::readlinkat(folder, name.c_str(), target.data(), target.size());
    if (length < 0) {
        return {};
    }
    if (length == 0 || static_cast<std::size_t>(length) >= target.size()) {
        errno = ENAMETOOLONG; // the link changed while it was read
        return {};
    }
    return {target.data(), static_cast<std::size_t>(length)};
}

/// Whether `folder` is this process's folder of open descriptors (/proc/self/fd, /dev/fd).
bool isOwnDescriptorFolder(const struct stat& folder) {
    struct stat own {};
    return ::stat("/proc/self/fd", &own) == 0 && own.st_dev == folder.st_dev && own.st_ino == folder.st_ino;
}

/// The descriptor number `name` spells; -1 when it is not one.
int descriptorNumber(const std::string& name) {
    if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos) {
        return -1;
    }
    return std::atoi(name.c_str());
}

/// Whether `object`, found in `folder`, is a symbolic link, FIFO or regular file that another user
/// planted: in a sticky folder that everyone can write, owned by neither the caller nor the
/// folder's owner (the kernel's protected_symlinks, protected_fifos and protected_regular).
bool plantedByAnother(const struct stat& folder, const struct stat& object) {
    const bool shared = (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
    const bool guardedKind = S_ISLNK(object.st_mode) || S_ISFIFO(object.st_mode) || S_ISREG(object.st_mode);
    return shared && guardedKind && object.st_uid != ::geteuid() && object.st_uid != folder.st_uid;
}

/// How a message names the kind of a planted object.
const char* plantedKind(mode_t mode) {
    return S_ISLNK(mode) ? "a symbolic link" : S_ISFIFO(mode) ? "a FIFO" : "a file";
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
        return takeDescriptor(stream.get()) && stagePrivately();
    }
    if (!classify()) {
        return false;
    }
    return kind == Commit::Rename ? stageBeside() : stagePrivately();
}

bool StagedFile::resolve() {
    std::string current = path;
    for (int followed = 0; followed <= mostLinksFollowed; ++followed) {
        auto [folderPath, last] = splitPath(current);
        if (last.empty() || last == "." || last == "..") {
            errno = EISDIR;
            return failWithErrno();
        }
        folder = FileDescriptor(::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!folder.valid() || ::fstat(folder.get(), &folderStatus) != 0) {
            return failWithErrno();
        }
        fileName = std::move(last);
        exists = ::fstatat(folder.get(), fileName.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0;
        if (!exists) {
            return errno == ENOENT || failWithErrno();
        }
        if (!S_ISLNK(found.st_mode)) {
            return true;
        }
        if (refusedAsPlanted(found)) {
            return false;
        }
        if (isOwnDescriptorFolder(folderStatus) && takeLinkedDescriptor(fileName)) {
            return true;
        }
        const std::string target = readLink(folder.get(), fileName, found.st_size);
        if (target.empty()) {
            return failWithErrno();
        }
        current = target.front() == '/' ? target : folderPath + "/" + target;
    }
    errno = ELOOP;
    return failWithErrno();
}

bool StagedFile::takeLinkedDescriptor(const std::string& name) {
    const int descriptor = descriptorNumber(name);
    struct stat status {};
    if (descriptor < 0 || ::fstat(descriptor, &status) != 0 ||
        !(S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode))) {
        return false;
    }
    stream = FileDescriptor(::fcntl(descriptor, F_DUPFD_CLOEXEC, 3));
    return stream.valid() || failWithErrno();
}

bool StagedFile::takeDescriptor(int descriptor) {
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) {
        return failWithErrno();
    }
    if (refusedByTheGuard(status)) {
        return false;
    }
    if (!stream.valid()) {
        stream = FileDescriptor(::fcntl(descriptor, F_DUPFD_CLOEXEC, 3));
        if (!stream.valid()) {
            return failWithErrno();
        }
    }
    kind = Commit::Stream;
    return true;
}

bool StagedFile::classify() {
    if (!exists) {
        kind = Commit::Rename; // a new file
        return true;
    }
    if (refusedByTheGuard(found)) {
        return false;
    }
    if (S_ISDIR(found.st_mode) || S_ISSOCK(found.st_mode)) {
        errno = S_ISDIR(found.st_mode) ? EISDIR : ENXIO;
        return failWithErrno();
    }
    if (refusedAsPlanted(found)) {
        return false;
    }
    // As opening it for writing would: root may, others need the permission.
    if (::faccessat(folder.get(), fileName.c_str(), W_OK, AT_EACCESS) != 0) {
        return failWithErrno();
    }
    // A FIFO or a device cannot be renamed over: it is written into.
    kind = S_ISREG(found.st_mode) ? Commit::Rename : Commit::Stream;
    return true;
}

bool StagedFile::stageBeside() {
    if (namelessFilesCanBeLinked()) {
        staging = FileDescriptor(::openat(folder.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, newFileMode));
    }
    if (!staging.valid()) {
        // Not every file system has nameless files: a hidden name it is, removed on failure.
        stagingName = StagingName::create(folder.get(), staging, newFileMode);
        if (!stagingName.held()) {
            return failWithErrno();
        }
    }
    if (!exists) {
        return true;
    }
    if (::geteuid() == 0 && (found.st_uid != ::geteuid() || found.st_gid != ::getegid())) {
        // Best effort: the file keeps its owner where the system allows it.
        [[maybe_unused]] const int ignored = ::fchown(staging.get(), found.st_uid, found.st_gid);
    }
    return ::fchmod(staging.get(), found.st_mode & 0777) == 0 || failWithErrno();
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
    if (!writeAll(staging.get(), data, count)) {
        return failWithErrno();
    }
    stagedBytes += count;
    return true;
}

bool StagedFile::restart() {
    // Nothing to empty is the common case: a package may hold millions of empty records.
    if (stagedBytes == 0) {
        return true;
    }
    if (::ftruncate(staging.get(), 0) != 0 || ::lseek(staging.get(), 0, SEEK_SET) != 0) {
        return failWithErrno();
    }
    stagedBytes = 0;
    return true;
}

bool StagedFile::sync() {
    return kind != Commit::Rename || syncToStorage(staging.get()) || failWithErrno();
}

bool StagedFile::commit() {
    if (failed()) {
        return false;
    }
    if (!staging.valid()) {
        fail("nothing is staged");
        return false;
    }
    return kind == Commit::Rename ? commitRename() : commitStream();
}

bool StagedFile::commitRename() {
    // At the last moment: what the rename replaces must not be a file the guard protects.
    struct stat current {};
    if (::fstatat(folder.get(), fileName.c_str(), &current, AT_SYMLINK_NOFOLLOW) == 0 &&
        refusedByTheGuard(current)) {
        return false;
    }
    if (!stagingName.held() && !(stagingName = StagingName::link(staging.get(), folder.get())).held()) {
        return failWithErrno();
    }
    if (!stagingName.renameOver(fileName.c_str())) {
        return failWithErrno(); // discard() removes the staging name
    }
    done = true;
    // The rename itself must survive a power cut, not only the file's bytes.
    return syncToStorage(folder.get()) ||
           failWithErrno("it was replaced, but its folder could not be synced");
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
    if (!copyStagedTo(out)) {
        return false;
    }
    done = true;
    return (syncToStorage(out) && opened.close()) || failWithErrno();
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

bool StagedFile::refusedAsPlanted(const struct stat& status) {
    if (!plantedByAnother(folderStatus, status)) {
        return false;
    }
    fail(std::string("it is ") + plantedKind(status.st_mode) +
         " owned by another user in a folder that everyone can write");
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

} // namespace Korvane::Tavrosk
