/*
 * Builds a file under a temporary name beside its destination, so that the destination shows
 * either its old content or the whole new one. The constructor opens the staging file, write()
 * appends to it, and commit() flushes it and renames it into place. `fd` and `temporary` record
 * what is still owned: the destructor closes the one and unlinks the other unless commit() has
 * cleared them, which also cleans up when an exception ends the work early. Nothing can be written
 * after commit().
 */
#include "AtomicOutput.h"

#include "PackageBuilder.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Korvane::Tavrosk::Pack {

// The input pointers are kept and used again in commit(), so the inputs must outlive this object.
// Staging in the destination's folder matters because rename() cannot move a file across file
// systems.
AtomicOutput::AtomicOutput(const std::filesystem::path& target, std::vector<const InputFile*> inputs)
    : target(target), folder(target.parent_path().empty() ? "." : target.parent_path()),
      inputs(std::move(inputs)) {
    refuseAnInputAsTarget();
    std::string pattern = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
    fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        throwSystemError("cannot create a temporary file in " + inQuotes(folder));
    }
    // mkostemp() has replaced the X's in place, so `pattern` now holds the real name.
    temporary = pattern;
}

AtomicOutput::~AtomicOutput() {
    if (fd >= 0) {
        ::close(fd);
    }
    if (!temporary.empty()) {
        ::unlink(temporary.c_str());
    }
}

void AtomicOutput::refuseAnInputAsTarget() const {
    struct stat info {};
    if (::stat(target.c_str(), &info) != 0) {
        return; // nothing there yet (or unreachable, which the rename will report)
    }
    const FileIdentity targetIdentity = FileIdentity::of(info);
    for (const InputFile* input : inputs) {
        if (input->identity() == targetIdentity) {
            throw PackError("the output " + inQuotes(target) + " is the " + input->describe() +
                            "; write the package elsewhere");
        }
    }
}

void AtomicOutput::write(const unsigned char* data, std::size_t length) {
    while (length > 0) {
        ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A result of zero counts as a failure too, so the loop cannot spin without progress.
        if (n <= 0) {
            throwSystemError("cannot write " + inQuotes(temporary));
        }
        data += n;
        length -= static_cast<std::size_t>(n);
    }
}

void AtomicOutput::syncFolder() const {
    int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0) {
        throwSystemError(inQuotes(target) + " was written, but its folder cannot be opened to sync it");
    }
    int syncResult = ::fsync(folderFd);
    // Saved before close(), which may overwrite errno.
    int syncError = errno;
    ::close(folderFd);
    if (syncResult != 0) {
        errno = syncError;
        throwSystemError(inQuotes(target) + " was written, but its folder cannot be synced");
    }
}

void AtomicOutput::commit() {
    // The umask can be read only by setting it, so it is put back at once. A mask of 022 gives
    // 0644.
    mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(fd, 0666 & ~mask) != 0) {
        throwSystemError("cannot set the permissions of " + inQuotes(temporary));
    }
    // Flushed before the rename, so that after a crash the destination's name does not lead to
    // content that never reached the disk.
    if (::fsync(fd) != 0) {
        throwSystemError("cannot flush " + inQuotes(temporary));
    }
    int closing = fd;
    // Cleared before close(), so the destructor does not close the same number again if this close
    // fails.
    fd = -1;
    if (::close(closing) != 0) {
        throwSystemError("cannot close " + inQuotes(temporary));
    }
    // The destination may have come to name an input since the constructor looked.
    refuseAnInputAsTarget();
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        throwSystemError("cannot write " + inQuotes(target));
    }
    // The staging name is gone after the rename; clearing it before the folder sync keeps the
    // destructor from unlinking that name if the sync throws.
    temporary.clear();
    syncFolder();
}

} // namespace Korvane::Tavrosk::Pack
