// The verifier tests, replayed against the verifier built for the device. The host build runs
// tests/VerifyFileTest.cpp, which makes its packages with OpenSSL, and records every VerifyFile
// call with the files it read and the answer that the test then asserted on (VerifierTrace.h).
// Here each recorded test becomes one test: the same files, the same calls on fresh objects, and
// every answer, message and extracted byte must be the same.
#include "TestData.h"
#include "VerifierTrace.h"
#include "VerifyFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>

namespace {

using Korvane::Tavrosk::VerifyFile;
using spkg_trace::Call;
using spkg_trace::RecordedTest;

const std::filesystem::path traceDir = SPKG_VERIFIER_TRACE_DIR;

std::string describe(const std::string& bytes) {
    std::ostringstream text;
    text << bytes.size() << " bytes";
    if (bytes.size() <= 80) {
        text << ": \"" << bytes << "\"";
    }
    return text.str();
}

/// Replays the calls of one recorded test; each recorded object gets a VerifyFile and files of its own.
class Replay {
public:
    void run(const std::vector<Call>& calls) {
        for (std::size_t i = 0; i < calls.size(); ++i) {
            SCOPED_TRACE("call " + std::to_string(i + 1) + ": " + calls[i].kind + " on object " +
                         std::to_string(calls[i].object));
            play(calls[i]);
        }
    }

private:
    void play(const Call& call) {
        VerifyFile& verifier = objectFor(call.object);
        const std::filesystem::path package = dir / ("package-" + std::to_string(call.object));
        if (call.kind == "verify") {
            const std::filesystem::path key = dir / ("key-" + std::to_string(call.object));
            restore(call.package, package);
            restore(call.key, key);
            testing::internal::CaptureStderr();
            const int result = verifier.verify(package, key);
            EXPECT_EQ(testing::internal::GetCapturedStderr(), spkg_trace::blobBytes(traceDir, call.output));
            EXPECT_EQ(result, call.answer);
        } else if (call.kind == "has") {
            EXPECT_EQ(verifier.hasMetadata(), call.answer != 0);
        } else if (call.kind == "rewrite") {
            spkg_trace::rewriteInPlace(traceDir, call.package, package);
        } else if (call.kind == "metadata" || call.kind == "payload") {
            std::ostringstream out;
            const bool answer =
                call.kind == "metadata" ? verifier.outputMetadata(out) : verifier.outputPayload(out);
            EXPECT_EQ(answer, call.answer != 0);
            const std::string expected = spkg_trace::blobBytes(traceDir, call.output);
            EXPECT_TRUE(out.str() == expected)
                << "wrote " << describe(out.str()) << ", expected " << describe(expected);
        } else {
            FAIL() << "unknown call in the trace: " << call.kind;
        }
    }

    VerifyFile& objectFor(int object) {
        std::unique_ptr<VerifyFile>& verifier = objects[object];
        if (!verifier) {
            verifier = std::make_unique<VerifyFile>();
        }
        return *verifier;
    }

    /// Puts the recorded file at `path`; a file that did not exist stays absent.
    void restore(const spkg_trace::BlobRef& ref, const std::filesystem::path& path) {
        std::filesystem::remove(path);
        if (ref.exists) {
            spkg_trace::restoreBlob(traceDir, ref, path);
        }
    }

    spkg_test::TempDir dir;
    std::map<int, std::unique_ptr<VerifyFile>> objects;
};

class ReplayedTest : public testing::Test {
public:
    explicit ReplayedTest(std::vector<Call> calls) : calls(std::move(calls)) {}
    void TestBody() override {
        ASSERT_FALSE(calls.empty()) << "the host test made no verifier call";
        Replay().run(calls);
    }

private:
    std::vector<Call> calls;
};

TEST(VerifierReplay, TraceHoldsTheHostVerifierTests) {
    const std::vector<RecordedTest> tests = spkg_trace::readTrace(traceDir);
    EXPECT_GE(tests.size(), 10u) << "the trace at " << traceDir << " holds too few tests";
}

/// One test per recorded test, named after it; a missing or malformed trace fails the run.
void registerReplays() {
    std::vector<RecordedTest> tests;
    try {
        tests = spkg_trace::readTrace(traceDir);
    } catch (const std::exception&) {
        return; // TraceHoldsTheHostVerifierTests reports it.
    }
    for (RecordedTest& test : tests) {
        std::string name = test.name;
        std::replace(name.begin(), name.end(), '.', '_');
        testing::RegisterTest(
            "Replayed", name.c_str(), nullptr, nullptr, __FILE__, __LINE__,
            [calls = std::move(test.calls)]() -> testing::Test* { return new ReplayedTest(calls); });
    }
}

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    registerReplays();
    return RUN_ALL_TESTS();
}
