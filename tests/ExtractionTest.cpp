// SPDX-License-Identifier: Apache-2.0
// The tool as a process: what a verification run writes, where, and with which exit status,
// including destinations that cannot be written.
#include "support/PackageForge.h"
#include "support/Process.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <set>
#include <sstream>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace Pack = Korvane::Tavrosk::Pack;
using Pack::Bytes;
using spkg_test::ProcessOptions;
using spkg_test::ProcessResult;
using spkg_test::readFile;
using spkg_test::runVerify;
using spkg_test::TempDir;
using spkg_test::toBytes;
using spkg_test::writeFile;

const std::string json = R"({"name":"update","version":"2.4.1"})";

Bytes payloadData() {
    Bytes data = {0x50, 0x4B, 0x03, 0x04};
    for (int i = 0; i < 300000; ++i) {
        data.push_back(static_cast<unsigned char>(i % 251));
    }
    return data;
}

class ExtractionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        key = new Pack::SigningKey(Pack::generateKey("secp384r1"));
        payload = new Bytes(payloadData());
    }
    static void TearDownTestSuite() {
        delete key;
        delete payload;
    }

    void SetUp() override {
        const std::string pem = key->publicKeyPem();
        writeFile(dir / "key.pem", toBytes(pem));
        const Bytes payloadRecord = Pack::record(Pack::PayloadRecord, *payload);
        Bytes withMetadata = payloadRecord;
        const Bytes metadataRecord = Pack::record(Pack::MetadataRecord, Pack::metadataData(json));
        withMetadata.insert(withMetadata.end(), metadataRecord.begin(), metadataRecord.end());
        writeFile(dir / "full.spkg", Pack::signedPackage(*key, withMetadata));
        writeFile(dir / "bare.spkg", Pack::signedPackage(*key, payloadRecord));
        Bytes forged = Pack::signedPackage(*key, withMetadata);
        forged.back() ^= 0x01;
        writeFile(dir / "forged.spkg", forged);
    }

    /// Runs the tool in the test's folder on one of its packages.
    ProcessResult run(const std::string& package, std::vector<std::string> options,
                      std::optional<std::filesystem::path> stdoutFile = std::nullopt) {
        ProcessOptions processOptions;
        processOptions.stdoutFile = std::move(stdoutFile);
        return runWith(package, std::move(options), processOptions);
    }
    ProcessResult runWith(const std::string& package, std::vector<std::string> options,
                          ProcessOptions processOptions) {
        std::vector<std::string> args = {package, "key.pem"};
        args.insert(args.end(), options.begin(), options.end());
        processOptions.workingDirectory = dir.path();
        return runVerify(args, processOptions);
    }
    /// Runs the tool behind `wrapper` (a shell with a limit, `timeout`) in the test's folder.
    ProcessResult runWrapped(std::vector<std::string> wrapper, const std::vector<std::string>& args) {
        const std::vector<std::string> tool = spkg_test::verifyCommand();
        wrapper.insert(wrapper.end(), tool.begin(), tool.end());
        wrapper.insert(wrapper.end(), args.begin(), args.end());
        ProcessOptions inFolder;
        inFolder.workingDirectory = dir.path();
        return spkg_test::runProcess(wrapper, inFolder);
    }
    std::set<std::string> names() const { return spkg_test::namesIn(dir.path()); }

    bool exists(const std::string& name) const { return std::filesystem::exists(dir / name); }
    std::string contents(const std::string& name) const { return spkg_test::toString(readFile(dir / name)); }

    static Pack::SigningKey* key;
    static Bytes* payload;
    TempDir dir;
};

Pack::SigningKey* ExtractionTest::key = nullptr;
Bytes* ExtractionTest::payload = nullptr;

/// One run on a package of the test's folder: the files there before, the options, and what the
/// run must leave: its status, its standard output (standard error stays empty), the files' contents
/// afterwards and the files that must not exist.
struct OutcomeCase {
    const char* name;
    const char* package;
    std::map<std::string, std::string> before;
    std::vector<std::string> options;
    int status;
    std::string out;
    std::map<std::string, std::string> after;
    std::vector<std::string> absent;
};

/// Stands in a case's expected contents for the package's payload.
const std::string thePayload = "<the payload>";

class ExtractionOutcomes : public ExtractionTest, public testing::WithParamInterface<OutcomeCase> {};

TEST_P(ExtractionOutcomes, StatusOutputAndFiles) {
    const OutcomeCase& c = GetParam();
    for (const auto& [name, text] : c.before) {
        writeFile(dir / name, toBytes(text));
    }
    const ProcessResult result = run(c.package, c.options);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
    for (const auto& [name, text] : c.after) {
        if (text == thePayload) {
            EXPECT_EQ(readFile(dir / name), *payload) << name;
        } else {
            EXPECT_EQ(contents(name), text) << name;
        }
    }
    for (const std::string& name : c.absent) {
        EXPECT_FALSE(exists(name)) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, ExtractionOutcomes,
    testing::Values(
        OutcomeCase{"MetadataAndPayloadToFiles",
                    "full.spkg",
                    {},
                    {"-m", "meta.json", "-o", "payload.zip"},
                    0,
                    "",
                    {{"meta.json", json}, {"payload.zip", thePayload}},
                    {}},
        // Nothing is added to the metadata on standard output.
        OutcomeCase{"MetadataToStandardOutput", "full.spkg", {}, {"--metadata", "-"}, 0, json, {}, {}},
        // Without a metadata record the metadata's destination is left alone.
        OutcomeCase{"NoMetadataRecordStandardOutput", "bare.spkg", {}, {"-m", "-"}, 0, "", {}, {}},
        OutcomeCase{"NoMetadataRecordOldFile",
                    "bare.spkg",
                    {{"old.json", "old"}},
                    {"-m", "old.json"},
                    0,
                    "",
                    {{"old.json", "old"}},
                    {}},
        OutcomeCase{"NoMetadataRecordNewFile", "bare.spkg", {}, {"-m", "new.json"}, 0, "", {}, {"new.json"}},
        // A dash names a file, except as the metadata's destination alone.
        OutcomeCase{"DashNamesThePayloadFile", "full.spkg", {}, {"-o", "-"}, 0, "", {{"-", thePayload}}, {}},
        OutcomeCase{
            "DotSlashDashNamesTheMetadataFile", "full.spkg", {}, {"-m", "./-"}, 0, "", {{"-", json}}, {}},
        // One destination for both ends up with the payload.
        OutcomeCase{"SameDestinationForBoth",
                    "full.spkg",
                    {},
                    {"-m", "both", "-o", "both"},
                    0,
                    "",
                    {{"both", thePayload}},
                    {}},
        // A failed verification touches no destination.
        OutcomeCase{"ForgedLeavesOldFiles",
                    "forged.spkg",
                    {{"meta.json", "old metadata"}, {"payload.zip", "old payload"}},
                    {"-m", "meta.json", "-o", "payload.zip"},
                    4,
                    "",
                    {{"meta.json", "old metadata"}, {"payload.zip", "old payload"}},
                    {}},
        OutcomeCase{"ForgedWritesNoNewFile",
                    "forged.spkg",
                    {},
                    {"-m", "new.json", "-o", "new.zip"},
                    4,
                    "",
                    {},
                    {"new.json", "new.zip"}},
        // Without destinations only the status speaks.
        OutcomeCase{"WithoutDestinations", "full.spkg", {}, {}, 0, "", {}, {}}),
    [](const testing::TestParamInfo<OutcomeCase>& tested) { return std::string(tested.param.name); });

// A destination that cannot be written ends in status 6 with one line naming it and the reason,
// and no file written by the run is left behind.
TEST_F(ExtractionTest, UnwritableDestinationsGiveSixAndLeaveNoOutput) {
    struct Case {
        std::vector<std::string> options;
        std::optional<std::filesystem::path> stdoutFile;
        std::string message;
        std::vector<std::string> absent;
    };
    const std::vector<Case> cases = {
        {{"-o", "nodir/out.zip"},
         {},
         "Could not write payload to nodir/out.zip: No such file or directory\n",
         {}},
        {{"-m", "nodir/meta.json", "-o", "payload.zip"},
         {},
         "Could not write metadata to nodir/meta.json: No such file or directory\n",
         {"payload.zip"}},
        // A name from outside is shown escaped: one line that a terminal only prints.
        {{"-o", "no\ndir\x1B[2J\xC2\x9B/out.zip"},
         {},
         "Could not write payload to no\\ndir\\x1B[2J\\u009B/out.zip: No such file or directory\n",
         {}},
        {{"-o", "/dev/full"}, {}, "Could not write payload to /dev/full: No space left on device\n", {}},
        {{"-m", "/dev/full", "-o", "payload.zip"},
         {},
         "Could not write metadata to /dev/full: No space left on device\n",
         {"payload.zip"}},
        {{"-m", "meta.json", "-o", "/dev/full"},
         {},
         "Could not write payload to /dev/full: No space left on device\n",
         {"meta.json"}},
        {{"-m", "-", "-o", "payload.zip"},
         std::filesystem::path("/dev/full"),
         "Could not write metadata to standard output: No space left on device\n",
         {"payload.zip"}},
        // The metadata on standard output is committed before the payload fails: the line says so.
        {{"-m", "-", "-o", "/dev/full"},
         {},
         "Could not write payload to /dev/full: No space left on device; the metadata was already written to "
         "standard output\n",
         {}},
    };
    for (const Case& c : cases) {
        const std::string label = c.options[0] + " " + c.options[1];
        const ProcessResult result = run("full.spkg", c.options, c.stdoutFile);
        EXPECT_EQ(result.status, 6) << label;
        EXPECT_EQ(result.err, c.message) << label;
        for (const std::string& name : c.absent) {
            EXPECT_FALSE(exists(name)) << label << ": " << name << " left behind";
        }
    }
}

TEST_F(ExtractionTest, RefusesToOverwriteThePackageItself) {
    const Bytes before = readFile(dir / "full.spkg");
    for (const std::string destination : {"full.spkg", "./full.spkg"}) {
        const ProcessResult result = run("full.spkg", {"-o", destination});
        EXPECT_EQ(result.status, 6);
        EXPECT_EQ(result.err,
                  "Could not write payload to " + destination + ": it is the package being extracted\n");
    }
    const ProcessResult result = run("full.spkg", {"-m", "full.spkg"});
    EXPECT_EQ(result.status, 6);
    EXPECT_EQ(readFile(dir / "full.spkg"), before) << "the package is neither truncated nor removed";
}

// A run that fails leaves every destination as it was: an existing file keeps its contents, a
// symbolic link stays a link to an unchanged file, a hard link's other name is untouched, and
// no staging file is left in the folder.
TEST_F(ExtractionTest, FailedRunLeavesEveryDestinationAsItWas) {
    writeFile(dir / "old.json", toBytes("precious"));
    writeFile(dir / "target.json", toBytes("linked"));
    std::filesystem::create_symlink("target.json", dir / "link.json");
    writeFile(dir / "other.json", toBytes("shared"));
    std::filesystem::create_hard_link(dir / "other.json", dir / "hard.json");
    const std::set<std::string> before = names();
    const std::vector<std::vector<std::string>> failingRuns = {
        {"-m", "old.json", "-o", "nodir/x.zip"},  {"-m", "link.json", "-o", "nodir/x.zip"},
        {"-m", "hard.json", "-o", "nodir/x.zip"}, {"-m", "old.json", "-o", "/dev/full"},
        {"-m", "nodir/m.json", "-o", "old.json"}, {"-m", "old.json", "-o", "."},
    };
    for (const std::vector<std::string>& options : failingRuns) {
        const std::string label = options[1] + " " + options[3];
        const ProcessResult result = run("full.spkg", options);
        EXPECT_EQ(result.status, 6) << label;
        EXPECT_EQ(contents("old.json"), "precious") << label;
        EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.json")) << label;
        EXPECT_EQ(contents("target.json"), "linked") << label;
        EXPECT_EQ(contents("hard.json"), "shared") << label;
        EXPECT_EQ(contents("other.json"), "shared") << label;
        EXPECT_EQ(names(), before) << label << ": a file was left behind or removed";
    }
}

TEST_F(ExtractionTest, SymbolicLinkKeepsTheLinkAndItsTargetIsReplaced) {
    std::filesystem::create_directory(dir / "store");
    writeFile(dir / "store/target.zip", toBytes("old"));
    std::filesystem::create_symlink("store/target.zip", dir / "first.zip");
    std::filesystem::create_symlink("first.zip", dir / "second.zip");
    std::filesystem::create_symlink("store/new.json", dir / "dangling.json");
    const ProcessResult result = run("full.spkg", {"-m", "dangling.json", "-o", "second.zip"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "second.zip"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "first.zip"));
    EXPECT_EQ(readFile(dir / "store/target.zip"), *payload);
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "dangling.json"));
    EXPECT_EQ(contents("store/new.json"), json);
}

TEST_F(ExtractionTest, ReplacedFileKeepsItsPermissionsAndNewOneFollowsTheUmask) {
    writeFile(dir / "private.zip", toBytes("old"));
    ASSERT_EQ(::chmod((dir / "private.zip").c_str(), 0640), 0);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ASSERT_EQ(run("full.spkg", {"-m", "new.json", "-o", "private.zip"}).status, 0);
    struct stat status {};
    ASSERT_EQ(::stat((dir / "private.zip").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    ASSERT_EQ(::stat((dir / "new.json").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0666u & ~mask);
}

// Whatever name leads to the package, it is never written: not through a symbolic link, not
// through a hard link, not through standard output opened on it.
TEST_F(ExtractionTest, PackageIsNeverADestination) {
    const Bytes package = readFile(dir / "full.spkg");
    std::filesystem::create_symlink("full.spkg", dir / "soft.zip");
    std::filesystem::create_hard_link(dir / "full.spkg", dir / "hard.zip");
    for (const std::string destination : {"soft.zip", "hard.zip"}) {
        const ProcessResult result = run("full.spkg", {"-m", "meta.json", "-o", destination});
        EXPECT_EQ(result.status, 6) << destination;
        EXPECT_EQ(result.err,
                  "Could not write payload to " + destination + ": it is the package being extracted\n");
        EXPECT_FALSE(exists("meta.json")) << destination;
    }
    ProcessOptions onThePackage;
    onThePackage.stdoutFile = dir / "full.spkg";
    onThePackage.stdoutFileFlags = O_RDWR; // as `1<>full.spkg`
    const ProcessResult result = runWith("full.spkg", {"-m", "-"}, onThePackage);
    EXPECT_EQ(result.status, 6);
    EXPECT_EQ(result.err, "Could not write metadata to standard output: it is the package being extracted\n");
    EXPECT_EQ(readFile(dir / "full.spkg"), package);
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "soft.zip"));
}

// A closed pipe and a file size limit end in status 6 with one line, not in a signal.
TEST_F(ExtractionTest, WriteFailuresThatRaiseSignalsGiveSix) {
    ProcessOptions closedPipe;
    closedPipe.stdoutClosedPipe = true;
    ProcessResult result = runWith("full.spkg", {"-m", "-"}, closedPipe);
    EXPECT_EQ(result.status, 6);
    EXPECT_EQ(result.err, "Could not write metadata to standard output: Broken pipe\n");
    for (const std::string request : {"--help", "--version"}) {
        EXPECT_EQ(runWith("full.spkg", {request}, closedPipe).status, 0) << request;
    }

    writeFile(dir / "payload.zip", toBytes("old"));
    result = runWrapped({"/bin/sh", "-c", "ulimit -f 64 && exec \"$@\"", "sh"},
                        {"full.spkg", "key.pem", "-m", "meta.json", "-o", "payload.zip"});
    EXPECT_EQ(result.status, 6);
    EXPECT_EQ(result.err, "Could not write payload to payload.zip: File too large\n");
    EXPECT_EQ(contents("payload.zip"), "old");
    EXPECT_FALSE(exists("meta.json"));
}

/// What a run traced by `strace -f -y` did with the files of one folder: how many calls named
/// one of them, and how many bytes its reads of one of them returned.
struct FolderCalls {
    std::size_t count = 0;
    std::uint64_t bytesRead = 0;
};

FolderCalls callsOnFolder(const std::string& trace, const std::filesystem::path& folder,
                          const std::string& file) {
    const std::string inFolder = "<" + folder.string() + "/";
    const std::string ofFile = inFolder + file + ">";
    const std::set<std::string> reads = {"read", "pread64", "readv", "preadv", "preadv2"};
    FolderCalls calls;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(inFolder) == std::string::npos) {
            continue;
        }
        ++calls.count;
        // PID NAME(FD<PATH>, ...) = RESULT, the process's id padded with spaces
        const std::size_t name = line.find_first_not_of(' ', line.find(' '));
        const std::size_t arguments = line.find('(', name) + 1;
        const std::size_t result = line.rfind(" = ");
        if (name == std::string::npos || arguments == 0 || result == std::string::npos ||
            !reads.contains(line.substr(name, arguments - 1 - name))) {
            continue;
        }
        const std::size_t path = line.find('<', arguments);
        if (path != std::string::npos && line.compare(path, ofFile.size(), ofFile) == 0) {
            calls.bytesRead += std::stoull(line.substr(result + 3));
        }
    }
    return calls;
}

// A record superseded before its bytes left the staging's buffer costs no system call, and a write
// error on a record that a later one supersedes does not count: only the record that counts must fit
// (here on a 64 KiB file system).
TEST_F(ExtractionTest, SupersededRecordsCostNothingAndTheirWriteErrorsDoNotCount) {
    const Bytes last = {0x50, 0x4B, 0x03, 0x04, 'l', 'a', 's', 't', '!'};
    Bytes region = Pack::record(Pack::PayloadRecord, *payload);
    const Bytes lastRecord = Pack::record(Pack::PayloadRecord, last);
    region.insert(region.end(), lastRecord.begin(), lastRecord.end());
    writeFile(dir / "large-then-small.spkg", Pack::signedPackage(*key, region));
    std::filesystem::create_directory(dir / "small");
    const std::string script = "mount -t tmpfs -o size=64k spkg-test small && \"$@\"; s=$?; "
                               "cat small/out >out 2>/dev/null; exit $s";
    const ProcessResult result = runWrapped({"unshare", "-m", "sh", "-c", script, "sh"},
                                            {"large-then-small.spkg", "key.pem", "-o", "small/out"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(readFile(dir / "out"), last);

    const Bytes tiny = Pack::record(Pack::PayloadRecord, {'x'});
    Bytes many;
    for (int i = 0; i < 10000; ++i) {
        many.insert(many.end(), tiny.begin(), tiny.end());
    }
    many.insert(many.end(), lastRecord.begin(), lastRecord.end());
    Bytes forged = Pack::signedPackage(*key, many);
    forged.back() ^= 0x01;
    writeFile(dir / "many.spkg", forged);
    // Only the calls on the files of the test's folder count (the package, the key, the staged
    // file), not those of the runtime around the tool: libgcov writing its counts at the exit, the
    // sanitizers reading /proc. strace names the file of each descriptor (-y).
    const ProcessResult traced = runWrapped({"env", spkg_test::sanitizerOptionsBehindATracer(), "strace",
                                             "-f", "-qq", "-y", "-o", "trace", "-e", "trace=%desc"},
                                            {"many.spkg", "key.pem", "-o", "out.zip"});
    EXPECT_EQ(traced.status, 4) << traced.err;
    const FolderCalls calls = callsOnFolder(contents("trace"), dir.path(), "many.spkg");
    EXPECT_LT(calls.count, 100U) << "system calls per record";
    EXPECT_EQ(calls.bytesRead, forged.size()) << "the package is read once";
    EXPECT_FALSE(exists("out.zip"));
}

// The key file is checked before it is read: anything but a regular file below 64 KiB is status 2
// at once, without a word, and nothing larger is read (a key followed by padding included).
TEST_F(ExtractionTest, KeyFileIsCheckedBeforeItIsRead) {
    const std::string pem = key->publicKeyPem();
    constexpr std::size_t limit = 64 * 1024;
    writeFile(dir / "padded-below.pem", toBytes(pem + std::string(limit - 1 - pem.size(), '\n')));
    writeFile(dir / "padded-at.pem", toBytes(pem + std::string(limit - pem.size(), '\n')));
    ASSERT_EQ(::mkfifo((dir / "fifo.pem").c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "folder.pem");
    const std::vector<std::pair<std::string, int>> cases = {
        {"padded-below.pem", 0}, {"padded-at.pem", 2}, {"fifo.pem", 2}, {"folder.pem", 2}, {"/dev/zero", 2},
    };
    for (const auto& [keyFile, status] : cases) {
        const ProcessResult result =
            runWrapped({"timeout", "30"}, {"full.spkg", keyFile, "-o", "payload.zip"});
        EXPECT_EQ(result.status, status) << keyFile << " (124: it waited)";
        EXPECT_EQ(result.err, "") << keyFile;
        EXPECT_EQ(exists("payload.zip"), status == 0) << keyFile;
        std::filesystem::remove(dir / "payload.zip");
    }
}

// A FIFO without a writer is read as an empty package, a folder is refused, a device is read as a
// stream: each ends at once in 3, never waiting.
TEST_F(ExtractionTest, PackageThatIsNoPackageEndsWithoutWaiting) {
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "folder");
    for (const std::string package : {"fifo", "folder", "/dev/null", "/dev/zero"}) {
        const ProcessResult result = runWrapped({"timeout", "30"}, {package, "key.pem", "-o", "payload.zip"});
        EXPECT_EQ(result.status, 3) << package << " (124: it waited)";
        EXPECT_EQ(result.err, "") << package;
    }
    EXPECT_FALSE(exists("payload.zip"));
}

} // namespace

namespace {

/// A package whose metadata is larger than a pipe's buffer, so that the tool, writing it into a
/// FIFO, waits there until the test reads: by then the payload is staged and proven.
struct HeldPackage {
    Bytes bytes;
    Bytes payload;
    std::size_t payloadOffset = 0;

    static HeldPackage make(const Pack::SigningKey& key, std::size_t payloadBytes) {
        HeldPackage held;
        held.payload = {0x50, 0x4B, 0x03, 0x04};
        held.payload.resize(payloadBytes, 'p');
        const std::string bigJson = "{" + std::string(4 * 1024 * 1024, ' ') + "}";
        Bytes region = Pack::record(Pack::MetadataRecord, Pack::metadataData(bigJson));
        const Bytes payloadRecord = Pack::record(Pack::PayloadRecord, held.payload);
        region.insert(region.end(), payloadRecord.begin(), payloadRecord.end());
        held.bytes = Pack::signedPackage(key, region);
        held.payloadOffset = held.bytes.size() - held.payload.size();
        return held;
    }
};

class HeldExtractionTest : public ::testing::Test {
protected:
    void SetUp() override {
        const Pack::SigningKey key = Pack::generateKey("prime256v1");
        writeFile(dir / "key.pem", toBytes(key.publicKeyPem()));
        held = HeldPackage::make(key, 8 * 1024 * 1024);
        writeFile(dir / "pkg", held.bytes);
        writeFile(dir / "payload.zip", toBytes("old payload"));
        ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
        options.workingDirectory = dir.path();
    }

    /// Opens the FIFO's reading end and waits until the tool `pid`, past the proof, opened its
    /// writing end (the tool then waits on the FIFO, full, until the test reads); -1, with a
    /// failure, when the tool ended without opening it.
    int waitForTheTool(pid_t pid) const {
        const std::filesystem::path fifoPath = dir / "fifo";
        const int fifo = ::open(fifoPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(fifo, 0);
        const std::filesystem::path descriptors = "/proc/" + std::to_string(pid) + "/fd";
        while (fifo >= 0 && !spkg_test::processEnded(pid)) {
            std::error_code error;
            for (const auto& entry : std::filesystem::directory_iterator(descriptors, error)) {
                if (std::filesystem::read_symlink(entry.path(), error) == fifoPath) {
                    ::fcntl(fifo, F_SETFL, 0); // from now on a read waits for the tool's bytes
                    return fifo;
                }
            }
            ::usleep(1000);
        }
        ADD_FAILURE() << "the tool ended without opening the FIFO";
        if (fifo >= 0) {
            ::close(fifo);
        }
        return -1;
    }

    TempDir dir;
    HeldPackage held;
    ProcessOptions options;
};

// The package is changed while the tool waits on the FIFO (a shared writable mapping changes no
// timestamp; a rename replaces the file): what it writes are the bytes it proved.
TEST_F(HeldExtractionTest, ChangesAfterTheProofCannotReachTheOutput) {
    for (const bool byRename : {false, true}) {
        std::size_t metadataRead = 0;
        options.whileRunning = [&](pid_t pid) {
            const int fifo = waitForTheTool(pid);
            if (fifo < 0) {
                return;
            }
            if (byRename) {
                Bytes other = held.bytes;
                std::fill(other.begin() + static_cast<std::ptrdiff_t>(held.payloadOffset) + 4, other.end(),
                          'X');
                writeFile(dir / "replacement", other);
                std::filesystem::rename(dir / "replacement", dir / "pkg");
            } else {
                const int file = ::open((dir / "pkg").c_str(), O_RDWR | O_CLOEXEC);
                void* mapped =
                    ::mmap(nullptr, held.bytes.size(), PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
                ASSERT_NE(mapped, MAP_FAILED);
                std::memcpy(static_cast<char*>(mapped) + held.payloadOffset + 4, "EVIL", 4);
                ::munmap(mapped, held.bytes.size());
                ::close(file);
            }
            char buffer[65536];
            for (ssize_t n; (n = ::read(fifo, buffer, sizeof buffer)) > 0;) {
                metadataRead += static_cast<std::size_t>(n);
            }
            ::close(fifo);
        };
        const ProcessResult result =
            runVerify({"pkg", "key.pem", "-m", "fifo", "-o", "payload.zip"}, options);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(metadataRead, 4 * 1024 * 1024 + 2u);
        EXPECT_EQ(readFile(dir / "payload.zip"), held.payload) << (byRename ? "rename" : "mapping");
        writeFile(dir / "pkg", held.bytes);
    }
}

// SIGKILL when the payload's staging file is complete but not yet renamed (the tool waits on the
// FIFO, which is committed first): the destination keeps its old contents, and nothing is left.
TEST_F(HeldExtractionTest, KilledBeforeTheRenameLeavesTheOldFile) {
    std::uintmax_t stagedBytes = 0;
    options.whileRunning = [&](pid_t pid) {
        const int fifo = waitForTheTool(pid);
        if (fifo < 0) {
            return;
        }
        // The staging file is one of the tool's open files: a nameless file in the test's folder.
        const std::filesystem::path descriptors = "/proc/" + std::to_string(pid) + "/fd";
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(descriptors, error)) {
            const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
            if (!error && target.string().rfind(dir.path().string() + "/#", 0) == 0) {
                stagedBytes = std::max(stagedBytes, std::filesystem::file_size(entry.path(), error));
            }
        }
        ::kill(pid, SIGKILL);
        ::close(fifo);
    };
    const ProcessResult result = runVerify({"pkg", "key.pem", "-m", "fifo", "-o", "payload.zip"}, options);
    EXPECT_EQ(result.status, 128 + SIGKILL);
    EXPECT_EQ(stagedBytes, held.payload.size()) << "the staging file was found complete";
    EXPECT_EQ(spkg_test::toString(readFile(dir / "payload.zip")), "old payload");
    EXPECT_EQ(spkg_test::namesIn(dir.path()),
              (std::set<std::string>{"fifo", "key.pem", "payload.zip", "pkg"}));
}

} // namespace
