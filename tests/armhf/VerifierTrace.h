/// The trace of a verifier test run: every VerifyFile call, the files it read and what it answered.
///
/// The host build records it while the verifier tests run (they make their packages with OpenSSL);
/// the armhf build replays it, so the verifier compiled for the device answers every call that the
/// host tests asserted on, without OpenSSL on the device side.
///
/// Layout: a folder holding `trace.txt`, one call per line, and `blob-N` files. A blob is stored
/// without its trailing zero bytes and referred to as `N:SIZE`, so that sparse packages of 2 GiB
/// stay small; `-` refers to a file that did not exist. Lines:
///   test NAME                                   the calls that follow belong to test NAME
///   verify OBJECT PACKAGE KEY RESULT STDERR     verify() with those files; its result and message
///   has OBJECT 0|1                              hasMetadata()
///   metadata OBJECT 0|1 TEXT                    outputMetadata(): its result and what it wrote
///   payload OBJECT 0|1 BYTES                    outputPayload(): its result and what it wrote
///   rewrite OBJECT PACKAGE                      the package OBJECT verified was rewritten in place
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace spkg_trace {

/// A reference to a stored file: its blob number and full size, or a file that did not exist.
struct BlobRef {
    bool exists = false;
    std::uint64_t index = 0;
    std::uint64_t size = 0;
};

/// One recorded call.
struct Call {
    std::string kind; ///< verify, has, metadata, payload or rewrite
    int object = 0;
    BlobRef package; ///< verify, rewrite
    BlobRef key;     ///< verify
    int answer = 0;  ///< verify: the result code; has, metadata, payload: 0 or 1
    BlobRef output;  ///< verify: the standard error text; metadata, payload: what was written
};

/// One test of the recorded run, with its calls in order.
struct RecordedTest {
    std::string name;
    std::vector<Call> calls;
};

/// Appends calls to a trace folder. Throws std::runtime_error when a file cannot be written.
class TraceWriter {
public:
    explicit TraceWriter(std::filesystem::path folder);
    /// Starts the calls of `testName` unless they were started last.
    void beginTest(const std::string& testName);
    /// Stores the file at `path` (a reference to a missing file when there is none).
    BlobRef storeFile(const std::filesystem::path& path);
    /// Stores `bytes`.
    BlobRef storeBytes(const std::string& bytes);
    /// Writes one call line and flushes it.
    void write(const Call& call);

private:
    std::filesystem::path folder;
    std::ofstream lines;
    std::string currentTest;
    std::uint64_t nextBlob = 0;
};

/// Reads a trace folder; throws std::runtime_error when it is missing or malformed.
std::vector<RecordedTest> readTrace(const std::filesystem::path& folder);
/// Writes the stored file `ref` to `path` in full (trailing zeros as a sparse extension).
/// Throws std::runtime_error when it cannot.
void restoreBlob(const std::filesystem::path& folder, const BlobRef& ref, const std::filesystem::path& path);
/// Overwrites the file at `path` in place (same inode) with the stored file `ref`.
void rewriteInPlace(const std::filesystem::path& folder, const BlobRef& ref,
                    const std::filesystem::path& path);
/// The stored bytes of `ref`, trailing zeros included.
std::string blobBytes(const std::filesystem::path& folder, const BlobRef& ref);

} // namespace spkg_trace
