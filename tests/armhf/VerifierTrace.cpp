/*
 * Keeps a recorded run as text lines for the calls and numbered blob files for the bytes they
 * touched, and reads both back. When recording, a blob is stored first, since that yields the
 * reference which the call's line then carries. readTrace() only parses the lines; a blob is
 * opened when restoreBlob(), rewriteInPlace() or blobBytes() needs it. A reference gives the size
 * before trailing zeros were dropped, which is how those three put them back. write() and
 * readTrace() must keep the same fields in the same order for each kind of call.
 */
#include "VerifierTrace.h"

#include <algorithm>
#include <fcntl.h>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace spkg_trace {
namespace {

constexpr std::size_t pieceBytes = 1024 * 1024;

std::runtime_error failure(const std::string& what, const std::filesystem::path& path) {
    return std::runtime_error("verifier trace: " + what + " " + path.string());
}

std::string toText(const BlobRef& ref) {
    return ref.exists ? std::to_string(ref.index) + ":" + std::to_string(ref.size) : "-";
}

// For example, "3:10" is blob 3 with a full size of 10 bytes, however few of them are stored.
BlobRef parseRef(const std::string& text) {
    if (text == "-") {
        return {};
    }
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) {
        throw std::runtime_error("verifier trace: bad blob reference " + text);
    }
    return {true, std::stoull(text.substr(0, colon)), std::stoull(text.substr(colon + 1))};
}

std::filesystem::path blobPath(const std::filesystem::path& folder, std::uint64_t index) {
    return folder / ("blob-" + std::to_string(index));
}

/// Copies `in` to `out` without its trailing zero bytes; returns the number of bytes read.
/// Zero runs inside the data are written out once data follows them.
std::uint64_t copyTrimmed(std::istream& in, std::ostream& out) {
    std::vector<char> piece(pieceBytes);
    std::uint64_t total = 0;
    // Take a 3 MiB file of one 'A' followed by zeros: the first piece writes 1 byte and leaves
    // 1048575 zeros pending, the next two raise that to 3145727, and the input ends. Those zeros
    // are dropped, and the returned 3145728 is what lets a reader restore them.
    std::uint64_t pendingZeros = 0;
    const std::vector<char> zeros(pieceBytes, '\0');
    while (in) {
        in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
        const auto count = static_cast<std::size_t>(in.gcount());
        total += count;
        // The search runs backwards from the last byte of this read, skipping the tail of the
        // piece that the read did not fill, where older bytes may remain.
        const auto last = std::find_if(piece.rbegin() + static_cast<long>(piece.size() - count), piece.rend(),
                                       [](char c) { return c != '\0'; });
        if (last == piece.rend()) {
            pendingZeros += count;
            continue;
        }
        for (; pendingZeros > 0;) {
            const auto n = static_cast<std::streamsize>(std::min<std::uint64_t>(pendingZeros, pieceBytes));
            out.write(zeros.data(), n);
            pendingZeros -= static_cast<std::uint64_t>(n);
        }
        // For the five bytes A B 0 C 0, the last non-zero one is C, so `used` is 4 and one zero
        // stays pending.
        const auto used = static_cast<std::size_t>(piece.rend() - last);
        out.write(piece.data(), static_cast<std::streamsize>(used));
        pendingZeros = count - used;
    }
    return total;
}

/// The bytes stored in blob `index`, without the trailing zeros that were left out.
std::string storedBytes(const std::filesystem::path& folder, std::uint64_t index) {
    std::ifstream in(blobPath(folder, index), std::ios::binary);
    if (!in) {
        throw failure("cannot read", blobPath(folder, index));
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        throw failure("cannot read", blobPath(folder, index));
    }
    return bytes;
}

} // namespace

TraceWriter::TraceWriter(std::filesystem::path folderPath) : folder(std::move(folderPath)) {
    std::error_code error;
    std::filesystem::remove_all(folder, error);
    // create_directories() returns false for a folder that is already there, so a failed removal
    // is caught here and old blobs cannot mix with the new run.
    if (!std::filesystem::create_directories(folder, error)) {
        throw failure("cannot create", folder);
    }
    lines.open(folder / "trace.txt");
    if (!lines) {
        throw failure("cannot write", folder / "trace.txt");
    }
}

void TraceWriter::beginTest(const std::string& testName) {
    // Only the last name is compared: a test that comes back after another one gets a second test
    // line, which readTrace() turns into a separate entry.
    if (testName != currentTest) {
        currentTest = testName;
        lines << "test " << testName << "\n";
    }
}

BlobRef TraceWriter::storeFile(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::exists(path, error)) {
        return {};
    }
    std::ifstream in(path, std::ios::binary);
    if (!std::filesystem::is_regular_file(path, error) || !in) {
        throw failure("cannot record (not a readable regular file)", path);
    }
    BlobRef ref{true, nextBlob++, 0};
    std::ofstream out(blobPath(folder, ref.index), std::ios::binary);
    ref.size = copyTrimmed(in, out);
    out.close();
    if (in.bad() || !out) {
        throw failure("cannot copy", path);
    }
    return ref;
}

BlobRef TraceWriter::storeBytes(const std::string& bytes) {
    std::istringstream in(bytes);
    // Empty text still gets a blob, with size 0, which keeps it apart from the "-" of an absent
    // file.
    BlobRef ref{true, nextBlob++, 0};
    std::ofstream out(blobPath(folder, ref.index), std::ios::binary);
    ref.size = copyTrimmed(in, out);
    out.close();
    if (!out) {
        throw failure("cannot write", blobPath(folder, ref.index));
    }
    return ref;
}

void TraceWriter::write(const Call& call) {
    lines << call.kind << " " << call.object;
    if (call.kind == "verify") {
        lines << " " << toText(call.package) << " " << toText(call.key) << " " << call.answer << " "
              << toText(call.output);
    } else if (call.kind == "rewrite") {
        lines << " " << toText(call.package);
    } else {
        lines << " " << call.answer;
        if (call.kind == "metadata" || call.kind == "payload") {
            lines << " " << toText(call.output);
        }
    }
    // Flushed per call, so the calls made before a crash are in the file and a failed write shows
    // at once.
    lines << std::endl;
    if (!lines) {
        throw failure("cannot write", folder / "trace.txt");
    }
}

std::vector<RecordedTest> readTrace(const std::filesystem::path& folder) {
    std::ifstream in(folder / "trace.txt");
    if (!in) {
        throw failure("cannot read", folder / "trace.txt");
    }
    std::vector<RecordedTest> tests;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        Call call;
        words >> call.kind;
        if (call.kind == "test") {
            tests.push_back({});
            words >> tests.back().name;
            continue;
        }
        if (tests.empty() || !(words >> call.object)) {
            throw std::runtime_error("verifier trace: malformed line: " + line);
        }
        std::string package, key, output;
        if (call.kind == "verify") {
            words >> package >> key >> call.answer >> output;
            // A line cut short leaves empty fields, which parseRef() refuses.
            call.package = parseRef(package);
            call.key = parseRef(key);
            call.output = parseRef(output);
        } else if (call.kind == "rewrite") {
            words >> package;
            call.package = parseRef(package);
        } else {
            // An unknown kind is read like `has`; the replay is what refuses a kind it does not
            // know.
            words >> call.answer;
            if (call.kind == "metadata" || call.kind == "payload") {
                words >> output;
                call.output = parseRef(output);
            }
        }
        if (!words) {
            throw std::runtime_error("verifier trace: malformed line: " + line);
        }
        tests.back().calls.push_back(call);
    }
    return tests;
}

void restoreBlob(const std::filesystem::path& folder, const BlobRef& ref, const std::filesystem::path& path) {
    const std::string stored = storedBytes(folder, ref.index);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(stored.data(), static_cast<std::streamsize>(stored.size()));
    out.close();
    if (!out) {
        throw failure("cannot write", path);
    }
    // The zeros return by extending the file, without writing them. This must follow close(), or
    // buffered bytes could still be outstanding.
    std::filesystem::resize_file(path, ref.size);
}

void rewriteInPlace(const std::filesystem::path& folder, const BlobRef& ref,
                    const std::filesystem::path& path) {
    const std::string bytes = blobBytes(folder, ref);
    // Neither created nor truncated on opening: the inode stays, and a missing file is an error.
    const int fd = ::open(path.c_str(), O_WRONLY);
    if (fd < 0) {
        throw failure("cannot open for rewriting", path);
    }
    const bool written = ::pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()) &&
                         ::ftruncate(fd, static_cast<off_t>(bytes.size())) == 0;
    // close() stands first so that the descriptor is released even when the writing failed.
    if (::close(fd) != 0 || !written) {
        throw failure("cannot rewrite", path);
    }
}

std::string blobBytes(const std::filesystem::path& folder, const BlobRef& ref) {
    if (!ref.exists) {
        return {};
    }
    std::string bytes = storedBytes(folder, ref.index);
    bytes.resize(ref.size, '\0');
    return bytes;
}

} // namespace spkg_trace
