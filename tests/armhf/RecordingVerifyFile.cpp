/*
 * Each call on the recording object is answered by the real VerifyFile, and what went in and came
 * out is appended to one trace shared by the whole process. verify() captures standard error
 * around the real call, and the copies go through memory first, so that the trace and the caller
 * get the same bytes. verify() also notes the package file's identity; the later calls compare it
 * with the file on disk first, so a rewrite stands in the trace ahead of the answers that follow
 * it.
 */
#include "RecordingVerifyFile.h"

#include "VerifierTrace.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace Korvane::Tavrosk {
namespace {

using spkg_trace::Call;

/// The trace of this process, or null when SPKG_VERIFIER_TRACE_DIR is not set.
spkg_trace::TraceWriter* trace() {
    // Made once per process: constructing a TraceWriter empties its folder, so a second one would
    // erase the calls already written. An empty variable counts as unset.
    static const std::unique_ptr<spkg_trace::TraceWriter> writer = []() {
        const char* folder = std::getenv("SPKG_VERIFIER_TRACE_DIR");
        return folder != nullptr && *folder != '\0' ? std::make_unique<spkg_trace::TraceWriter>(folder)
                                                    : nullptr;
    }();
    return writer.get();
}

void record(Call call) {
    spkg_trace::TraceWriter* writer = trace();
    if (writer == nullptr) {
        return;
    }
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    // A call made while no test runs is filed under "-". The test line has to precede the call
    // lines it covers.
    writer->beginTest(test != nullptr ? std::string(test->test_suite_name()) + "." + test->name() : "-");
    writer->write(call);
}

/// Runs `action` with standard error (descriptor 2) going to a file; returns what was written
/// there, after passing it on to the standard error it replaced (which a test may be capturing).
template <typename Action> std::string capturingStandardError(Action&& action) {
    // Text buffered earlier must leave for the old destination before descriptor 2 is switched, or
    // it would end up in the capture.
    std::cerr.flush();
    std::fflush(stderr);
    FILE* capture = std::tmpfile();
    const int saved = ::dup(2);
    if (capture == nullptr || saved < 0 || ::dup2(::fileno(capture), 2) < 0) {
        throw std::runtime_error("verifier trace: cannot capture standard error");
    }
    action();
    std::cerr.flush();
    std::fflush(stderr);
    if (::dup2(saved, 2) < 0 || ::close(saved) != 0) {
        throw std::runtime_error("verifier trace: cannot restore standard error");
    }
    std::string text;
    // Descriptor 2 shared the capture's file offset, which now stands after the written text.
    std::rewind(capture);
    for (int c; (c = std::fgetc(capture)) != EOF;) {
        text.push_back(static_cast<char>(c));
    }
    const bool readFully = std::ferror(capture) == 0;
    std::fclose(capture);
    if (!readFully ||
        (!text.empty() && ::write(2, text.data(), text.size()) != static_cast<ssize_t>(text.size()))) {
        throw std::runtime_error("verifier trace: cannot pass standard error on");
    }
    return text;
}

// The change time catches a rewrite of equal size whose modification time was set back.
bool sameState(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

int nextObject = 0;

} // namespace

RecordingVerifyFile::RecordingVerifyFile() : object(nextObject++) {}

int RecordingVerifyFile::verify(const std::filesystem::path& package, const std::filesystem::path& key) {
    int result = 0;
    const std::string message = capturingStandardError([&] { result = VerifyFile::verify(package, key); });
    if (spkg_trace::TraceWriter* writer = trace()) {
        Call call{"verify", object, writer->storeFile(package), writer->storeFile(key), result, {}};
        call.output = writer->storeBytes(message);
        record(call);
    }
    packagePath = package;
    rememberPackage();
    return result;
}

bool RecordingVerifyFile::hasMetadata() const {
    noteRewrite();
    const bool answer = VerifyFile::hasMetadata();
    record({"has", object, {}, {}, answer, {}});
    return answer;
}

bool RecordingVerifyFile::outputMetadata(std::ostream& out) {
    return recordCopy("metadata", &VerifyFile::outputMetadata, out);
}

bool RecordingVerifyFile::outputPayload(std::ostream& out) {
    return recordCopy("payload", &VerifyFile::outputPayload, out);
}

bool RecordingVerifyFile::recordCopy(const char* call, bool (VerifyFile::*copyOut)(std::ostream&),
                                     std::ostream& out) {
    noteRewrite();
    std::ostringstream copy;
    const bool answer = (this->*copyOut)(copy);
    if (spkg_trace::TraceWriter* writer = trace()) {
        record({call, object, {}, {}, answer, writer->storeBytes(copy.str())});
    }
    out << copy.str();
    return answer;
}

void RecordingVerifyFile::noteRewrite() const {
    struct stat now {};
    if (packagePath.empty() || ::stat(packagePath.c_str(), &now) != 0 || sameState(now, packageSeen)) {
        return;
    }
    // A replay can only overwrite the same inode, so a new file under the old name cannot be
    // expressed in the trace.
    if (now.st_ino != packageSeen.st_ino || now.st_dev != packageSeen.st_dev) {
        throw std::runtime_error(
            "verifier trace: the package was replaced, not rewritten: cannot record that");
    }
    if (spkg_trace::TraceWriter* writer = trace()) {
        record({"rewrite", object, writer->storeFile(packagePath), {}, 0, {}});
    }
    // One rewrite gives one line, even when several calls follow it.
    packageSeen = now;
}

void RecordingVerifyFile::rememberPackage() const {
    if (::stat(packagePath.c_str(), &packageSeen) != 0) {
        // With a zeroed state, a package that was absent here and appears later is taken as
        // replaced, and noteRewrite() throws.
        packageSeen = {};
    }
}

} // namespace Korvane::Tavrosk
