// SPDX-License-Identifier: Apache-2.0
// Both tools write their output by one set of rules, safe where other users can write: what another
// user planted in a shared folder is refused, at any depth of the path, so is a destination the
// caller may not write or replace, before anything is read; a name of an open descriptor is written
// through it; a named staging file is private until the commit; closed standard descriptors trap
// nothing; every sync that matters is made, EINVAL from fsync is no failure, and a failure after
// the rename says so.
#include "support/PackageForge.h"
#include "support/Process.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <linux/fs.h>
#include <optional>
#include <poll.h>
#include <span>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
namespace Pack = Korvane::Tavrosk::Pack;
using Pack::Bytes;
using spkg_test::ProcessOptions;
using spkg_test::ProcessResult;
using spkg_test::readFile;
using spkg_test::TempDir;
using spkg_test::toBytes;
using spkg_test::writeFile;

constexpr uid_t otherUser = 65534; // nobody
constexpr uid_t thirdUser = 65533;
const char* const plantedLink =
    "it is a symbolic link owned by another user in a folder that everyone can write";

/// The wrapper that runs a command as `user`, without root's groups.
std::vector<std::string> asUser(uid_t user) {
    const std::string id = std::to_string(user);
    return {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "timeout", "30"};
}

/// strace in front of the tool, injecting into its calls of `call` what `injection` says, in strace's
/// words ("error=EIO:when=2"). The leak checker of a sanitized build cannot work under a tracer: it
/// is turned off there.
std::vector<std::string> injecting(const std::string& call, const std::string& injection) {
    return {"env",
            spkg_test::sanitizerOptionsBehindATracer(),
            "strace",
            "-f",
            "-qq",
            "-o",
            "/dev/null",
            "-e",
            "trace=" + call,
            "-e",
            "inject=" + call + ":" + injection};
}

/// The wrapper that runs `tool` (spkg-verify or spkg-pack) with named staging files (no O_TMPFILE)
/// and holds it at its first fsync, the staging file's, until the file `marker`, which the hold
/// makes, is removed again (or a minute has passed).
std::vector<std::string> heldAtTheFirstFsync(const std::string& tool, const fs::path& marker) {
    return {"env",
            spkg_test::sanitizerOptionsBehindATracer(),
            std::string("LD_PRELOAD=") + SPKG_NO_TMPFILE + ":" + SPKG_FAIL_CALL,
            "SPKG_FAULT_PROGRAM=" + tool,
            "SPKG_FAULT_CALL=fsync",
            "SPKG_FAULT_NTH=1",
            "SPKG_FAULT_HOLD=" + marker.string()};
}

/// Waits until the file `marker` exists, while the process `pid` runs; whether it appeared.
bool appeared(const fs::path& marker, pid_t pid) {
    while (!fs::exists(marker)) {
        if (spkg_test::processEnded(pid)) {
            return fs::exists(marker);
        }
        ::usleep(1000);
    }
    return true;
}

/// Sets or clears the immutable and append-only attributes of a file; false when the file system
/// has none.
bool setAttributes(const fs::path& path, int attributes) {
    const int file = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int flags = 0;
    bool done = file >= 0 && ::ioctl(file, FS_IOC_GETFLAGS, &flags) == 0;
    flags = (flags & ~(FS_IMMUTABLE_FL | FS_APPEND_FL)) | attributes;
    done = done && ::ioctl(file, FS_IOC_SETFLAGS, &flags) == 0;
    if (file >= 0) {
        ::close(file);
    }
    return done;
}
const std::string json = R"({"release":"9"})";

enum class Tool { Verify, Pack };

std::string toolName(const testing::TestParamInfo<Tool>& info) {
    return info.param == Tool::Verify ? "Verify" : "Pack";
}

void PrintTo(Tool tool, std::ostream* out) {
    *out << (tool == Tool::Verify ? "spkg-verify" : "spkg-pack");
}

/// The status of a file, or a failed test.
struct stat statusOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status;
}

/// Reads a FIFO until its writer closes it; gives up after 30 s without a writer or a byte.
Bytes readFifo(const fs::path& path) {
    Bytes bytes;
    const int fifo = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fifo, 0) << path;
    pollfd ready{fifo, POLLIN, 0};
    unsigned char buffer[65536];
    while (::poll(&ready, 1, 30000) > 0) {
        const ssize_t count = ::read(fifo, buffer, sizeof buffer);
        if (count > 0) {
            bytes.insert(bytes.end(), buffer, buffer + count);
        } else if (count == 0 || errno != EAGAIN) {
            break; // the writer is gone
        }
    }
    ::close(fifo);
    return bytes;
}

/// A folder that both tools write into: a genuine package with metadata for spkg-verify, the inputs
/// of a package for spkg-pack. Everything in it can be read by another user.
class StagingRulesTest : public testing::TestWithParam<Tool> {
protected:
    static void SetUpTestSuite() { key = new Pack::SigningKey(Pack::generateKey("prime256v1")); }
    static void TearDownTestSuite() { delete key; }

    void SetUp() override {
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        payload = {0x50, 0x4B, 0x03, 0x04};
        payload.resize(200000, 'q');
        writeFile(dir / "payload.zip", payload);
        writeFile(dir / "key.pem", toBytes(key->publicKeyPem()));
        writeFile(dir / "signing.pem", toBytes(key->privateKeyPem()));
        const Bytes region = spkg_test::concat({Pack::record(Pack::MetadataRecord, Pack::metadataData(json)),
                                                Pack::record(Pack::PayloadRecord, payload)});
        writeFile(dir / "pkg", Pack::signedPackage(*key, region));
    }

    bool verifying() const { return GetParam() == Tool::Verify; }
    /// The file name of the tool's program, as the preloaded hooks know it.
    std::string toolFile() const { return verifying() ? "spkg-verify" : "spkg-pack"; }

    /// The tool's command that writes its output to `output`, with `options` before the output's.
    std::vector<std::string> command(const std::string& output,
                                     const std::vector<std::string>& options = {}) const {
        std::vector<std::string> argv;
        if (verifying()) {
            argv = spkg_test::verifyCommand();
            argv.insert(argv.end(), {path("pkg"), path("key.pem")});
        } else {
            argv = {spkg_test::packTool().string(), "-k", path("signing.pem"), "-p", path("payload.zip")};
        }
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), {"-o", output});
        return argv;
    }

    /// Runs the tool writing to `output` behind `wrapper` (a time limit, a tracer, another user).
    ProcessResult run(const std::string& output, std::vector<std::string> wrapper = {"timeout", "30"},
                      const ProcessOptions& options = {}) const {
        const std::vector<std::string> tool = command(output);
        wrapper.insert(wrapper.end(), tool.begin(), tool.end());
        return spkg_test::runProcess(wrapper, options);
    }

    int refusal() const { return verifying() ? 6 : 2; }

    /// The one line the tool writes when it cannot write `output` for `reason`.
    std::string refusalLine(const std::string& output, const std::string& reason) const {
        return verifying() ? "Could not write payload to " + output + ": " + reason + "\n"
                           : "spkg-pack: cannot write '" + output + "': " + reason + "\n";
    }

    /// Whether `bytes` are what the tool writes: the payload, or a package whose region ends with it.
    bool isOutput(const Bytes& bytes) const {
        if (verifying()) {
            return bytes == payload;
        }
        const Bytes record = Pack::record(Pack::PayloadRecord, payload);
        return bytes.size() > record.size() && Bytes(bytes.begin(), bytes.begin() + 6) == toBytes("VORKSF") &&
               std::equal(record.rbegin(), record.rend(), bytes.rbegin());
    }

    std::string path(const std::string& name) const { return (dir / name).string(); }

    static Pack::SigningKey* key;
    TempDir dir;
    Bytes payload;
};

Pack::SigningKey* StagingRulesTest::key = nullptr;

// In a sticky folder that everyone can write, a symbolic link, FIFO or file is written only when
// the caller or the folder's owner owns it: never followed, written into or handed to another user;
// named relative to the working folder (cd into the shared folder, then -o out) as well.
TEST_P(StagingRulesTest, SharedFolderRefusesWhatAnotherUserPlanted) {
    enum class Kind { Link, Fifo, File };
    struct Case {
        Kind kind;
        uid_t owner;
        uid_t folderOwner;
        const char* planted;   ///< the reason of the refusal; null when the object is written
        bool relative = false; ///< named as "out", from the shared folder as the working folder
    };
    const char* const byAnother = " owned by another user in a folder that everyone can write";
    const std::vector<Case> cases = {
        {Kind::Link, otherUser, 0, "it is a symbolic link"},
        {Kind::Fifo, otherUser, 0, "it is a FIFO"},
        {Kind::File, otherUser, 0, "it is a file"},
        {Kind::Link, 0, 0, nullptr},
        {Kind::Fifo, 0, 0, nullptr},
        {Kind::File, 0, 0, nullptr},
        {Kind::Link, otherUser, otherUser, nullptr},
        {Kind::Fifo, otherUser, otherUser, nullptr},
        {Kind::File, otherUser, otherUser, nullptr},
        {Kind::Link, otherUser, 0, "it is a symbolic link", true},
        {Kind::File, otherUser, 0, "it is a file", true},
        {Kind::Link, 0, 0, nullptr, true},
    };
    int number = 0;
    for (const Case& c : cases) {
        const fs::path shared = dir / ("shared" + std::to_string(++number));
        const fs::path store = dir / ("store" + std::to_string(number));
        fs::create_directories(store);
        writeFile(store / "target", toBytes("precious"));
        fs::create_directory(shared);
        ASSERT_EQ(::chown(shared.c_str(), c.folderOwner, c.folderOwner), 0);
        ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
        const fs::path out = shared / "out";
        if (c.kind == Kind::Link) {
            fs::create_symlink(store / "target", out);
        } else if (c.kind == Kind::Fifo) {
            ASSERT_EQ(::mkfifo(out.c_str(), 0666), 0);
        } else {
            writeFile(out, toBytes("planted"));
            ASSERT_EQ(::chmod(out.c_str(), 0666), 0);
        }
        ASSERT_EQ(::lchown(out.c_str(), c.owner, c.owner), 0);
        const std::string named = c.relative ? "out" : out.string();
        const std::string label = named + " owned by " + std::to_string(c.owner) + " in " + shared.string();

        Bytes readFromFifo;
        ProcessOptions options;
        if (c.kind == Kind::Fifo && c.planted == nullptr) {
            options.whileRunning = [&](pid_t) { readFromFifo = readFifo(out); };
        }
        if (c.relative) {
            options.workingDirectory = shared;
        }
        const ProcessResult result = run(named, {"timeout", "30"}, options);
        if (c.planted != nullptr) {
            EXPECT_EQ(result.status, refusal()) << label << " (124: it waited)";
            EXPECT_EQ(result.err, refusalLine(named, c.planted + std::string(byAnother))) << label;
            EXPECT_EQ(statusOf(out).st_uid, otherUser) << label;
            EXPECT_EQ(spkg_test::toString(readFile(store / "target")), "precious") << label;
        } else {
            EXPECT_EQ(result.status, 0) << label << ": " << result.err;
        }
        switch (c.kind) {
        case Kind::Link:
            EXPECT_TRUE(S_ISLNK(statusOf(out).st_mode)) << label;
            EXPECT_EQ(c.planted == nullptr, isOutput(readFile(store / "target"))) << label;
            break;
        case Kind::Fifo:
            EXPECT_TRUE(S_ISFIFO(statusOf(out).st_mode)) << label;
            EXPECT_EQ(c.planted == nullptr, isOutput(readFromFifo)) << label;
            break;
        case Kind::File:
            EXPECT_EQ(c.planted == nullptr, isOutput(readFile(out))) << label;
            EXPECT_EQ(statusOf(out).st_uid, c.owner) << label;
            break;
        }
        EXPECT_TRUE(spkg_test::hiddenEntries(shared).empty()) << label << ": a staging file is left";
    }
}

// A file the caller may not write is refused, as opening it would be; root may write it, and the
// file keeps its owner and its group.
TEST_P(StagingRulesTest, DestinationTheCallerMayNotWriteIsRefused) {
    const fs::path own = dir / "own";
    fs::create_directory(own);
    ASSERT_EQ(::chown(own.c_str(), otherUser, otherUser), 0);
    const fs::path readOnly = own / "read-only";
    writeFile(readOnly, toBytes("kept"));
    ASSERT_EQ(::chown(readOnly.c_str(), otherUser, thirdUser), 0);
    ASSERT_EQ(::chmod(readOnly.c_str(), 0444), 0);

    const std::string uid = std::to_string(otherUser);
    ProcessResult result = run(readOnly.string(), {"setpriv", "--reuid=" + uid, "--regid=" + uid,
                                                   "--clear-groups", "timeout", "30"});
    EXPECT_EQ(result.status, refusal());
    EXPECT_EQ(result.err, refusalLine(readOnly.string(), "Permission denied"));
    EXPECT_EQ(spkg_test::toString(readFile(readOnly)), "kept");
    EXPECT_TRUE(spkg_test::hiddenEntries(own).empty());

    result = run(readOnly.string());
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(isOutput(readFile(readOnly)));
    EXPECT_EQ(statusOf(readOnly).st_mode & 07777, 0444u);
    EXPECT_EQ(statusOf(readOnly).st_uid, otherUser) << "the replaced file's owner";
    EXPECT_EQ(statusOf(readOnly).st_gid, thirdUser) << "the replaced file's group";
}

// /dev/stdout, /dev/fd/N and a process substitution lead to an open pipe: it is written through.
// (A link of the test's own stands for /dev/stdout: a tool that got this wrong, run as root,
// would replace /dev/stdout itself.)
TEST_P(StagingRulesTest, LinkToAnOpenPipeIsWrittenThroughIt) {
    fs::create_symlink("/proc/self/fd/1", dir / "stdout");
    for (const std::string& output :
         {path("stdout"), std::string("/dev/fd/1"), std::string("/proc/self/fd/1")}) {
        const ProcessResult result = run(output, {});
        EXPECT_EQ(result.status, 0) << output << ": " << result.err;
        EXPECT_TRUE(isOutput(toBytes(result.out))) << output;
    }
    std::string script;
    for (const std::string& word : command("")) {
        if (!word.empty()) {
            script += "'" + word + "' ";
        }
    }
    const ProcessResult result = spkg_test::runProcess({"bash", "-c", script + ">(cat)"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(isOutput(toBytes(result.out))) << ">(cat)";
}

// With descriptors 0 to 2 closed, nothing the tool opens stands in for them: the standard output
// goes nowhere, and the output holds exactly its bytes.
TEST_P(StagingRulesTest, ClosedStandardDescriptorsTrapNothing) {
    // spkg-verify writes the metadata to a file as well, spkg-pack --unsigned the digest to standard
    // output (a standard output closed at start as a destination is refused: see below).
    const std::vector<std::string> toStandardOutput = verifying()
                                                          ? std::vector<std::string>{"-m", path("meta.json")}
                                                          : std::vector<std::string>{"--unsigned"};
    std::vector<std::string> argv = {"sh", "-c", "ulimit -f 4096 && exec \"$@\" <&- >&- 2>&-", "sh"};
    std::vector<std::string> tool = command(path("out"), toStandardOutput);
    if (!verifying()) {
        tool.erase(tool.begin() + 1, tool.begin() + 3); // no key for --unsigned
    }
    argv.insert(argv.end(), tool.begin(), tool.end());
    const ProcessResult result = spkg_test::runProcess(argv);
    EXPECT_EQ(result.status, 0);
    const Bytes written = readFile(dir / "out");
    EXPECT_TRUE(verifying() ? written == payload : written == Pack::record(Pack::PayloadRecord, payload));
    if (verifying()) {
        EXPECT_EQ(spkg_test::toString(readFile(dir / "meta.json")), json);
    }
}

// Every folder on the way is judged as the last component is: a symbolic link that another user
// planted in a sticky folder that everyone can write is refused at any depth; one owned by the caller
// or by that folder's owner is followed, and so is any link in a folder that is not sticky (a folder
// another user owns is trusted as a shell redirect trusts it).
TEST_P(StagingRulesTest, LinkPlantedOnTheWayIsRefusedAtEveryDepth) {
    struct Case {
        int depth; ///< which of the three folders on the way is the link
        uid_t caller;
        uid_t linkOwner;
        uid_t folderOwner; ///< of the folder that holds the link
        mode_t folderMode;
        bool refused;
    };
    std::vector<Case> cases;
    for (int depth = 1; depth <= 3; ++depth) {
        cases.push_back({depth, 0, otherUser, 0, 01777, true});
        cases.push_back({depth, 0, 0, 0, 01777, false});
        cases.push_back({depth, 0, otherUser, otherUser, 01777, false});
        cases.push_back({depth, 0, otherUser, otherUser, 0755, false});
        cases.push_back({depth, otherUser, thirdUser, 0, 01777, true});
        cases.push_back({depth, otherUser, otherUser, 0, 01777, false});
    }
    const std::vector<std::string> folders = {"f1", "f2", "f3"};
    int number = 0;
    for (const Case& c : cases) {
        const fs::path base = dir / ("case" + std::to_string(++number));
        const fs::path victim = base / "victim";
        fs::path holder = base;
        fs::path victimFolder = victim;
        fs::create_directories(victim);
        for (int level = 1; level <= 3; ++level) {
            const std::string& name = folders[static_cast<std::size_t>(level - 1)];
            if (level < c.depth) {
                holder /= name;
                fs::create_directory(holder);
            } else if (level > c.depth) {
                victimFolder /= name;
                fs::create_directory(victimFolder);
            }
        }
        for (const fs::path& folder : {victim, victimFolder}) {
            ASSERT_EQ(::chown(folder.c_str(), c.caller, c.caller), 0);
        }
        ASSERT_EQ(::chown(holder.c_str(), c.folderOwner, c.folderOwner), 0);
        ASSERT_EQ(::chmod(holder.c_str(), c.folderMode), 0);
        const fs::path link = holder / folders[static_cast<std::size_t>(c.depth - 1)];
        fs::create_symlink(victim, link);
        ASSERT_EQ(::lchown(link.c_str(), c.linkOwner, c.linkOwner), 0);
        const std::string out = (base / "f1" / "f2" / "f3" / "out").string();
        const std::string label = "depth " + std::to_string(c.depth) + ", caller " +
                                  std::to_string(c.caller) + ", link of " + std::to_string(c.linkOwner) +
                                  " in a folder of " + std::to_string(c.folderOwner) +
                                  (c.folderMode == 01777 ? ", sticky" : ", not sticky");

        const ProcessResult result =
            run(out, c.caller == 0 ? std::vector<std::string>{"timeout", "30"} : asUser(c.caller));
        if (c.refused) {
            EXPECT_EQ(result.status, refusal()) << label;
            EXPECT_EQ(result.err, refusalLine(out, plantedLink)) << label;
            EXPECT_TRUE(spkg_test::namesIn(victimFolder).empty()) << label << ": written through the link";
        } else {
            EXPECT_EQ(result.status, 0) << label << ": " << result.err;
            EXPECT_TRUE(isOutput(readFile(victimFolder / "out"))) << label;
            EXPECT_EQ(spkg_test::namesIn(victimFolder), (std::set<std::string>{"out"})) << label;
        }
    }
}

// A name of a descriptor the tool holds (/dev/stdout, /dev/stderr, /dev/fd/N, /proc/self/fd/N) is
// that descriptor, whatever it leads to: a regular file is written through at the offset the shell
// set up, never renamed over, so its inode, its other names and what it held stay; a deleted file
// is written, not recreated under a name; a long path behind the descriptor changes nothing.
TEST_P(StagingRulesTest, DescriptorIsWrittenThroughWhateverItLeadsTo) {
    // Links of the test's own stand for /dev/stdout and /dev/stderr.
    fs::create_symlink("/proc/self/fd/1", dir / "stdout");
    fs::create_symlink("/proc/self/fd/2", dir / "stderr");
    const fs::path longFolder = dir / std::string(100, 'l');
    fs::create_directory(longFolder);
    struct Case {
        std::string output;
        std::string redirection;
        fs::path file;
        std::string before; ///< what the file holds before
        std::string kept;   ///< what of it is still there before the output
    };
    const std::vector<Case> cases = {
        {path("stdout"), ">>\"$F\"", dir / "log", "keep\n", "keep\n"},
        {path("stderr"), "2>>\"$F\"", dir / "log", "keep\n", "keep\n"},
        {"/dev/fd/3", "3>>\"$F\"", dir / "log", "keep\n", "keep\n"},
        {"/proc/self/fd/3", "3>>\"$F\"", dir / "log", "keep\n", "keep\n"},
        {"/dev/fd/3", "3>>\"$F\"", longFolder / "log", "keep\n", "keep\n"},
        {"/dev/fd/3", "3<>\"$F\"", dir / "log", "0123456789", ""},
    };
    for (const Case& c : cases) {
        const std::string label = c.output + " with " + c.redirection + " to " + c.file.string();
        writeFile(c.file, toBytes(c.before));
        fs::remove(dir / "hard-link");
        fs::create_hard_link(c.file, dir / "hard-link");
        const ino_t inode = statusOf(c.file).st_ino;
        const ProcessResult result = run(
            c.output, {"bash", "-c", "F=$1; shift; exec \"$@\" " + c.redirection, "bash", c.file.string()});
        EXPECT_EQ(result.status, 0) << label << ": " << result.err;
        const Bytes written = readFile(c.file);
        ASSERT_GE(written.size(), c.kept.size()) << label;
        const std::span<const unsigned char> kept = std::span(written).first(c.kept.size());
        const std::span<const unsigned char> appended = std::span(written).subspan(c.kept.size());
        EXPECT_EQ(spkg_test::toString(Bytes(kept.begin(), kept.end())), c.kept) << label;
        EXPECT_TRUE(isOutput(Bytes(appended.begin(), appended.end()))) << label;
        EXPECT_EQ(statusOf(c.file).st_ino, inode) << label << ": renamed over";
        EXPECT_EQ(readFile(dir / "hard-link"), written) << label;
    }

    const ProcessResult result =
        run("/dev/fd/4",
            {"bash", "-c",
             "F=$1; shift; exec 4>\"$F\" 5<\"$F\"; rm \"$F\"; \"$@\"; s=$?; cat <&5 >\"$F.copy\"; exit $s",
             "bash", path("gone")});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(isOutput(readFile(dir / "gone.copy"))) << "a deleted file";
    for (const std::string& name : spkg_test::namesIn(dir.path())) {
        EXPECT_EQ(name.find("deleted"), std::string::npos) << name << " was made";
    }
}

// Where nameless staging files cannot be made, the named one is private (0600) from the start and
// gets the destination's permission bits only at the commit; nothing of it is left.
TEST_P(StagingRulesTest, NamedStagingFileIsPrivateUntilTheCommit) {
    if (verifying() && std::getenv("SPKG_VERIFY_COMMAND") != nullptr) {
        // The device build is static and runs under an emulator: no library can be preloaded into
        // it to take O_TMPFILE away.
        GTEST_SKIP() << "the fallback cannot be forced in a tool run through SPKG_VERIFY_COMMAND";
    }
    writeFile(dir / "old", toBytes("old"));
    ASSERT_EQ(::chmod((dir / "old").c_str(), 0640), 0);
    for (const auto& [name, mode] : {std::pair<std::string, mode_t>{"new", 0666}, {"old", 0640}}) {
        std::optional<mode_t> staged;
        const fs::path marker = dir / "held";
        ProcessOptions options;
        options.whileRunning = [&](pid_t pid) {
            // Held at the staging file's fsync: the file is there, with its bytes, meanwhile.
            if (appeared(marker, pid)) {
                for (const std::string& hidden : spkg_test::hiddenEntries(dir.path())) {
                    struct stat status {};
                    if (::lstat((dir / hidden).c_str(), &status) == 0) {
                        staged = status.st_mode & 07777;
                    }
                }
                fs::remove(marker);
            }
        };
        std::vector<std::string> wrapper = {"sh", "-c", "umask 000 && exec \"$@\"", "sh"};
        const std::vector<std::string> held = heldAtTheFirstFsync(toolFile(), marker);
        wrapper.insert(wrapper.end(), held.begin(), held.end());
        const ProcessResult result = run(path(name), wrapper, options);
        EXPECT_EQ(result.status, 0) << name << ": " << result.err;
        ASSERT_TRUE(staged.has_value()) << name << ": no named staging file was seen";
        EXPECT_EQ(*staged, 0600u) << name << ": the staging file was not private";
        EXPECT_EQ(statusOf(dir / name).st_mode & 07777, mode) << name;
        EXPECT_TRUE(isOutput(readFile(dir / name))) << name;
        EXPECT_TRUE(spkg_test::hiddenEntries(dir.path()).empty()) << name;
    }
}

// What the tool could not replace is refused before the package is read, so nothing reaches
// standard output before the refusal: a file in a sticky folder owned by neither the caller nor the
// folder's owner, an immutable or append-only file, an append-only folder (a drop folder the caller
// may not read too), a mount point (a file mounted over another), a named socket; and for
// spkg-verify the public key, under any name.
TEST_P(StagingRulesTest, WhatCannotBeReplacedIsRefusedAtTheStart) {
    const fs::path shared = dir / "shared";
    fs::create_directory(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    writeFile(shared / "roots", toBytes("kept"));
    ASSERT_EQ(::chmod((shared / "roots").c_str(), 0666), 0);
    writeFile(dir / "immutable", toBytes("kept"));
    writeFile(dir / "append-only", toBytes("kept"));
    fs::create_directory(dir / "append-only-folder");
    fs::create_directory(dir / "append-only-drop");
    ASSERT_EQ(::chmod(path("append-only-drop").c_str(), 01733), 0);
    writeFile(dir / "mounted", toBytes("kept"));
    writeFile(dir / "mount-source", toBytes("mounted"));
    const bool bound =
        spkg_test::runProcess({"mount", "--bind", path("mount-source"), path("mounted")}).status == 0;
    struct Unmount {
        fs::path path;
        bool bound;
        ~Unmount() {
            if (bound) {
                spkg_test::runProcess({"umount", path.string()});
            }
        }
    } unmount{dir / "mounted", bound};
    struct Attributes {
        std::vector<fs::path> paths;
        ~Attributes() {
            for (const fs::path& path : paths) {
                setAttributes(path, 0);
            }
        }
    } attributes;
    for (const auto& [file, flag] : {std::pair<fs::path, int>{dir / "immutable", FS_IMMUTABLE_FL},
                                     {dir / "append-only", FS_APPEND_FL},
                                     {dir / "append-only-folder", FS_APPEND_FL},
                                     {dir / "append-only-drop", FS_APPEND_FL}}) {
        ASSERT_TRUE(setAttributes(file, flag)) << file << ": the test's file system has no attributes";
        attributes.paths.push_back(file);
    }
    ASSERT_EQ(::link(path("key.pem").c_str(), path("key-link").c_str()), 0);
    // A named socket, which nothing can open to write into.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path("socket").size(), sizeof address.sun_path);
    path("socket").copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(listener);
    struct Case {
        std::string output;
        uid_t caller;
        std::string reason;
        bool verifierOnly;
        bool untold = false; ///< statx tells no attributes: the flags are read instead
    };
    const std::vector<Case> cases = {
        {(shared / "roots").string(), otherUser, "Operation not permitted", false},
        {path("immutable"), 0, "Operation not permitted", false},
        {path("immutable"), 0, "Operation not permitted", false, true},
        {path("append-only"), 0, "Operation not permitted", false},
        {(dir / "append-only-folder" / "new").string(), 0, "Operation not permitted", false},
        {(dir / "append-only-folder" / "new").string(), 0, "Operation not permitted", false, true},
        {path("socket"), 0, "No such device or address", false},
        {(dir / "append-only-drop" / "new").string(), otherUser, "Operation not permitted", false},
        {path("mounted"), 0, "it is a mount point, which cannot be replaced", false},
        {path("key.pem"), 0, "it is the public key", true},
        {path("key-link"), 0, "it is the public key", true},
    };
    const Bytes key = readFile(dir / "key.pem");
    for (const Case& c : cases) {
        if (c.verifierOnly && !verifying()) {
            continue;
        }
        if (c.output == path("mounted") && !bound) {
            std::cout << "[  SKIPPED ] the mount point: no file can be bind-mounted here\n";
            continue;
        }
        std::vector<std::string> argv =
            c.caller == 0 ? std::vector<std::string>{"timeout", "30"} : asUser(c.caller);
        if (c.untold) {
            const std::vector<std::string> tracer = injecting("statx", "error=ENOSYS");
            argv.insert(argv.end(), tracer.begin(), tracer.end());
        }
        const std::vector<std::string> tool =
            command(c.output, verifying() ? std::vector<std::string>{"-m", "-"} : std::vector<std::string>{});
        argv.insert(argv.end(), tool.begin(), tool.end());
        const ProcessResult result = spkg_test::runProcess(argv);
        EXPECT_EQ(result.status, refusal()) << c.output;
        EXPECT_EQ(result.err, refusalLine(c.output, c.reason)) << c.output;
        EXPECT_EQ(result.out, "") << c.output << ": written before the refusal";
        EXPECT_TRUE(spkg_test::hiddenEntries(fs::path(c.output).parent_path()).empty()) << c.output;
    }
    EXPECT_EQ(readFile(dir / "key.pem"), key);
    EXPECT_EQ(spkg_test::toString(readFile(shared / "roots")), "kept");
    EXPECT_EQ(spkg_test::toString(readFile(dir / "immutable")), "kept");
    EXPECT_EQ(spkg_test::toString(readFile(dir / "append-only")), "kept");
    EXPECT_EQ(spkg_test::toString(readFile(dir / "mounted")), bound ? "mounted" : "kept");
}

// EINVAL from fsync (a file system that cannot sync) is no failure; a device is synced after it is
// written; the folder's sync after the rename is made, and its failure says what was replaced.
TEST_P(StagingRulesTest, SyncsWhatMattersAndSaysWhatWasReplaced) {
    ProcessResult result = run(path("out"), injecting("fsync", "error=EINVAL"));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(isOutput(readFile(dir / "out")));

    writeFile(dir / "old", toBytes("old"));
    result = run(path("old"), injecting("fsync", "error=EIO:when=2"));
    EXPECT_EQ(result.status, refusal());
    EXPECT_EQ(
        result.err,
        refusalLine(path("old"), "it was replaced, but its folder could not be synced: Input/output error"));
    EXPECT_TRUE(isOutput(readFile(dir / "old")));

    // A node of the null device: written into, then synced (which the device refuses).
    ASSERT_EQ(::mknod(path("null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    result = run(path("null"), injecting("fsync", "error=EIO"));
    EXPECT_EQ(result.status, refusal());
    EXPECT_EQ(result.err, refusalLine(path("null"), "Input/output error"));
    EXPECT_TRUE(S_ISCHR(statusOf(dir / "null").st_mode));
    result = run(path("null"));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(S_ISCHR(statusOf(dir / "null").st_mode));
}

/// Reads the FIFO `path` while the process `pid` runs, whether or not it ever opens it.
Bytes readFifoWhileRunning(pid_t pid, const fs::path& path) {
    Bytes bytes;
    const int fifo = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fifo, 0) << path;
    unsigned char buffer[65536];
    for (bool last = false; !last;) {
        last = spkg_test::processEnded(pid);
        pollfd ready{fifo, POLLIN, 0};
        ::poll(&ready, 1, 20);
        for (ssize_t count; (count = ::read(fifo, buffer, sizeof buffer)) > 0;) {
            bytes.insert(bytes.end(), buffer, buffer + count);
        }
    }
    ::close(fifo);
    return bytes;
}

// Any object another user planted in a shared folder (sticky, and writable by everyone or by its
// group) is refused, at any depth of the path, before anything is read: a folder is never entered,
// a link never followed, a FIFO or file never written into; for root and for a user alike.
TEST_P(StagingRulesTest, PlantedObjectIsRefusedAtAnyDepth) {
    enum class Kind { Link, Folder, Fifo, File };
    struct Case {
        Kind kind;
        int depth; ///< 1 to 3: the folder f1, f2 or f3 on the way; 4: the output's own name
        mode_t sharedMode;
    };
    const char* const kindNames[] = {"a symbolic link", "a folder", "a FIFO", "a file"};
    std::vector<Case> cases;
    for (const mode_t mode : {mode_t{01777}, mode_t{01770}}) {
        for (int depth = 1; depth <= 4; ++depth) {
            // A link planted where everyone can write is refused already (the table above).
            if (mode == 01770) {
                cases.push_back({Kind::Link, depth, mode});
            }
            cases.push_back({Kind::Folder, depth, mode});
        }
        if (mode == 01770) {
            cases.push_back({Kind::Fifo, 4, mode});
            cases.push_back({Kind::File, 4, mode});
        }
    }
    const gid_t sharingGroup = otherUser; // the unprivileged caller's group
    const std::vector<std::string> folders = {"f1", "f2", "f3", "out"};
    int number = 0;
    for (const uid_t caller : {uid_t{0}, otherUser}) {
        for (const Case& c : cases) {
            const fs::path base = dir / ("case" + std::to_string(++number));
            const fs::path victim = base / "victim"; // what a planted link leads to
            fs::create_directories(victim);
            fs::path holder = base; // the shared folder
            for (int level = 1; level < c.depth; ++level) {
                holder /= folders[static_cast<std::size_t>(level - 1)];
                fs::create_directory(holder);
                ASSERT_EQ(::chown(holder.c_str(), caller, caller), 0);
            }
            ASSERT_EQ(::chown(victim.c_str(), caller, caller), 0);
            ASSERT_EQ(::chown(holder.c_str(), 0, sharingGroup), 0);
            ASSERT_EQ(::chmod(holder.c_str(), c.sharedMode), 0);
            const fs::path planted = holder / folders[static_cast<std::size_t>(c.depth - 1)];
            // Below the planted object: the rest of the path, all the planter's and open to all.
            fs::path below = c.kind == Kind::Link ? victim : planted;
            switch (c.kind) {
            case Kind::Link:
                fs::create_symlink(c.depth == 4 ? victim / "out" : victim, planted);
                break;
            case Kind::Folder:
                fs::create_directory(planted);
                break;
            case Kind::Fifo:
                ASSERT_EQ(::mkfifo(planted.c_str(), 0666), 0);
                break;
            case Kind::File:
                writeFile(planted, toBytes("planted"));
                break;
            }
            ASSERT_EQ(::lchown(planted.c_str(), thirdUser, thirdUser), 0);
            if (c.kind != Kind::Link) {
                ASSERT_EQ(::chmod(planted.c_str(), 0777), 0);
            }
            for (int level = c.depth + 1; level <= 3; ++level) {
                below /= folders[static_cast<std::size_t>(level - 1)];
                fs::create_directory(below);
                ASSERT_EQ(::chown(below.c_str(), c.kind == Kind::Link ? caller : thirdUser, thirdUser), 0);
                ASSERT_EQ(::chmod(below.c_str(), 0777), 0);
            }
            const std::string out = (base / "f1" / "f2" / "f3" / "out").string();
            const std::string label = std::string(kindNames[static_cast<int>(c.kind)]) + " at depth " +
                                      std::to_string(c.depth) +
                                      (c.sharedMode == 01777 ? ", everyone's" : ", a group's") +
                                      " folder, caller " + std::to_string(caller);

            Bytes fromFifo;
            ProcessOptions options;
            if (c.kind == Kind::Fifo) {
                options.whileRunning = [&](pid_t pid) { fromFifo = readFifoWhileRunning(pid, planted); };
            }
            std::vector<std::string> wrapper = {"timeout", "30"};
            if (caller != 0) {
                const std::string id = std::to_string(caller);
                wrapper = {"setpriv",        "--reuid=" + id, "--regid=" + std::to_string(sharingGroup),
                           "--clear-groups", "timeout",       "30"};
            }
            std::vector<std::string> argv = wrapper;
            const std::vector<std::string> tool =
                command(out, verifying() ? std::vector<std::string>{"-m", "-"} : std::vector<std::string>{});
            argv.insert(argv.end(), tool.begin(), tool.end());
            const ProcessResult result = spkg_test::runProcess(argv, options);
            EXPECT_EQ(result.status, refusal()) << label << ": " << result.err;
            EXPECT_EQ(result.err,
                      refusalLine(out, std::string("it is ") + kindNames[static_cast<int>(c.kind)] +
                                           " owned by another user in a folder that " +
                                           (c.sharedMode == 01777 ? "everyone" : "its group") + " can write"))
                << label;
            EXPECT_EQ(result.out, "") << label << ": read before the refusal";
            EXPECT_EQ(statusOf(planted).st_uid, thirdUser) << label;
            EXPECT_TRUE(fromFifo.empty()) << label << ": written into the FIFO";
            if (c.kind == Kind::File) {
                EXPECT_EQ(spkg_test::toString(readFile(planted)), "planted") << label;
            }
            EXPECT_FALSE(fs::exists(fs::symlink_status(below / "out"))) << label << ": written below it";
            EXPECT_TRUE(spkg_test::hiddenEntries(holder).empty()) << label;
        }
    }
}

// A descriptor name is the caller's descriptor only when the caller handed it over (open at start,
// before the tool opened anything), under every name that names it; a number of the tool's own is
// no such file, a standard output or error closed at start is a bad descriptor; and a regular file behind a
// descriptor holds exactly what it held when the write cannot be finished (a full file system, a
// file size limit).
TEST_P(StagingRulesTest, DescriptorNamesOnlyTheCallers) {
    const fs::path log = dir / "log";
    // A file system with room for a little: the log and a filler leave it less than the output.
    const fs::path small = dir / "small";
    fs::create_directory(small);
    const bool mounted =
        // NOLINTNEXTLINE(cert-env33-c): a fixed command line, with a folder of the test's own
        ::system(("mount -t tmpfs -o size=512k tmpfs '" + small.string() + "' 2>/dev/null").c_str()) == 0;
    struct Unmount {
        fs::path path;
        bool mounted;
        ~Unmount() {
            if (mounted) {
                // NOLINTNEXTLINE(cert-env33-c): a fixed command line, with a folder of the test's own
                spkg_test::runProcess({"umount", path.string()});
            }
        }
    } unmount{small, mounted};
    struct Case {
        std::string name;
        std::string output; ///< the destination named (PIDX stands for the tool's process id)
        std::string shell;  ///< what runs the tool, with its redirections
        fs::path file;      ///< the file behind the descriptor
        std::string reason; ///< empty when it is written through
        std::vector<std::string> verifyOptions;
    };
    // What the file holds: no period that divides the offsets used, so bytes put back in the wrong
    // place show.
    std::string keep(200000, ' ');
    for (std::size_t index = 0; index < keep.size(); ++index) {
        keep[index] = static_cast<char>('a' + index * 7 % 26);
    }
    // A descriptor positioned inside its file, as a script that read part of it leaves it.
    const std::string inside = "exec 1<>\"$F\"; dd of=/dev/null bs=100000 count=1 status=none <&1; ";
    // Another process holding the file open, in the file's folder, whose id stands for OTHER.
    const std::string other = "cd \"${F%/*}\" && { sleep 30 3>>\"$F\" & } && set -- \"${@//OTHER/$!}\"; "
                              "printf %s $! >other.pid; sleep 0.2; \"$@\"; s=$?; kill $!; exit $s";
    // The same, in a mount namespace of its own (a container's view of the files).
    std::string contained = other;
    contained.replace(contained.find("sleep 30"), 8, "unshare -m sleep 30");
    const bool namespaces = spkg_test::runProcess({"unshare", "-m", "true"}).status == 0;
    std::vector<Case> cases = {
        {"thread-self", "/proc/thread-self/fd/3", "exec \"$@\" 3>>\"$F\"", log, "", {}},
        {"own task", "/proc/PIDX/task/PIDX/fd/3", "exec \"$@\" 3>>\"$F\"", log, "", {}},
        {"the tool's own",
         verifying() ? "/dev/fd/4" : "/dev/fd/3",
         "exec \"$@\"",
         log,
         "No such file or directory",
         {"-m", path("meta.json")}},
        {"closed at start", "/dev/stdout", "exec \"$@\" >&-", log, "Bad file descriptor", {}},
        {"file size limit", "/dev/stdout", "ulimit -f 250; exec \"$@\" >>\"$F\"", log, "File too large", {}},
        {"full file system",
         "/dev/stdout",
         "exec \"$@\" >>\"$F\"",
         small / "log",
         "No space left on device",
         {}},
        {"1<> inside, file size limit",
         "/dev/stdout",
         "ulimit -f 250; " + inside + "exec \"$@\"",
         log,
         "File too large",
         {}},
        {"1<> inside, full file system",
         "/dev/stdout",
         inside + "exec \"$@\"",
         small / "log",
         "No space left on device",
         {}},
        {"another process's descriptor",
         "/proc/OTHER/fd/3",
         other,
         log,
         "it is a link into the files of another process",
         {}},
        {"another task's descriptor",
         "/proc/OTHER/task/OTHER/fd/3",
         other,
         log,
         "it is a link into the files of another process",
         {}},
        {"another process's working folder",
         "/proc/OTHER/cwd/out",
         other,
         log,
         "it is a link into the files of another process",
         {}},
        {"another process's root",
         "/proc/OTHER/root" + path("out"),
         other,
         log,
         "it is a link into the files of another process",
         {}},
        {"the root of a process in its own mount namespace",
         "/proc/OTHER/root" + path("out"),
         contained,
         log,
         "it is a link into the files of another process",
         {}},
    };
    for (const Case& c : cases) {
        if (c.shell == contained && !namespaces) {
            std::cout << "[  SKIPPED ] " << c.name << ": unshare -m cannot make a mount namespace here\n";
            continue;
        }
        if (c.file == small / "log") {
            if (!mounted) {
                std::cout << "[  SKIPPED ] the full file system: no tmpfs can be mounted here\n";
                continue;
            }
            writeFile(small / "filler", Bytes(300000, 'f'));
        }
        writeFile(c.file, toBytes(keep));
        const ino_t inode = statusOf(c.file).st_ino;
        // The shell puts its own id, which the tool keeps through exec, in place of PIDX, and closes
        // what the test inherited, so that the tool's own descriptors start at 3.
        std::vector<std::string> argv = {
            "bash", "-c",
            "F=$1; shift; set -- \"${@//PIDX/$$}\"; exec 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-; " + c.shell,
            "bash", c.file.string()};
        const std::vector<std::string> tool =
            command(c.output, verifying() ? c.verifyOptions : std::vector<std::string>{});
        argv.insert(argv.end(), tool.begin(), tool.end());
        const ProcessResult result = spkg_test::runProcess(argv);
        const Bytes now = readFile(c.file);
        // The message names the other process by its id, which the shell wrote down.
        std::string shown = c.output;
        for (std::size_t at; (at = shown.find("OTHER")) != std::string::npos;) {
            shown.replace(at, 5, spkg_test::toString(readFile(dir / "other.pid")));
        }
        if (c.reason.empty()) {
            EXPECT_EQ(result.status, 0) << c.name << ": " << result.err;
            ASSERT_GE(now.size(), keep.size()) << c.name;
            const std::span<const unsigned char> kept = std::span(now).first(keep.size());
            const std::span<const unsigned char> appended = std::span(now).subspan(keep.size());
            EXPECT_EQ(spkg_test::toString(Bytes(kept.begin(), kept.end())), keep) << c.name;
            EXPECT_TRUE(isOutput(Bytes(appended.begin(), appended.end()))) << c.name;
            EXPECT_EQ(statusOf(c.file).st_ino, inode) << c.name << ": renamed over";
        } else {
            EXPECT_EQ(result.status, refusal()) << c.name << ": " << result.err;
            EXPECT_EQ(result.err, refusalLine(shown, c.reason)) << c.name;
            EXPECT_TRUE(now == toBytes(keep))
                << c.name << ": the file changed, it holds " << now.size() << " bytes";
        }
        if (c.name == "the tool's own") {
            EXPECT_FALSE(fs::exists(dir / "meta.json")) << c.name;
        }
        EXPECT_FALSE(fs::exists(dir / "out")) << c.name << ": written into another process's folder";
    }

    // -m - with standard output closed at start: the metadata goes nowhere, and the run says so.
    if (verifying()) {
        std::vector<std::string> argv = {"sh", "-c", "exec \"$@\" >&-", "sh"};
        const std::vector<std::string> tool = command(path("out"), {"-m", "-"});
        argv.insert(argv.end(), tool.begin(), tool.end());
        const ProcessResult result = spkg_test::runProcess(argv);
        EXPECT_EQ(result.status, 6);
        EXPECT_EQ(result.err, "Could not write metadata to standard output: Bad file descriptor\n");
        EXPECT_FALSE(fs::exists(dir / "out"));
    }

    // /dev/stderr with standard error closed at start: refused as well (the line has nowhere to go),
    // never written into the /dev/null that holds its place.
    std::vector<std::string> argv = {"sh", "-c", "exec \"$@\" 2>&-", "sh"};
    const std::vector<std::string> tool = command("/dev/stderr");
    argv.insert(argv.end(), tool.begin(), tool.end());
    const ProcessResult result = spkg_test::runProcess(argv);
    EXPECT_EQ(result.status, refusal()) << "standard error closed at start";
    EXPECT_EQ(result.err, "");
}

// A descriptor of a folder, or one open for reading only, or only as a path, is refused before
// anything reaches standard output; so is one open for writing only, positioned before its file's
// end, when the caller may not read the file to keep what the write would overwrite.
TEST_P(StagingRulesTest, DescriptorThatCannotBeWrittenIsRefusedAtTheStart) {
    writeFile(dir / "log", toBytes("kept"));
    fs::create_directory(dir / "folder");
    ASSERT_EQ(::chmod(path("log").c_str(), 0622), 0);
    const std::string opener = "import os, sys\n"
                               "how = {'path': os.O_PATH, 'read': os.O_RDONLY, 'write': os.O_WRONLY, "
                               "'folder': os.O_RDONLY}[sys.argv[2]]\n"
                               "fd = os.open(sys.argv[1], how)\n"
                               "os.dup2(fd, 3)\n"
                               "os.set_inheritable(3, True)\n"
                               "os.execvp(sys.argv[3], sys.argv[3:])\n";
    const std::string unreadable =
        "it is positioned before its end, and what the write would overwrite cannot be "
        "read: Permission denied";
    for (const std::string how : {"read", "path", "write", "folder"}) {
        std::vector<std::string> argv =
            how == "write" ? asUser(otherUser) : std::vector<std::string>{"timeout", "30"};
        argv.insert(argv.end(), {"python3", "-c", opener, path(how == "folder" ? "folder" : "log"), how});
        const std::vector<std::string> tool = command(
            "/dev/fd/3", verifying() ? std::vector<std::string>{"-m", "-"} : std::vector<std::string>{});
        argv.insert(argv.end(), tool.begin(), tool.end());
        const ProcessResult result = spkg_test::runProcess(argv);
        EXPECT_EQ(result.status, refusal()) << how << ": " << result.err;
        EXPECT_EQ(result.err, refusalLine("/dev/fd/3", how == "write"    ? unreadable
                                                       : how == "folder" ? "Is a directory"
                                                                         : "Bad file descriptor"))
            << how;
        EXPECT_EQ(result.out, "") << how << ": written before the refusal";
        EXPECT_EQ(spkg_test::toString(readFile(dir / "log")), "kept") << how;
    }
}

// A chain of 40 symbolic links is followed; one of 41 is a loop.
TEST_P(StagingRulesTest, FortyLinksAreFollowedAndFortyOneRefused) {
    for (const int links : {40, 41}) {
        const fs::path chain = dir / ("chain" + std::to_string(links));
        fs::create_directory(chain);
        for (int link = 1; link <= links; ++link) {
            fs::create_symlink(link == links ? "target" : "l" + std::to_string(link + 1),
                               chain / ("l" + std::to_string(link)));
        }
        const ProcessResult result = run((chain / "l1").string());
        if (links == 40) {
            EXPECT_EQ(result.status, 0) << result.err;
            EXPECT_TRUE(isOutput(readFile(chain / "target")));
        } else {
            EXPECT_EQ(result.status, refusal());
            EXPECT_EQ(result.err, refusalLine((chain / "l1").string(), "Too many levels of symbolic links"));
            EXPECT_FALSE(fs::exists(chain / "target"));
        }
    }
}

// A FIFO swapped for another file between the tool's last look at it and its opening is refused:
// what was examined is what is written into, or nothing is.
TEST_P(StagingRulesTest, FifoSwappedBeforeTheOpenIsRefused) {
    if (verifying() && std::getenv("SPKG_VERIFY_COMMAND") != nullptr) {
        GTEST_SKIP() << "no library can be preloaded into a tool run through SPKG_VERIFY_COMMAND";
    }
    const fs::path fifo = dir / "swapped";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    const ProcessResult result = run(fifo.string(), {"env", spkg_test::sanitizerOptionsBehindATracer(),
                                                     std::string("LD_PRELOAD=") + SPKG_SWAP_ON_OPEN,
                                                     "SPKG_SWAP_NAME=swapped", "timeout", "30"});
    EXPECT_EQ(result.status, refusal()) << result.err;
    EXPECT_EQ(result.err,
              refusalLine(fifo.string(), "it was replaced by another file before it was written"));
    EXPECT_TRUE(S_ISREG(statusOf(fifo).st_mode)) << "the hook did not swap it";
    EXPECT_TRUE(readFile(fifo).empty());
}

// What another user does under the tool's hands, at the very open, is met as what it is: a FIFO
// swapped for a file that holds bytes (where /proc is missing, so that the FIFO is opened by name)
// is refused and the file left whole, one swapped for another FIFO refused without waiting for a
// reader, a folder on the way swapped for another refused before it is entered; a file to be
// replaced that is removed at the commit is written anew.
TEST_P(StagingRulesTest, WhatIsSwappedAtTheOpenIsMetAsItIs) {
    if (verifying() && std::getenv("SPKG_VERIFY_COMMAND") != nullptr) {
        GTEST_SKIP() << "no library can be preloaded into a tool run through SPKG_VERIFY_COMMAND";
    }
    enum class Before { Fifo, File, FolderOnTheWay };
    struct Case {
        const char* with; ///< SPKG_SWAP_WITH
        Before before;
        std::string output;
        const char* reason; ///< null when it is written
    };
    const char* const replaced = "it was replaced by another file before it was written";
    const std::vector<Case> cases = {
        {"text", Before::Fifo, "fifo1", replaced},
        {"fifo", Before::Fifo, "fifo2", replaced},
        {"folder", Before::FolderOnTheWay, "walked/out",
         "it was replaced by another object while its path was followed"},
        {"nothing", Before::File, "removed", nullptr},
    };
    for (const Case& c : cases) {
        const fs::path output = dir / c.output;
        const std::string swapped = c.before == Before::FolderOnTheWay ? "walked" : c.output;
        const std::string label = std::string(c.with) + " at " + c.output;
        switch (c.before) {
        case Before::Fifo:
            ASSERT_EQ(::mkfifo(output.c_str(), 0666), 0);
            break;
        case Before::File:
            writeFile(output, toBytes("old"));
            break;
        case Before::FolderOnTheWay:
            fs::create_directory(output.parent_path());
            break;
        }
        const ProcessResult result =
            run(output.string(), {"env", spkg_test::sanitizerOptionsBehindATracer(),
                                  std::string("LD_PRELOAD=") + SPKG_SWAP_ON_OPEN, "SPKG_SWAP_NAME=" + swapped,
                                  std::string("SPKG_SWAP_WITH=") + c.with, "timeout", "20"});
        if (c.reason != nullptr) {
            EXPECT_EQ(result.status, refusal()) << label << " (124: it waited): " << result.err;
            EXPECT_EQ(result.err, refusalLine(output.string(), c.reason)) << label;
        } else {
            EXPECT_EQ(result.status, 0) << label << ": " << result.err;
            EXPECT_TRUE(isOutput(readFile(output))) << label;
        }
        switch (c.before) {
        case Before::Fifo:
            if (std::string(c.with) == "text") {
                EXPECT_EQ(spkg_test::toString(readFile(output)), "planted") << label << ": emptied";
            } else {
                EXPECT_TRUE(S_ISFIFO(statusOf(output).st_mode)) << label << ": the hook did not swap it";
            }
            break;
        case Before::FolderOnTheWay:
            EXPECT_TRUE(spkg_test::namesIn(output.parent_path()).empty()) << label << ": written into it";
            EXPECT_TRUE(spkg_test::namesIn(dir / "walked.moved").empty()) << label;
            break;
        case Before::File:
            break;
        }
        EXPECT_TRUE(spkg_test::hiddenEntries(dir.path()).empty()) << label << ": a staging file is left";
    }
}

// Every signal whose default action ends the process removes the named staging file first, then
// ends the tool as it would have (SIGINT, SIGTERM and SIGHUP: PackTest and StagedFileTest).
TEST_P(StagingRulesTest, EveryEndingSignalRemovesTheStaging) {
    if (verifying() && std::getenv("SPKG_VERIFY_COMMAND") != nullptr) {
        GTEST_SKIP() << "the fallback cannot be forced in a tool run through SPKG_VERIFY_COMMAND";
    }
    std::vector<int> signals = {SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,  SIGUSR1,
                                SIGSEGV,   SIGUSR2, SIGPIPE, SIGALRM, SIGSTKFLT, SIGXCPU, SIGXFSZ,
                                SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS};
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) {
        signals.push_back(signal);
    }
    const std::string prefix = verifying() ? ".spkg-verify." : ".spkg-pack.";
    for (const int signal : signals) {
        const std::string label = "signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
        const fs::path folder = dir / ("signal" + std::to_string(signal));
        fs::create_directory(folder);
        const fs::path marker = dir / ("held" + std::to_string(signal));
        bool sent = false;
        ProcessOptions options;
        options.whileRunning = [&](pid_t pid) {
            // Held at the staging file's fsync until the signal ends it: the signal comes first.
            for (const std::string& hidden :
                 appeared(marker, pid) ? spkg_test::hiddenEntries(folder) : std::vector<std::string>{}) {
                if (hidden.starts_with(prefix)) {
                    pid_t tool = 0;
                    std::from_chars(hidden.data() + prefix.size(), hidden.data() + hidden.size(), tool);
                    sent = tool > 0 && ::kill(tool, signal) == 0;
                }
            }
            if (!sent) {
                fs::remove(marker); // let it go on
            }
        };
        std::vector<std::string> wrapper = {"sh", "-c", "ulimit -c 0 && exec \"$@\"", "sh"};
        const std::vector<std::string> held = heldAtTheFirstFsync(toolFile(), marker);
        wrapper.insert(wrapper.end(), held.begin(), held.end());
        const ProcessResult result = run((folder / "out").string(), wrapper, options);
        EXPECT_TRUE(sent) << label << ": no named staging file was seen";
        EXPECT_EQ(result.status, 128 + signal) << label << ": " << result.err;
        EXPECT_TRUE(spkg_test::hiddenEntries(folder).empty()) << label << ": a staging file is left";
        EXPECT_FALSE(fs::exists(folder / "out")) << label;
    }
}

/// Whether the process `pid` has set up its own handling of `signal` (its SigCgt in /proc).
bool catches(pid_t pid, int signal) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("SigCgt:")) {
            return ((std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1) != 0;
        }
    }
    return false;
}

// A signal the caller ignores (nohup, a service manager) stays ignored: sent while the tool waits
// for the reader of its FIFO, once its own handlers are in place, it does not end the run.
TEST_P(StagingRulesTest, SignalTheCallerIgnoresDoesNotEndTheTool) {
    if (verifying() && std::getenv("SPKG_VERIFY_COMMAND") != nullptr) {
        GTEST_SKIP() << "a tool run through SPKG_VERIFY_COMMAND is not the process the signal reaches";
    }
    for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1}) {
        const std::string label = "signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
        const fs::path fifo = dir / ("fifo" + std::to_string(signal));
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
        Bytes read;
        bool sent = false;
        ProcessOptions options;
        options.ignoredSignals = {signal};
        options.whileRunning = [&](pid_t pid) {
            // The handlers of the signals the tool does not ignore are set up together, at its start.
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!catches(pid, SIGRTMAX) && !spkg_test::processEnded(pid) &&
                   std::chrono::steady_clock::now() < end) {
                ::usleep(1000);
            }
            sent = catches(pid, SIGRTMAX) && ::kill(pid, signal) == 0;
            read = readFifo(fifo);
        };
        const ProcessResult result = run(fifo.string(), {}, options);
        EXPECT_TRUE(sent) << label << ": the tool never set up its handlers";
        EXPECT_EQ(result.status, 0) << label << ": " << result.err;
        EXPECT_TRUE(isOutput(read)) << label;
    }
}

/// A file's ACL as getfacl prints it, without the header naming the file.
std::string aclOf(const fs::path& file) {
    const ProcessResult result =
        spkg_test::runProcess({"getfacl", "--omit-header", "--absolute-names", file.string()});
    EXPECT_EQ(result.status, 0) << file << ": " << result.err;
    return result.out;
}

// A replaced file keeps its access ACL (a group shut out, a named user let in); a new file gets what
// a shell redirect gives it in its folder: the folder's default ACL, not narrowed by the umask.
TEST_P(StagingRulesTest, AclsAreKeptAndNewFilesGetWhatARedirectGives) {
    if (spkg_test::runProcess({"sh", "-c", "command -v setfacl && command -v getfacl"}).status != 0) {
        GTEST_SKIP() << "setfacl and getfacl are not installed (the acl package)";
    }
    const fs::path folder = dir / "acl";
    fs::create_directory(folder);
    writeFile(folder / "old", toBytes("old"));
    if (spkg_test::runProcess({"setfacl", "-m", "u:4242:rw-,g::---,m::rw-", (folder / "old").string()})
            .status != 0) {
        GTEST_SKIP() << "the test's file system keeps no ACLs";
    }
    const std::vector<std::string> umask022 = {"sh", "-c", "umask 022 && exec \"$@\"", "sh", "timeout", "30"};
    const std::string kept = aclOf(folder / "old");
    ProcessResult result = run((folder / "old").string(), umask022);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(isOutput(readFile(folder / "old")));
    EXPECT_EQ(aclOf(folder / "old"), kept) << "the replaced file's ACL";

    ASSERT_EQ(spkg_test::runProcess({"setfacl", "-d", "-m", "u:4242:rw-,m::rw-", folder.string()}).status, 0);
    ASSERT_EQ(
        spkg_test::runProcess({"sh", "-c", "umask 022 && : >\"$1\"", "sh", (folder / "redirect").string()})
            .status,
        0);
    result = run((folder / "new").string(), umask022);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(isOutput(readFile(folder / "new")));
    EXPECT_EQ(aclOf(folder / "new"), aclOf(folder / "redirect")) << "the new file's ACL";
    EXPECT_EQ(statusOf(folder / "new").st_mode, statusOf(folder / "redirect").st_mode);
    EXPECT_TRUE(spkg_test::hiddenEntries(folder).empty());
}

// A drop folder (write and search, no read) takes a new file from the tool as from a shell redirect;
// so does an append-only one whose attributes the tool is not told (statx fails, and the folder
// cannot be read to ask its flags): the new file gets its name straight from the nameless staging
// file, and no staging name is left behind.
TEST_P(StagingRulesTest, DropFolderTakesANewFile) {
    struct Attributes {
        fs::path path;
        ~Attributes() { setAttributes(path, 0); }
    } attributes{dir / "append-only"};
    const std::vector<std::string> untold = injecting("statx", "error=ENOSYS");
    for (const std::string name : {"drop", "append-only"}) {
        const fs::path drop = dir / name;
        fs::create_directory(drop);
        ASSERT_EQ(::chmod(drop.c_str(), 01733), 0);
        std::vector<std::string> wrapper = asUser(otherUser);
        if (name == "append-only") {
            ASSERT_TRUE(setAttributes(drop, FS_APPEND_FL)) << "the test's file system has no attributes";
            wrapper.insert(wrapper.end(), untold.begin(), untold.end());
        }
        const ProcessResult result = run((drop / "new").string(), wrapper);
        EXPECT_EQ(result.status, 0) << name << ": " << result.err;
        EXPECT_TRUE(isOutput(readFile(drop / "new"))) << name;
        EXPECT_EQ(statusOf(drop / "new").st_uid, otherUser) << name;
        EXPECT_EQ(spkg_test::namesIn(drop), (std::set<std::string>{"new"})) << name;
    }
}

// A relative destination is judged as if its whole path were written out, from / through every
// folder to the working folder; where that path cannot be walked, or does not lead to the working
// folder, the destination is refused and the message says why.
TEST_P(StagingRulesTest, WorkingFolderIsJudgedFromTheRoot) {
    const fs::path closed = dir / "closed";
    fs::create_directories(closed / "inner");
    ASSERT_EQ(::chmod(closed.c_str(), 0700), 0);
    ASSERT_EQ(::chown((closed / "inner").c_str(), otherUser, otherUser), 0);
    fs::create_directories(dir / "own");
    ASSERT_EQ(::chown(path("own").c_str(), otherUser, otherUser), 0);
    fs::create_directories(dir / "covered");
    fs::create_directories(dir / "bound");
    fs::create_directories(dir / "elsewhere");
    struct Case {
        std::string name;
        fs::path workingFolder;
        std::vector<std::string> wrapper; ///< how the tool is started there
        std::string reason;               ///< empty when "out" there is written
    };
    const std::vector<std::string> removed = {"sh", "-c", "rmdir \"$PWD\" && exec \"$@\"", "sh"};
    // The working folder covered by a mount after the shell went there: its path leads to the mount.
    const std::vector<std::string> covered = {
        "sh", "-c", "mount -t tmpfs tmpfs \"$PWD\" || exit 99; \"$@\"; s=$?; umount \"$PWD\"; exit $s", "sh"};
    // Or by another folder of the same file system, bound there.
    const std::vector<std::string> bound = {
        "sh", "-c", "mount --bind \"$0\" \"$PWD\" || exit 99; \"$@\"; s=$?; umount \"$PWD\"; exit $s",
        path("elsewhere")};
    const std::vector<Case> cases = {
        {"root's own folder", dir.path(), {}, ""},
        {"a user's own folder", dir / "own", asUser(otherUser), ""},
        {"removed", dir / "gone", removed,
         "the working folder has no path from /: No such file or directory"},
        {"a folder on the way the caller may not search", closed / "inner", asUser(otherUser),
         "the path from / to the working folder cannot be walked: Permission denied"},
        {"covered by a mount", dir / "covered", covered,
         "the path from / does not lead to the working folder"},
        {"covered by a folder bound there", dir / "bound", bound,
         "the path from / does not lead to the working folder"},
    };
    for (const Case& c : cases) {
        fs::create_directories(dir / "gone");
        ProcessOptions options;
        options.workingDirectory = c.workingFolder;
        std::vector<std::string> argv = c.wrapper;
        const std::vector<std::string> tool = command("out");
        argv.insert(argv.end(), tool.begin(), tool.end());
        const ProcessResult result = spkg_test::runProcess(argv, options);
        if (result.status == 99) {
            std::cout << "[  SKIPPED ] " << c.name << ": nothing can be mounted here\n";
            continue;
        }
        if (c.reason.empty()) {
            EXPECT_EQ(result.status, 0) << c.name << ": " << result.err;
            EXPECT_TRUE(isOutput(readFile(c.workingFolder / "out"))) << c.name;
        } else {
            EXPECT_EQ(result.status, refusal()) << c.name << ": " << result.err;
            EXPECT_EQ(result.err, refusalLine("out", c.reason)) << c.name;
            EXPECT_FALSE(fs::exists(c.workingFolder / "out")) << c.name;
        }
    }
    EXPECT_TRUE(spkg_test::namesIn(dir / "covered").empty());
    EXPECT_TRUE(spkg_test::namesIn(dir / "elsewhere").empty());
}

// When a pipe took part of the content before it failed, the message says how many bytes it took;
// a write that takes nothing (as a driver may answer) is an I/O error at once, not asked again for
// ever, whether it is the staging file's or the stream's.
TEST_P(StagingRulesTest, WhatAStreamTookIsToldAndAWriteOfNothingFails) {
    const std::vector<std::string> tool = command("/dev/stdout");
    std::string script = "set -o pipefail; ";
    for (const std::string& word : tool) {
        script += "'" + word + "' ";
    }
    ProcessResult result = spkg_test::runProcess({"bash", "-c", script + "| head -c 1000 >/dev/null"});
    EXPECT_EQ(result.status, refusal()) << result.err;
    const std::string prefix = refusalLine("/dev/stdout", "Broken pipe, after it took ");
    ASSERT_EQ(result.err.substr(0, prefix.size() - 1), prefix.substr(0, prefix.size() - 1)) << result.err;
    // "N of the M bytes": the two counts, read from the message.
    const std::string counts = result.err.substr(prefix.size() - 1);
    std::size_t taken = 0;
    std::size_t total = 0;
    const char* const end = counts.data() + counts.size();
    const auto first = std::from_chars(counts.data(), end, taken);
    ASSERT_EQ(first.ec, std::errc()) << result.err;
    const std::string_view between = " of the ";
    ASSERT_EQ(
        std::string_view(first.ptr, static_cast<std::size_t>(end - first.ptr)).substr(0, between.size()),
        between)
        << result.err;
    ASSERT_EQ(std::from_chars(first.ptr + between.size(), end, total).ec, std::errc()) << result.err;
    EXPECT_GE(taken, 1000u) << result.err;
    EXPECT_LT(taken, total) << result.err;
    EXPECT_EQ(result.err, prefix.substr(0, prefix.size() - 1) + std::to_string(taken) + " of the " +
                              std::to_string(total) + " bytes\n");

    // The stream's write is taken away only where it goes to the sink (-P): a sanitizer's runtime
    // writes to pipes of its own to probe memory.
    const std::string sink = path("sink");
    for (const auto& [call, output] :
         {std::pair<std::string, std::string>{"write", "/dev/fd/3"}, {"pwrite64", path("out")}}) {
        std::vector<std::string> wrapper = {
            "bash", "-c", "F=$1; shift; exec \"$@\" 3>\"$F\"", "bash", sink, "timeout", "30"};
        const std::vector<std::string> tracer = injecting(call, "retval=0:when=1");
        wrapper.insert(wrapper.end(), tracer.begin(), tracer.end());
        if (call == "write") {
            wrapper.insert(wrapper.end(), {"-P", sink});
        }
        result = run(output, wrapper);
        EXPECT_EQ(result.status, refusal()) << call << " (124: it asked again for ever): " << result.err;
        EXPECT_EQ(result.err, refusalLine(output, "Input/output error")) << call;
        EXPECT_TRUE(readFile(sink).empty()) << call;
        EXPECT_FALSE(fs::exists(dir / "out")) << call;
    }
}

// The owner of a sticky folder that only it can write may replace any file in it, another user's
// too, as a rename of its own would.
TEST_P(StagingRulesTest, StickyFolderOwnerReplacesAFileInIt) {
    const fs::path own = dir / "sticky";
    fs::create_directory(own);
    ASSERT_EQ(::chown(own.c_str(), otherUser, otherUser), 0);
    ASSERT_EQ(::chmod(own.c_str(), 01755), 0);
    writeFile(own / "theirs", toBytes("old"));
    ASSERT_EQ(::chown((own / "theirs").c_str(), thirdUser, thirdUser), 0);
    ASSERT_EQ(::chmod((own / "theirs").c_str(), 0666), 0);
    const ProcessResult result = run((own / "theirs").string(), asUser(otherUser));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(isOutput(readFile(own / "theirs")));
    EXPECT_TRUE(spkg_test::hiddenEntries(own).empty());
}

INSTANTIATE_TEST_SUITE_P(BothTools, StagingRulesTest, testing::Values(Tool::Verify, Tool::Pack), toolName);

} // namespace
