// SPDX-License-Identifier: Apache-2.0
// Every system call a genuine run makes, failed once: for each kind of destination, a first run
// counts the calls that the preloaded hook (tests/support/FailCall.cpp) takes over, then each of
// them is failed in a run of its own. Whatever fails, the tool ends with the status of what failed
// (the package 3, the key 2, a destination 6; spkg-pack 2 for all), says so in one line naming the
// destination and the error, leaves every destination as it was or names what it had already
// written, leaves no staging file behind, and neither hangs nor dies of a signal.
#include "support/PackageForge.h"
#include "support/Process.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

namespace fs = std::filesystem;
namespace Pack = Korvane::Tavrosk::Pack;
using Pack::Bytes;
using spkg_test::ProcessOptions;
using spkg_test::ProcessResult;
using spkg_test::readFile;
using spkg_test::TempDir;
using spkg_test::toBytes;
using spkg_test::toString;
using spkg_test::writeFile;

enum class Tool { Verify, Pack };
/// Where the output goes; a drop folder (write and search, no read) takes a new file from another
/// user, whose staging the tool links in through /proc and whose folder it syncs as a file system.
enum class Kind {
    NewFile,
    ReplacedFile,
    FileBehindALink,
    Descriptor,
    Pipe,
    Fifo,
    DevNull,
    StandardOutput,
    DropFolder,
    NamedStaging,          ///< a new file, on a file system without nameless files (O_TMPFILE)
    NamedPrivateStaging,   ///< a descriptor, its private staging without nameless files
    ReplacedFileWithAnAcl, ///< a replaced file whose access ACL the new one takes
    RelativePath,          ///< a new file named from the working folder, walked from /
    WriteOnlyDescriptor    ///< a descriptor open for writing only: read anew to keep what it overwrites
};

struct Param {
    Tool tool;
    Kind kind;
};

const char* const kindNames[] = {"NewFile",
                                 "ReplacedFile",
                                 "FileBehindALink",
                                 "Descriptor",
                                 "Pipe",
                                 "Fifo",
                                 "DevNull",
                                 "StandardOutput",
                                 "DropFolder",
                                 "NamedStaging",
                                 "NamedPrivateStaging",
                                 "ReplacedFileWithAnAcl",
                                 "RelativePath",
                                 "WriteOnlyDescriptor"};
constexpr Kind lastKind = Kind::WriteOnlyDescriptor;
static_assert(std::size(kindNames) == static_cast<std::size_t>(lastKind) + 1);

std::string paramName(const testing::TestParamInfo<Param>& info) {
    return std::string(info.param.tool == Tool::Verify ? "Verify" : "Pack") +
           kindNames[static_cast<int>(info.param.kind)];
}

void PrintTo(const Param& param, std::ostream* out) {
    *out << (param.tool == Tool::Verify ? "spkg-verify " : "spkg-pack ")
         << kindNames[static_cast<int>(param.kind)];
}

const std::string json = R"({"release":"7"})";

/// One call the hook took over: the function's name, its count among calls of that name, and
/// what it acted on.
struct Call {
    std::string function;
    unsigned long count = 0;
    std::string object;
};

/// The calls of a hook's log, and whether one of them was failed.
struct Log {
    std::vector<Call> calls;
    bool failed = false;
};

Log readLog(const fs::path& path) {
    Log log;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        Call call;
        std::string count;
        std::getline(fields, call.function, '\t');
        std::getline(fields, count, '\t');
        std::getline(fields, call.object);
        if (call.function == "failed") {
            log.failed = true;
            continue;
        }
        call.count = std::strtoul(count.c_str(), nullptr, 10);
        log.calls.push_back(call);
    }
    return log;
}

/// The errnos a failure of `function` is tried with: EIO, which nothing expects, and those that the
/// tools tell apart (a file system without a feature, a name taken, an interrupted call, a full
/// disk). Each is one the call can meet without having done anything.
std::vector<int> errnosFor(const std::string& function) {
    static const std::map<std::string, std::vector<int>> distinguished = {
        {"fsync", {EINVAL}},
        {"syncfs", {EINVAL}},
        {"fallocate", {EOPNOTSUPP, EINVAL, ENOSYS, ENODEV}},
        {"fcntl", {EMFILE}},
        {"fgetxattr", {ENODATA, EOPNOTSUPP, ERANGE, EBADF}},
        {"getxattr", {ENODATA, ERANGE}},
        {"fremovexattr", {ENODATA, EOPNOTSUPP}},
        {"openat", {EEXIST, EINTR}},
        {"linkat", {EEXIST}},
        {"read", {EINTR}},
        {"pread", {EINTR}},
        {"write", {EINTR, ENOSPC}},
        {"pwrite", {EINTR, ENOSPC}},
    };
    std::vector<int> errors = {EIO};
    if (const auto found = distinguished.find(function); found != distinguished.end()) {
        errors.insert(errors.end(), found->second.begin(), found->second.end());
    }
    return errors;
}

/// One place the tool writes to, and what it must hold after the run.
struct Destination {
    std::string shownName;                  ///< how the tool's message names it
    std::optional<fs::path> file;           ///< a file to read back, when it is one
    std::optional<Bytes> before;            ///< what the file held; none: it did not exist
    bool stream = false;                    ///< bytes written cannot be taken back (a pipe, a FIFO)
    std::function<bool(const Bytes&)> done; ///< whether bytes are the complete output
};

class FaultInjectionTest : public testing::TestWithParam<Param> {
protected:
    static void SetUpTestSuite() { key = new Pack::SigningKey(Pack::generateKey("prime256v1")); }
    static void TearDownTestSuite() { delete key; }

    void TearDown() override {
        if (writeOnly >= 0) {
            ::close(writeOnly);
        }
    }

    void SetUp() override {
        if (verifying() && std::getenv("SPKG_VERIFY_COMMAND") != nullptr) {
            GTEST_SKIP() << "no library can be preloaded into a tool run through SPKG_VERIFY_COMMAND";
        }
        payload = {0x50, 0x4B, 0x03, 0x04};
        payload.resize(3000, 'z');
        writeFile(dir / "payload.zip", payload);
        writeFile(dir / "meta.json", toBytes(json));
        writeFile(dir / "key.pem", toBytes(key->publicKeyPem()));
        writeFile(dir / "signing.pem", toBytes(key->privateKeyPem()));
        // A first payload record, larger than what the staging holds back, superseded by the real
        // one: its bytes are written out, then cut off the staged file.
        Bytes superseded = {0x50, 0x4B, 0x03, 0x04};
        superseded.resize(70000, 's');
        const Bytes region = spkg_test::concat({Pack::record(Pack::MetadataRecord, Pack::metadataData(json)),
                                                Pack::record(Pack::PayloadRecord, superseded),
                                                Pack::record(Pack::PayloadRecord, payload)});
        writeFile(dir / "pkg", Pack::signedPackage(*key, region));
        if (GetParam().kind == Kind::ReplacedFileWithAnAcl) {
            writeFile(dir / "acl", toBytes("acl"));
            if (spkg_test::runProcess({"setfacl", "-m", "u:4242:rw-", path("acl")}).status != 0) {
                GTEST_SKIP()
                    << "setfacl is missing (the acl package), or the test's file system keeps no ACLs";
            }
        }
        fs::create_directory(dir / "out");
        fs::create_directory(dir / "tmp");
        fs::create_directory(dir / "logs");
        // Another user runs the tool into a drop folder: it reads the inputs, and writes its log
        // and private staging files.
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        ASSERT_EQ(::chmod(path("tmp").c_str(), 01777), 0);
        ASSERT_EQ(::chmod(path("logs").c_str(), 01777), 0);
    }

    bool verifying() const { return GetParam().tool == Tool::Verify; }
    std::string path(const std::string& name) const { return (dir / name).string(); }

    /// Whether `bytes` are the tool's output for the payload destination.
    bool isOutput(const Bytes& bytes) const {
        if (verifying()) {
            return bytes == payload;
        }
        // A package (signed anew each time) that holds the payload's record.
        const Bytes record = Pack::record(Pack::PayloadRecord, payload);
        return bytes.size() > record.size() && Bytes(bytes.begin(), bytes.begin() + 6) == toBytes("VORKSF") &&
               std::search(bytes.begin(), bytes.end(), record.begin(), record.end()) != bytes.end();
    }

    /// Puts the destinations of this kind in place, as they were before every run.
    void prepareDestinations() {
        const fs::path out = dir / "out";
        fs::remove_all(out);
        fs::create_directory(out);
        // What a run said it left there goes before the next.
        for (const auto& left : fs::directory_iterator(dir / "tmp")) {
            fs::remove_all(left.path());
        }
        destinations.clear();
        if (writeOnly >= 0) {
            ::close(std::exchange(writeOnly, -1));
        }
        wrapper.clear();
        outputArgument.clear();
        metadataArguments.clear();
        const auto file = [&](const std::string& name, std::optional<Bytes> before, const fs::path& shown) {
            if (before) {
                writeFile(out / name, *before);
            }
            Destination d;
            d.shownName = shown.string();
            d.file = out / name;
            d.before = before;
            d.done = [this](const Bytes& bytes) { return isOutput(bytes); };
            return d;
        };
        if (verifying() && GetParam().kind != Kind::StandardOutput && GetParam().kind != Kind::DropFolder) {
            // The metadata, to a file it replaces, committed with the payload.
            Destination metadata = file("meta", toBytes("old metadata"), out / "meta");
            metadata.done = [](const Bytes& bytes) { return bytes == toBytes(json); };
            destinations.push_back(metadata);
            metadataArguments = {"-m", (out / "meta").string()};
        }
        switch (GetParam().kind) {
        case Kind::NewFile:
        case Kind::NamedStaging:
            destinations.push_back(file("new", std::nullopt, out / "new"));
            outputArgument = (out / "new").string();
            break;
        case Kind::ReplacedFile:
        case Kind::StandardOutput:
            destinations.push_back(file("old", toBytes("old payload"), out / "old"));
            outputArgument = (out / "old").string();
            break;
        case Kind::WriteOnlyDescriptor:
            destinations.push_back(file("held", toBytes("old"), "/dev/fd/3"));
            // Open here, without O_CLOEXEC, for the shell to make it descriptor 3.
            writeOnly = ::open((out / "held").c_str(), O_WRONLY);
            EXPECT_GE(writeOnly, 0);
            wrapper = {"sh", "-c", "exec 3>&\"$1\" && shift && exec \"$@\"", "sh", std::to_string(writeOnly)};
            outputArgument = "/dev/fd/3";
            break;
        case Kind::ReplacedFileWithAnAcl:
            destinations.push_back(file("old", toBytes("old payload"), out / "old"));
            // A named user let in, the group shut out: the new file gets the same.
            EXPECT_EQ(
                spkg_test::runProcess({"setfacl", "-m", "u:4242:rw-,g::---,m::rw-", (out / "old").string()})
                    .status,
                0);
            outputArgument = (out / "old").string();
            break;
        case Kind::RelativePath:
            destinations.push_back(file("new", std::nullopt, "out/new"));
            outputArgument = "out/new";
            break;
        case Kind::FileBehindALink:
            destinations.push_back(file("target", toBytes("old target"), out / "link"));
            fs::create_symlink("target", out / "link");
            outputArgument = (out / "link").string();
            break;
        case Kind::Descriptor:
        case Kind::NamedPrivateStaging:
            destinations.push_back(file("held", toBytes("old"), "/dev/fd/3"));
            wrapper = {"sh", "-c", "exec 3<>\"$1\" && shift && exec \"$@\"", "sh", (out / "held").string()};
            outputArgument = "/dev/fd/3";
            break;
        case Kind::Pipe: {
            Destination pipe;
            pipe.shownName = "/dev/stdout";
            pipe.stream = true;
            pipe.done = [this](const Bytes& bytes) { return isOutput(bytes); };
            destinations.push_back(pipe);
            outputArgument = "/dev/stdout";
            break;
        }
        case Kind::Fifo: {
            EXPECT_EQ(::mkfifo((out / "fifo").c_str(), 0600), 0);
            Destination fifo;
            fifo.shownName = (out / "fifo").string();
            fifo.stream = true;
            fifo.done = [this](const Bytes& bytes) { return isOutput(bytes); };
            destinations.push_back(fifo);
            outputArgument = fifo.shownName;
            break;
        }
        case Kind::DropFolder: {
            fs::create_directory(out / "drop");
            EXPECT_EQ(::chmod((out / "drop").c_str(), 01733), 0);
            destinations.push_back(file("drop/new", std::nullopt, out / "drop" / "new"));
            wrapper = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
            outputArgument = (out / "drop" / "new").string();
            break;
        }
        case Kind::DevNull: {
            // With standard input closed, the tool's first open is its /dev/null in its place.
            wrapper = {"sh", "-c", "exec 0<&- && exec \"$@\"", "sh"};
            Destination null;
            null.shownName = "/dev/null";
            destinations.push_back(null);
            outputArgument = "/dev/null";
            break;
        }
        }
        if (GetParam().kind == Kind::StandardOutput) {
            Destination standard;
            standard.shownName = "standard output";
            standard.stream = true;
            standard.done = [](const Bytes& bytes) { return bytes == toBytes(json); };
            destinations.insert(destinations.begin(), standard);
            metadataArguments = {"-m", "-"};
        }
    }

    /// Runs the tool once, with the hook's settings `settings`; the FIFO is read, standard output
    /// kept.
    ProcessResult run(const std::vector<std::string>& settings, Bytes& streamed) {
        const bool noTmpfile =
            GetParam().kind == Kind::NamedStaging || GetParam().kind == Kind::NamedPrivateStaging;
        const std::string preload =
            noTmpfile ? std::string(SPKG_NO_TMPFILE) + ":" + SPKG_FAIL_CALL : std::string(SPKG_FAIL_CALL);
        std::vector<std::string> argv = {"env",
                                         spkg_test::sanitizerOptionsBehindATracer(),
                                         "LD_PRELOAD=" + preload,
                                         verifying() ? "SPKG_FAULT_PROGRAM=spkg-verify"
                                                     : "SPKG_FAULT_PROGRAM=spkg-pack",
                                         "TMPDIR=" + path("tmp"),
                                         "SPKG_FAULT_LOG=" + path("logs/log")};
        argv.insert(argv.end(), settings.begin(), settings.end());
        argv.insert(argv.end(), {"timeout", "-s", "KILL", "60"});
        argv.insert(argv.end(), wrapper.begin(), wrapper.end());
        if (verifying()) {
            argv.insert(argv.end(), {spkg_test::verifyCommand().front(), path("pkg"), path("key.pem")});
        } else {
            argv.insert(argv.end(), {spkg_test::packTool().string(), "-k", path("signing.pem"), "-p",
                                     path("payload.zip"), "-m", path("meta.json")});
        }
        argv.insert(argv.end(), metadataArguments.begin(), metadataArguments.end());
        argv.insert(argv.end(), {"-o", outputArgument});
        fs::remove(dir / "logs" / "log");
        // The FIFO's reading end is open before the tool starts, and holds all it writes.
        int fifo = -1;
        if (GetParam().kind == Kind::Fifo) {
            fifo = ::open(path("out/fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            EXPECT_GE(fifo, 0);
        }
        ProcessOptions options;
        options.workingDirectory = dir.path(); // where "out/new" is
        ProcessResult result = spkg_test::runProcess(argv, options);
        streamed = toBytes(result.out);
        if (fifo >= 0) {
            streamed.clear();
            unsigned char buffer[65536];
            for (ssize_t n; (n = ::read(fifo, buffer, sizeof buffer)) > 0;) {
                streamed.insert(streamed.end(), buffer, buffer + n);
            }
            ::close(fifo);
        }
        return result;
    }

    /// The calls of a genuine run, which must succeed, in their order (none when it failed); what it
    /// streamed goes to `streamed`.
    std::vector<Call> genuineCalls(Bytes& streamed) {
        prepareDestinations();
        const ProcessResult genuine = run({}, streamed);
        EXPECT_EQ(genuine.status, 0) << genuine.err;
        return genuine.status == 0 ? readLog(dir / "logs" / "log").calls : std::vector<Call>{};
    }

    /// Whether `call` is the start's open of /dev/null in place of a closed standard descriptor,
    /// after which the tool stops at once, saying nothing.
    static bool atTheStart(const Call& call) {
        return call.function == "openat" && call.count == 1 && call.object == "/dev/null";
    }

    /// The status a failure of `call` must end the run with.
    int statusFor(const Call& call) const {
        if (!verifying()) {
            return 2;
        }
        if (atTheStart(call)) {
            return 7;
        }
        if (call.object == path("pkg")) {
            return 3;
        }
        return call.object == path("key.pem") ? 2 : 6;
    }

    /// Checks one run in which `call` failed.
    void check(const Call& call, int error, const ProcessResult& result, const Bytes& streamed,
               std::map<std::string, int>& outcomes) {
        const std::string label = call.function + " #" + std::to_string(call.count) + " on " + call.object;
        SCOPED_TRACE(label);
        ASSERT_LT(result.status, 128) << "ended by a signal (or hung until killed): " << result.err;
        if (result.status == 0) {
            ++outcomes["0 (the failure changed nothing)"];
            EXPECT_EQ(result.err, "");
        } else {
            ++outcomes[std::to_string(result.status)];
            EXPECT_EQ(result.status, statusFor(call)) << result.err;
            if ((verifying() && (result.status == 2 || result.status == 3)) || atTheStart(call)) {
                // The verdict on the package or the key is the status alone; so is a start that
                // cannot keep the standard descriptors taken.
                EXPECT_EQ(result.err, "");
            } else {
                EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
                EXPECT_NE(result.err.find(std::strerror(error)), std::string::npos)
                    << "the error is not named: " << result.err;
            }
        }
        const std::string line = result.err;
        const bool destinationFailed = result.status == (verifying() ? 6 : 2) &&
                                       statusFor(call) == result.status &&
                                       (verifying() || line.find("cannot write") != std::string::npos);
        bool named = false;
        for (const Destination& d : destinations) {
            const bool mentioned = line.find(d.shownName) != std::string::npos;
            named = named || mentioned;
            Bytes bytes = streamed;
            if (d.file) {
                bytes = fs::exists(*d.file) ? readFile(*d.file) : Bytes{};
            } else if (!d.stream) {
                continue; // /dev/null keeps nothing
            }
            if (result.status == 0) {
                EXPECT_TRUE(d.done(bytes)) << d.shownName << " does not hold the output";
            } else if (d.stream) {
                // What reached a stream is a start of the output, and the message names it.
                EXPECT_TRUE(bytes.empty() || mentioned) << d.shownName << " got bytes unnamed: " << line;
                if (verifying() && !bytes.empty()) {
                    EXPECT_TRUE(d.done(bytes) || bytes.size() < 3000) << d.shownName;
                }
            } else if (d.before ? bytes != *d.before : fs::exists(*d.file)) {
                EXPECT_TRUE(mentioned && d.done(bytes))
                    << d.shownName << " changed, and the message does not say so: " << line;
            }
        }
        if (destinationFailed) {
            EXPECT_TRUE(named) << "no destination is named: " << line;
        }
        if (GetParam().kind == Kind::DevNull) {
            struct stat null {};
            ASSERT_TRUE(::stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode)) << "/dev/null was replaced";
        }
        EXPECT_TRUE(spkg_test::hiddenEntries(dir.path()).empty()) << "a staging file is left";
        // A name that cannot be removed stays, and the message says so.
        EXPECT_TRUE(spkg_test::hiddenEntries(dir / "out").empty() ||
                    line.find("could not be removed: " + std::string(std::strerror(error))) !=
                        std::string::npos)
            << "a staging file is left: " << line;
        if (GetParam().kind == Kind::DropFolder) {
            EXPECT_TRUE(spkg_test::hiddenEntries(dir / "out" / "drop").empty()) << "a staging file is left";
        }
        EXPECT_TRUE(spkg_test::namesIn(dir / "tmp").empty() ||
                    line.find("could not be removed: " + std::string(std::strerror(error))) !=
                        std::string::npos)
            << "a private staging file is left: " << line;
    }

    static Pack::SigningKey* key;
    TempDir dir;
    Bytes payload;
    std::vector<Destination> destinations;
    std::vector<std::string> wrapper;
    std::string outputArgument;
    std::vector<std::string> metadataArguments;
    int writeOnly = -1; ///< the caller's descriptor open for writing only, while one is
};

Pack::SigningKey* FaultInjectionTest::key = nullptr;

TEST_P(FaultInjectionTest, EveryCallFailedOnceLeavesTheDestinationsAsTheyWere) {
    Bytes streamed;
    const std::vector<Call> calls = genuineCalls(streamed);
    ASSERT_FALSE(calls.empty()) << "the hook saw no call";
    std::map<std::string, int> outcomes;
    std::size_t rows = 0;
    for (const Call& call : calls) {
        for (const int error : errnosFor(call.function)) {
            SCOPED_TRACE(std::string("errno ") + std::strerror(error));
            prepareDestinations();
            const ProcessResult result =
                run({"SPKG_FAULT_CALL=" + call.function, "SPKG_FAULT_NTH=" + std::to_string(call.count),
                     "SPKG_FAULT_ERRNO=" + std::to_string(error)},
                    streamed);
            EXPECT_TRUE(readLog(dir / "logs" / "log").failed)
                << call.function << " #" << call.count << " was not reached";
            check(call, error, result, streamed, outcomes);
            ++rows;
        }
    }
    std::cout << "[ rows     ] " << calls.size() << " calls, " << rows << " failures:";
    for (const auto& [status, count] : outcomes) {
        std::cout << " status " << status << " x" << count << ";";
    }
    std::cout << std::endl;
}

/// A descriptor's file whose write failed, and then a step of putting back what it held as well:
/// the message says that some of the output stays written.
class PutBackTest : public FaultInjectionTest {};

TEST_P(PutBackTest, WhatCannotBePutBackIsSaid) {
    Bytes streamed;
    const std::vector<Call> calls = genuineCalls(streamed);
    // The first write into the held file, which the bytes it held were kept aside for.
    const auto write = std::ranges::find_if(
        calls, [&](const Call& call) { return call.function == "write" && call.object == path("out/held"); });
    ASSERT_NE(write, calls.end()) << "the held file is not written";
    for (const std::string then : {"pwrite", "ftruncate", "lseek", "fsync"}) {
        SCOPED_TRACE(then);
        prepareDestinations();
        const ProcessResult result =
            run({"SPKG_FAULT_CALL=write", "SPKG_FAULT_NTH=" + std::to_string(write->count),
                 "SPKG_FAULT_THEN=" + then},
                streamed);
        EXPECT_EQ(result.status, verifying() ? 6 : 2) << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        EXPECT_NE(result.err.find("/dev/fd/3"), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("some of it stays written, as what it held could not be put back: "
                                  "Input/output error"),
                  std::string::npos)
            << result.err;
        EXPECT_TRUE(spkg_test::namesIn(dir / "tmp").empty()) << "a private staging file is left";
        EXPECT_TRUE(spkg_test::hiddenEntries(dir / "out").empty()) << "a staging file is left";
    }
}

INSTANTIATE_TEST_SUITE_P(Descriptor, PutBackTest,
                         testing::Values(Param{Tool::Verify, Kind::Descriptor},
                                         Param{Tool::Pack, Kind::Descriptor}),
                         paramName);

/// At the commit, both ways of linking the staging file in failing (by its descriptor, then through
/// /proc): the destination stays as it was, and the message says why.
class LinkFailedTwiceTest : public FaultInjectionTest {};

TEST_P(LinkFailedTwiceTest, LeavesTheDestinationAsItWas) {
    Bytes streamed;
    const std::vector<Call> calls = genuineCalls(streamed);
    const auto link = std::ranges::find_if(calls, [](const Call& call) { return call.function == "linkat"; });
    ASSERT_NE(link, calls.end()) << "nothing is linked";
    prepareDestinations();
    const ProcessResult result = run(
        {"SPKG_FAULT_CALL=linkat", "SPKG_FAULT_NTH=" + std::to_string(link->count), "SPKG_FAULT_THEN=linkat"},
        streamed);
    EXPECT_EQ(result.status, verifying() ? 6 : 2) << result.err;
    std::map<std::string, int> outcomes;
    check(*link, EIO, result, streamed, outcomes);
}

INSTANTIATE_TEST_SUITE_P(NewAndReplaced, LinkFailedTwiceTest,
                         testing::Values(Param{Tool::Verify, Kind::NewFile}, Param{Tool::Pack, Kind::NewFile},
                                         Param{Tool::Verify, Kind::ReplacedFile},
                                         Param{Tool::Pack, Kind::ReplacedFile}),
                         paramName);

/// Every name tried for a staging file taken (each of the tool's 100 creates meets EEXIST): the tool
/// gives up, saying so, and leaves the destinations as they were.
class NoFreeStagingNameTest : public FaultInjectionTest {};

TEST_P(NoFreeStagingNameTest, LeavesTheDestinationsAsTheyWere) {
    Bytes streamed;
    const std::vector<Call> calls = genuineCalls(streamed);
    // The first create of a hidden name beside the output.
    const auto create = std::ranges::find_if(calls, [&](const Call& call) {
        return call.function == "openat" && call.object.starts_with(path("out/.spkg"));
    });
    ASSERT_NE(create, calls.end()) << "no staging name is made";
    prepareDestinations();
    const ProcessResult result =
        run({"SPKG_FAULT_CALL=openat", "SPKG_FAULT_NTH=" + std::to_string(create->count),
             "SPKG_FAULT_TIMES=100", "SPKG_FAULT_ERRNO=" + std::to_string(EEXIST)},
            streamed);
    EXPECT_EQ(result.status, verifying() ? 6 : 2) << result.err;
    std::map<std::string, int> outcomes;
    check(*create, EEXIST, result, streamed, outcomes);
}

INSTANTIATE_TEST_SUITE_P(NamedStaging, NoFreeStagingNameTest,
                         testing::Values(Param{Tool::Verify, Kind::NamedStaging},
                                         Param{Tool::Pack, Kind::NamedStaging}),
                         paramName);

/// An input changed while the tool is held at one of its calls on it (the hook's hold): the tool
/// sees the change and refuses, writing nothing.
class ChangedInputTest : public testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("SPKG_VERIFY_COMMAND") != nullptr) {
            GTEST_SKIP() << "no library can be preloaded into a tool run through SPKG_VERIFY_COMMAND";
        }
        const Pack::SigningKey key = Pack::generateKey("prime256v1");
        payload = {0x50, 0x4B, 0x03, 0x04};
        payload.resize(3000, 'z');
        writeFile(dir / "payload.zip", payload);
        writeFile(dir / "key.pem", toBytes(key.publicKeyPem()));
        writeFile(dir / "signing.pem", toBytes(key.privateKeyPem()));
        writeFile(dir / "pkg", Pack::signedPackage(key, Pack::record(Pack::PayloadRecord, payload)));
    }

    /// Runs `argv` (the tool first) under the hook: only counting its calls when `held` is null,
    /// else held at that call while `change` runs.
    ProcessResult run(const std::vector<std::string>& argv, const Call* held = nullptr,
                      const std::function<void()>& change = {}) {
        const fs::path marker = dir / "held";
        std::vector<std::string> command = {
            "env", spkg_test::sanitizerOptionsBehindATracer(), std::string("LD_PRELOAD=") + SPKG_FAIL_CALL,
            "SPKG_FAULT_PROGRAM=" + fs::path(argv.front()).filename().string(),
            "SPKG_FAULT_LOG=" + (dir / "log").string()};
        ProcessOptions options;
        if (held != nullptr) {
            command.insert(command.end(), {"SPKG_FAULT_CALL=" + held->function,
                                           "SPKG_FAULT_NTH=" + std::to_string(held->count),
                                           "SPKG_FAULT_HOLD=" + marker.string()});
            options.whileRunning = [&](pid_t pid) {
                while (!fs::exists(marker) && !spkg_test::processEnded(pid)) {
                    ::usleep(1000);
                }
                ASSERT_TRUE(fs::exists(marker)) << "the tool did not reach " << held->function;
                change();
                fs::remove(marker);
            };
        }
        command.insert(command.end(), {"timeout", "-s", "KILL", "60"});
        command.insert(command.end(), argv.begin(), argv.end());
        fs::remove(dir / "log");
        return spkg_test::runProcess(command, options);
    }

    /// The calls of `function` on `object` in a counting run's log, in their order.
    std::vector<Call> callsOn(const std::string& function, const fs::path& object) const {
        std::vector<Call> found;
        for (const Call& call : readLog(dir / "log").calls) {
            if (call.function == function && call.object == object.string()) {
                found.push_back(call);
            }
        }
        EXPECT_FALSE(found.empty()) << "no call of " << function << " on " << object;
        return found;
    }

    TempDir dir;
    Bytes payload;
};

// The key file grows after its size was taken: the key is refused (2), nothing is written.
TEST_F(ChangedInputTest, KeyFileGrownWhileReadIsRefused) {
    const std::vector<std::string> argv = {spkg_test::verifyCommand().front(), (dir / "pkg").string(),
                                           (dir / "key.pem").string(), "-o", (dir / "out").string()};
    ASSERT_EQ(run(argv).status, 0);
    fs::remove(dir / "out");
    // Held before its first read, the size taken.
    const std::vector<Call> reads = callsOn("read", dir / "key.pem");
    ASSERT_FALSE(reads.empty());
    const ProcessResult result =
        run(argv, &reads.front(), [&] { std::ofstream(dir / "key.pem", std::ios::app) << "\n"; });
    EXPECT_EQ(result.status, 2) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_FALSE(fs::exists(dir / "out"));
}

// The payload changes between spkg-pack's two passes over it: the package is refused, the old
// output kept.
TEST_F(ChangedInputTest, PayloadChangedBetweenThePassesIsRefused) {
    const std::vector<std::string> argv = {
        spkg_test::packTool().string(), "-k", (dir / "signing.pem").string(), "-p",
        (dir / "payload.zip").string(), "-o", (dir / "out").string()};
    ASSERT_EQ(run(argv).status, 0);
    writeFile(dir / "out", toBytes("old package"));
    // Held before its last read, the second pass's: the first pass hashed the bytes as they were.
    const std::vector<Call> reads = callsOn("pread", dir / "payload.zip");
    ASSERT_GE(reads.size(), 2u);
    const ProcessResult result = run(argv, &reads.back(), [&] {
        Bytes changed = payload;
        changed.back() = 'y';
        const int file = ::open((dir / "payload.zip").c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(file, 0);
        EXPECT_EQ(::pwrite(file, changed.data(), changed.size(), 0), static_cast<ssize_t>(changed.size()));
        ::close(file);
    });
    EXPECT_EQ(result.status, 2) << result.err;
    EXPECT_NE(result.err.find("an input changed while it was being packed"), std::string::npos) << result.err;
    EXPECT_EQ(toString(readFile(dir / "out")), "old package");
    EXPECT_TRUE(spkg_test::hiddenEntries(dir.path()).empty());
}

// ---- The payload shrunk, rewritten or grown while spkg-pack reads it ----

// Shrunk under either pass, the package is refused: the payload ended early. Its first bytes
// changed under --unsigned's one pass, after they were checked, the region would not be well
// formed and is refused. Grown before the second pass, the package holds the payload as it was
// when it was opened, and verifies. A refused package leaves the old output as it was.
TEST_F(ChangedInputTest, PayloadShrunkRewrittenOrGrownWhileReadIsHandled) {
    const fs::path out = dir / "out";
    const fs::path payloadFile = dir / "payload.zip";
    const std::vector<std::string> signing = {spkg_test::packTool().string(),
                                              "-k",
                                              (dir / "signing.pem").string(),
                                              "-p",
                                              payloadFile.string(),
                                              "-o",
                                              out.string()};
    const std::vector<std::string> region = {spkg_test::packTool().string(), "--unsigned", "-p",
                                             payloadFile.string(),           "-o",         out.string()};
    const auto shrink = [&] { ASSERT_EQ(::truncate(payloadFile.c_str(), 100), 0); };
    const auto rewriteStart = [&] {
        const int file = ::open(payloadFile.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(file, 0);
        EXPECT_EQ(::pwrite(file, "PK\x05\x06", 4, 0), 4);
        ::close(file);
    };
    const auto grow = [&] {
        std::ofstream(payloadFile, std::ios::app | std::ios::binary) << std::string(100, 'y');
    };
    const std::string shorter =
        "payload '" + payloadFile.string() + "' became shorter while it was being read";
    const struct {
        const char* name;
        std::vector<std::string> argv;
        std::size_t read; ///< the read of the payload held, counted from 0: its check, then each pass
        std::function<void()> change;
        std::string message; ///< the line after "spkg-pack: "; empty: the package is written
    } cases[] = {
        {"shrunk under the first pass", signing, 1, shrink, shorter},
        {"shrunk under the second pass", signing, 2, shrink, shorter},
        {"its start rewritten under --unsigned's pass", region, 1, rewriteStart,
         "an input changed while it was being packed: the package would not be well formed"},
        {"grown before the second pass", signing, 2, grow, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(payloadFile, payload);
        ASSERT_EQ(run(c.argv).status, 0);
        const std::vector<Call> reads = callsOn("pread", payloadFile);
        ASSERT_GT(reads.size(), c.read);
        writeFile(out, toBytes("old package"));
        const ProcessResult result = run(c.argv, &reads[c.read], c.change);
        EXPECT_TRUE(spkg_test::hiddenEntries(dir.path()).empty());
        if (c.message.empty()) {
            ASSERT_EQ(result.status, 0) << result.err;
            const fs::path extracted = dir / "extracted.zip";
            const ProcessResult verdict =
                spkg_test::runVerify({out.string(), (dir / "key.pem").string(), "-o", extracted.string()});
            EXPECT_EQ(verdict.status, 0) << verdict.err;
            EXPECT_EQ(readFile(extracted), payload);
            continue;
        }
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.err.rfind("spkg-pack: " + c.message, 0), 0u) << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        EXPECT_EQ(toString(readFile(out)), "old package");
    }
}

std::vector<Param> params() {
    std::vector<Param> all;
    for (const Tool tool : {Tool::Verify, Tool::Pack}) {
        for (int kind = 0; kind <= static_cast<int>(lastKind); ++kind) {
            // spkg-pack writes only its package, never to standard output by "-".
            if (tool == Tool::Pack && static_cast<Kind>(kind) == Kind::StandardOutput) {
                continue;
            }
            all.push_back({tool, static_cast<Kind>(kind)});
        }
    }
    return all;
}

INSTANTIATE_TEST_SUITE_P(EveryKind, FaultInjectionTest, testing::ValuesIn(params()), paramName);

} // namespace
