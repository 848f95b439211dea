// SPDX-License-Identifier: Apache-2.0
// Walks the input as a destination's path (DestinationPath::walk, up to the first NUL) from inside
// a sandbox made once per process: folders, a file, a FIFO, links that stay inside, point outside,
// loop or dangle, and a shared sticky folder. Every walk ends in one of its documented outcomes: a
// refusal with its reason; a descriptor's number; or the open folder of the last component, whose
// name is what `exists` and `found` say it is. The walk only looks: no folder of the sandbox
// changes. The sandbox is removed when the process ends.

#include "FuzzSupport.h"
#include "io/DestinationPath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

using Korvane::Tavrosk::DestinationPath;
namespace Fuzz = Korvane::Tavrosk::Fuzz;

namespace {

/// The sandbox's folders, whose entries no walk may change, with what they were.
struct Watched {
    std::string path;
    struct stat status {};
};
std::vector<Watched> watched;

char sandbox[] = "/tmp/spkg-fuzz-walk-XXXXXX";

void removeSandbox() {
    std::error_code ignored;
    std::filesystem::remove_all(sandbox, ignored);
}

void makeSandbox() {
    if (::mkdtemp(sandbox) == nullptr || ::chdir(sandbox) != 0) {
        Fuzz::fail("cannot make the sandbox");
    }
    std::atexit(removeSandbox);
    namespace fs = std::filesystem;
    fs::create_directories("a/b");
    fs::create_directory("shared");
    fs::permissions("shared", fs::perms::all | fs::perms::sticky_bit);
    for (const char* file : {"f", "a/g", "shared/s"}) {
        if (const int descriptor = ::open(file, O_CREAT | O_WRONLY | O_CLOEXEC, 0644); descriptor >= 0) {
            ::close(descriptor);
        } else {
            Fuzz::fail("cannot make the sandbox's files");
        }
    }
    if (::mkfifo("fifo", 0644) != 0) {
        Fuzz::fail("cannot make the sandbox's FIFO");
    }
    const std::pair<const char*, const char*> links[] = {
        {"a/b/up", "../.."}, {"inside", "a/b"},    {"outside", "/tmp"},     {"file-link", "a/g"},
        {"loop", "loop"},    {"dangling", "none"}, {"shared/link", "../f"}, {"deep", "a/b/up/a/b/up/inside"}};
    for (const auto& [name, target] : links) {
        if (::symlink(target, name) != 0) {
            Fuzz::fail("cannot make the sandbox's links");
        }
    }
    for (const char* path : {".", "a", "a/b", "shared"}) {
        Watched entry{path, {}};
        if (::lstat(path, &entry.status) != 0) {
            Fuzz::fail("cannot examine the sandbox");
        }
        watched.push_back(entry);
    }
}

/// Whether the folders' entries are as they were.
bool sandboxUnchanged() {
    for (const Watched& entry : watched) {
        struct stat now {};
        if (::lstat(entry.path.c_str(), &now) != 0 || now.st_ino != entry.status.st_ino ||
            now.st_mtim.tv_sec != entry.status.st_mtim.tv_sec ||
            now.st_mtim.tv_nsec != entry.status.st_mtim.tv_nsec || now.st_nlink != entry.status.st_nlink) {
            return false;
        }
    }
    return true;
}

void checkFound(const DestinationPath& walked) {
    struct stat folder {};
    if (::fstat(walked.folder.get(), &folder) != 0 || !S_ISDIR(folder.st_mode) ||
        folder.st_ino != walked.folderStatus.st_ino || folder.st_dev != walked.folderStatus.st_dev) {
        Fuzz::fail("a walk's folder is not the folder it entered");
    }
    if (walked.name.empty() || walked.name.find('/') != std::string::npos) {
        Fuzz::fail("a walk's last component is empty or holds a slash");
    }
    struct stat now {};
    const int result = ::fstatat(walked.folder.get(), walked.name.c_str(), &now, AT_SYMLINK_NOFOLLOW);
    if (walked.exists != (result == 0)) {
        Fuzz::fail("a walk says the last component exists where it does not, or the reverse");
    }
    if (walked.exists && (now.st_ino != walked.found.st_ino || now.st_dev != walked.found.st_dev ||
                          (now.st_mode & S_IFMT) != (walked.found.st_mode & S_IFMT))) {
        Fuzz::fail("a walk found another object than the last component holds");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    makeSandbox();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path(reinterpret_cast<const char*>(data),
                           ::strnlen(reinterpret_cast<const char*>(data), size));
    DestinationPath walked;
    if (!walked.walk(path)) {
        if (walked.refusal.empty()) {
            Fuzz::fail("a refused walk gives no reason");
        }
    } else if (!walked.refusal.empty()) {
        Fuzz::fail("a walk that succeeded gives a reason for a refusal");
    } else if (walked.descriptor < 0) {
        checkFound(walked);
    }
    if (!sandboxUnchanged()) {
        Fuzz::fail("a walk changed the sandbox");
    }
    return 0;
}
