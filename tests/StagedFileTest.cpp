// SPDX-License-Identifier: Apache-2.0
// The staging unit in the process: what a streaming extraction relies on (a restart, a discard that
// leaves nothing behind, by name or on the disk), and the hidden staging names that SIGINT, SIGTERM
// and SIGHUP remove before the process dies of them.
#include "io/StagedFile.h"
#include "io/StagingName.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Korvane::Tavrosk::StagedFile;
using Korvane::Tavrosk::StagingName;
using spkg_test::namesIn;
using spkg_test::readFile;
using spkg_test::TempDir;
using spkg_test::toBytes;
using spkg_test::writeFile;

constexpr uid_t otherUser = 65534; // nobody

bool write(StagedFile& file, const std::string& text) {
    return file.write(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

/// The files this process holds open under `folder`: a staging file, named or not, shows here.
std::vector<std::string> openFilesIn(const fs::path& folder) {
    std::vector<std::string> open;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::string target = fs::read_symlink(entry.path(), error).string();
        if (!error && target.rfind(folder.string() + "/", 0) == 0) {
            open.push_back(target);
        }
    }
    return open;
}

// A later record of the same type replaces an earlier one: the staging starts again from nothing.
TEST(StagedFile, RestartStartsAgainAtOffsetZero) {
    TempDir dir;
    writeFile(dir / "out", toBytes("old"));
    StagedFile file((dir / "out").string());
    ASSERT_TRUE(file.prepare({})) << file.reason();
    ASSERT_TRUE(write(file, "a first version, longer than the second"));
    ASSERT_TRUE(file.restart()) << file.reason();
    ASSERT_TRUE(write(file, "second"));
    ASSERT_TRUE(file.sync() && file.commit()) << file.reason();
    EXPECT_EQ(spkg_test::toString(readFile(dir / "out")), "second");
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"out"}));
}

// Discarded, neither a staged file nor a private stream staging keeps a name or disk space.
TEST(StagedFile, DiscardLeavesNothingBehind) {
    TempDir dir;
    fs::create_directory(dir / "tmp");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    writeFile(dir / "old", toBytes("old"));
    const char* configured = std::getenv("TMPDIR");
    const std::string previous = configured != nullptr ? configured : "";
    ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
    const std::set<std::string> before = namesIn(dir.path());
    StagedFile replaced((dir / "old").string());
    StagedFile created((dir / "new").string());
    StagedFile streamed((dir / "fifo").string());
    for (StagedFile* file : {&replaced, &created, &streamed}) {
        ASSERT_TRUE(file->prepare({})) << file->reason();
    }
    EXPECT_EQ(streamed.commitKind(), StagedFile::Commit::Stream);
    for (StagedFile* file : {&replaced, &created, &streamed}) {
        ASSERT_TRUE(write(*file, std::string(1 << 20, 'x')));
        ASSERT_TRUE(file->sync()) << file->reason();
    }
    EXPECT_EQ(openFilesIn(dir.path()).size(), 3u) << "the three staging files are open";
    for (StagedFile* file : {&replaced, &created, &streamed}) {
        file->discard();
    }
    EXPECT_EQ(openFilesIn(dir.path()), std::vector<std::string>{});
    EXPECT_EQ(namesIn(dir.path()), before);
    EXPECT_TRUE(namesIn(dir / "tmp").empty());
    EXPECT_EQ(spkg_test::toString(readFile(dir / "old")), "old");
    EXPECT_FALSE(replaced.commit()) << "nothing is left to commit";
    configured != nullptr ? ::setenv("TMPDIR", previous.c_str(), 1) : ::unsetenv("TMPDIR");
}

// Without a staging, prepared or not, nothing is taken and nothing is written; the first reason
// of a failure is the one kept. An empty write is no write.
TEST(StagedFile, NothingIsWrittenWithoutAStaging) {
    TempDir dir;
    StagedFile unprepared((dir / "out").string());
    EXPECT_FALSE(write(unprepared, "x"));
    EXPECT_EQ(unprepared.reason(), "nothing is staged");
    EXPECT_FALSE(unprepared.sync());
    EXPECT_FALSE(unprepared.commit());
    StagedFile refused((dir / "missing" / "out").string());
    EXPECT_FALSE(refused.prepare({}));
    EXPECT_EQ(refused.reason(), "No such file or directory");
    EXPECT_FALSE(write(refused, "x"));
    EXPECT_FALSE(refused.sync());
    EXPECT_EQ(refused.reason(), "No such file or directory");
    EXPECT_TRUE(namesIn(dir.path()).empty());

    StagedFile empty((dir / "empty").string());
    ASSERT_TRUE(empty.prepare({})) << empty.reason();
    EXPECT_TRUE(empty.write(nullptr, 0));
    ASSERT_TRUE(empty.sync() && empty.commit()) << empty.reason();
    EXPECT_TRUE(readFile(dir / "empty").empty());
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"empty"}));
}

// An empty TMPDIR is no folder: a private staging goes to /tmp, and nothing stays there.
TEST(StagedFile, EmptyTmpdirStagesInTmp) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    const char* configured = std::getenv("TMPDIR");
    const std::string previous = configured != nullptr ? configured : "";
    ::setenv("TMPDIR", "", 1);
    // The files open in /tmp, but for the destination's folder (which may lie there too).
    const auto stagedInTmp = [&] {
        std::vector<std::string> open = openFilesIn("/tmp");
        std::erase_if(open, [&](const std::string& file) { return file.starts_with(dir.path().string()); });
        return open.size();
    };
    const std::size_t before = stagedInTmp();
    StagedFile streamed((dir / "fifo").string());
    EXPECT_TRUE(streamed.prepare({})) << streamed.reason();
    EXPECT_EQ(stagedInTmp(), before + 1) << "the staging file is open in /tmp";
    streamed.discard();
    EXPECT_EQ(stagedInTmp(), before);
    configured != nullptr ? ::setenv("TMPDIR", previous.c_str(), 1) : ::unsetenv("TMPDIR");
}

/// In a child process: without /proc and as another user, a nameless file could not be named
/// later, so the staging file takes a hidden name; then `signal` comes. Exits 1 when the staging
/// could not be made as planned.
[[noreturn]] void stageUnderAHiddenNameAndReceive(const fs::path& folder, int signal) {
    const bool alone = ::unshare(CLONE_NEWNS) == 0 &&
                       ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                       ::mount("none", "/proc", "tmpfs", 0, nullptr) == 0 && ::setgid(otherUser) == 0 &&
                       ::setuid(otherUser) == 0;
    StagingName::install("spkg-test");
    StagedFile file((folder / "out").string());
    if (!alone || !file.prepare({}) || !write(file, "staged") || namesIn(folder).size() != 1) {
        std::_Exit(1);
    }
    ::raise(signal);
    std::_Exit(2);
}

TEST(StagingName, SignalsRemoveHiddenStagingNamesAndEndTheProcess) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        TempDir dir;
        ASSERT_EQ(::chown(dir.path().c_str(), otherUser, otherUser), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            stageUnderAHiddenNameAndReceive(dir.path(), signal);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal)
            << "signal " << signal << ": exit status " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        EXPECT_TRUE(namesIn(dir.path()).empty()) << "signal " << signal << ": the staging name is left";
    }
}

} // namespace
