#include "Destination.h"

#include "TerminalText.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace Korvane::Tavrosk {
namespace {

/// A chain of symbolic links longer than this is a loop.
constexpr int mostLinksFollowed = 40;
constexpr std::size_t copyPieceBytes = 64 * 1024;
constexpr mode_t newFileMode = 0666; // the umask applies

/// The folder part of `path` ("." when it has none) and its last component.
std::pair<std::string, std::string> splitPath(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return {".", path};
    }
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

/// Where the chain of symbolic links that starts at `path` ends: the path of a file that is not a
/// link, or of one that does not exist yet. Empty, with errno set, on a loop or a failed lookup.
std::string followLinks(std::string path) {
    for (int followed = 0; followed <= mostLinksFollowed; ++followed) {
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0) {
            return errno == ENOENT ? path : std::string();
        }
        if (!S_ISLNK(status.st_mode)) {
            return path;
        }
        std::vector<char> target(static_cast<std::size_t>(status.st_size > 0 ? status.st_size : 255) + 1);
        const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
        if (length < 0) {
            return {};
        }
        if (static_cast<std::size_t>(length) >= target.size()) {
            errno = ENAMETOOLONG; // the link changed while it was read
            return {};
        }
        const std::string next(target.data(), static_cast<std::size_t>(length));
        path = next.front() == '/' || path.find('/') == std::string::npos
                   ? next
                   : splitPath(path).first + "/" + next;
    }
    errno = ELOOP;
    return {};
}

/// A name for a staging file that no one else is likely to use: hidden, and unique to this
/// process and moment.
std::string hiddenName(unsigned attempt) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return ".spkg-verify." + std::to_string(::getpid()) + "." + std::to_string(now.tv_nsec) + "." +
           std::to_string(attempt) + ".tmp";
}

/// Creates a new file under a hidden unique name in `folder`; returns the descriptor (or -1 with
/// errno set) and the name in `name`.
int createHidden(int folder, std::string& name) {
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        name = hiddenName(attempt);
        const int descriptor =
            ::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, newFileMode);
        if (descriptor >= 0 || errno != EEXIST) {
            return descriptor;
        }
    }
    return -1;
}

/// Whether a nameless file can be given a name later: through /proc, or with the capability that
/// AT_EMPTY_PATH needs (which root has).
bool namelessFilesCanBeLinked() {
    return ::geteuid() == 0 || ::access("/proc/self/fd", X_OK) == 0;
}

/// fsync(2), where the file system can sync: one that cannot (EINVAL) has nothing more to give.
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

} // namespace

Destination::Destination(std::string what, std::string name)
    : Destination(std::move(what), std::move(name), false) {}

Destination::Destination(std::string what, std::string name, bool toStandardOutput)
    : what(std::move(what)), name(std::move(name)),
      shownName(toStandardOutput ? "standard output" : this->name), toStandardOutput(toStandardOutput) {}

Destination Destination::standardOutput(std::string what) {
    return Destination(std::move(what), "-", true);
}

Destination::~Destination() {
    if (!stagingName.empty() && folder.valid()) {
        ::unlinkat(folder.get(), stagingName.c_str(), 0);
    }
}

bool Destination::prepare(const FileIdentity& package) {
    if (toStandardOutput) {
        kind = Commit::Stream;
        return stagePrivately();
    }
    if (!locate() || !classify(package)) {
        return false;
    }
    return kind == Commit::Rename ? stageBeside() : stagePrivately();
}

bool Destination::locate() {
    const std::string resolved = followLinks(name);
    if (resolved.empty()) {
        return failWithErrno();
    }
    auto [folderPath, last] = splitPath(resolved);
    if (last.empty() || last == "." || last == "..") {
        errno = EISDIR;
        return failWithErrno();
    }
    folder = FileDescriptor(::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) {
        return failWithErrno();
    }
    fileName = std::move(last);
    streamPath = resolved;
    return true;
}

bool Destination::classify(const FileIdentity& package) {
    struct stat status {};
    if (::fstatat(folder.get(), fileName.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) {
            return failWithErrno();
        }
        kind = Commit::Rename; // a new file
        return true;
    }
    if (FileIdentity::of(status) == package) {
        fail("it is the package being extracted");
        return false;
    }
    if (S_ISDIR(status.st_mode)) {
        errno = EISDIR;
        return failWithErrno();
    }
    if (S_ISSOCK(status.st_mode)) {
        errno = ENXIO;
        return failWithErrno();
    }
    if (S_ISREG(status.st_mode) || S_ISLNK(status.st_mode)) {
        kind = Commit::Rename;
        keepOldOwner = S_ISREG(status.st_mode);
        replaced = status;
        return true;
    }
    kind = Commit::Stream; // a FIFO or a device: it cannot be renamed over, it is written into
    return true;
}

bool Destination::stageBeside() {
    if (namelessFilesCanBeLinked()) {
        staging = FileDescriptor(::openat(folder.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, newFileMode));
    }
    if (!staging.valid()) {
        // Not every file system has nameless files: a hidden name it is, removed on failure.
        staging = FileDescriptor(createHidden(folder.get(), stagingName));
        if (!staging.valid()) {
            stagingName.clear();
            return failWithErrno();
        }
    }
    if (keepOldOwner) {
        if (::geteuid() == 0 && (replaced.st_uid != ::geteuid() || replaced.st_gid != ::getegid())) {
            // Best effort: the file keeps its owner where the system allows it.
            [[maybe_unused]] const int ignored = ::fchown(staging.get(), replaced.st_uid, replaced.st_gid);
        }
        if (::fchmod(staging.get(), replaced.st_mode & 0777) != 0) {
            return failWithErrno();
        }
    }
    return true;
}

bool Destination::stagePrivately() {
    const char* configured = std::getenv("TMPDIR");
    const std::string temporary = configured != nullptr && configured[0] != '\0' ? configured : "/tmp";
    staging = FileDescriptor(::open(temporary.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (staging.valid()) {
        return true;
    }
    FileDescriptor temporaryFolder(::open(temporary.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string privateName;
    if (!temporaryFolder.valid() ||
        !(staging = FileDescriptor(createHidden(temporaryFolder.get(), privateName))).valid()) {
        const int cause = errno;
        fail(TerminalText::escape(temporary) + ": " + std::strerror(cause));
        return false;
    }
    // Nameless from the start: nothing is left behind whatever ends the run.
    if (::unlinkat(temporaryFolder.get(), privateName.c_str(), 0) != 0) {
        return failWithErrno();
    }
    return true;
}

bool Destination::write(const unsigned char* data, std::size_t count) {
    if (!writeAll(staging.get(), data, count)) {
        return failWithErrno();
    }
    staged += static_cast<off_t>(count);
    return true;
}

bool Destination::restart() {
    // Cheap when nothing was staged: a package may hold millions of empty records.
    if (staged == 0) {
        return true;
    }
    if (::ftruncate(staging.get(), 0) != 0 || ::lseek(staging.get(), 0, SEEK_SET) != 0) {
        return failWithErrno();
    }
    staged = 0;
    return true;
}

bool Destination::sync() {
    return kind != Commit::Rename || syncToStorage(staging.get()) || failWithErrno();
}

bool Destination::commit(const FileIdentity& package) {
    return kind == Commit::Rename ? commitRename(package) : commitStream(package);
}

bool Destination::commitRename(const FileIdentity& package) {
    // At the last moment: what the rename replaces must not be the package (a name swapped since).
    struct stat current {};
    if (::fstatat(folder.get(), fileName.c_str(), &current, AT_SYMLINK_NOFOLLOW) == 0 &&
        FileIdentity::of(current) == package) {
        fail("it is the package being extracted");
        return false;
    }
    if (stagingName.empty() && !linkStaged()) {
        return false;
    }
    if (::renameat(folder.get(), stagingName.c_str(), folder.get(), fileName.c_str()) != 0) {
        return failWithErrno(); // the destructor removes the staging name
    }
    stagingName.clear();
    // The rename itself must survive a power cut, not only the file's bytes.
    return syncToStorage(folder.get()) || failWithErrno();
}

bool Destination::linkStaged() {
    const std::string viaProc = "/proc/self/fd/" + std::to_string(staging.get());
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        const std::string candidate = hiddenName(attempt);
        int linked = ::linkat(staging.get(), "", folder.get(), candidate.c_str(), AT_EMPTY_PATH);
        if (linked != 0 && errno != EEXIST) {
            linked = ::linkat(AT_FDCWD, viaProc.c_str(), folder.get(), candidate.c_str(), AT_SYMLINK_FOLLOW);
        }
        if (linked == 0) {
            stagingName = candidate;
            return true;
        }
        if (errno != EEXIST) {
            return failWithErrno();
        }
    }
    return failWithErrno();
}

bool Destination::commitStream(const FileIdentity& package) {
    FileDescriptor opened;
    int out = STDOUT_FILENO;
    if (!toStandardOutput) {
        // Written into, never truncated: a FIFO or a device has no old contents to lose.
        opened = FileDescriptor(::open(streamPath.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
        if (!opened.valid()) {
            return failWithErrno();
        }
        out = opened.get();
    }
    struct stat status {};
    if (::fstat(out, &status) != 0) {
        return failWithErrno();
    }
    if (FileIdentity::of(status) == package) {
        fail("it is the package being extracted");
        return false;
    }
    if (!copyStagedTo(out)) {
        return false;
    }
    return opened.close() || failWithErrno();
}

bool Destination::copyStagedTo(int out) {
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

void Destination::fail(std::string why) {
    if (reason.empty()) {
        reason = std::move(why);
    }
}

std::string Destination::failure() const {
    return "Could not write " + what + " to " + TerminalText::escape(shownName) + ": " + reason;
}

bool Destination::failWithErrno() {
    const int cause = errno != 0 ? errno : EIO;
    fail(std::strerror(cause));
    return false;
}

} // namespace Korvane::Tavrosk
