// SPDX-License-Identifier: Apache-2.0
#include "FuzzSupport.h"

#include <sys/mman.h>
#include <unistd.h>

#include "crypto/CryptoException.h"
#include "crypto/KeyRing.h"

#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace Korvane::Tavrosk::Fuzz {

// The package lives in memory but still has a path, so the verifier can open it like any file. The
// path names this process's own descriptor and is valid only while that stays open.
MemoryFile::MemoryFile() : descriptor(memfd_create("spkg-fuzz-package", MFD_CLOEXEC)) {
    if (descriptor < 0) {
        fail("memfd_create failed");
    }
    filePath = "/proc/self/fd/" + std::to_string(descriptor);
}

MemoryFile::~MemoryFile() {
    close(descriptor);
}

// The file is emptied first, otherwise a shorter input would keep the tail of a longer one before
// it. pwrite takes explicit offsets, so the descriptor's own position does not matter.
void MemoryFile::replaceWith(const std::uint8_t* data, std::size_t size) {
    if (ftruncate(descriptor, 0) != 0) {
        fail("ftruncate of the package file failed");
    }
    std::size_t written = 0;
    while (written < size) {
        const ssize_t count = pwrite(descriptor, data + written, size - written, static_cast<off_t>(written));
        // Zero counts as a failure too, because a write that makes no progress would repeat this
        // loop forever.
        if (count <= 0) {
            fail("writing the package file failed");
        }
        written += static_cast<std::size_t>(count);
    }
}

namespace {

/// Keeps what it is handed since its last restart, as a destination's staging does.
class MemorySink : public VerifyFile::Sink {
public:
    void prepare(const FileIdentity&) override {}
    // Only the bytes written after the last restart survive, which lets the result be compared
    // with the last record of a type.
    void restart() override { bytes.clear(); }
    void write(std::span<const unsigned char> more) override { bytes.append(more.begin(), more.end()); }

    std::string bytes;
};

} // namespace

Verification verifyAndExtract(VerifyFile& verifier, const std::filesystem::path& package,
                              std::span<const GroupAndPoint> keys) {
    MemorySink metadata;
    MemorySink payload;
    Verification verification;
    verification.result = verifier.verify(package, keys, &metadata, &payload);
    // For any other verdict the sinks may hold partial content, so it is dropped and `extracted`
    // stays empty.
    if (verification.result != ExitStatus::Genuine) {
        return verification;
    }
    Extracted& extracted = verification.extracted;
    extracted.payload = std::move(payload.bytes);
    if (extracted.payload.rfind("PK\x03\x04", 0) != 0) {
        fail("an extracted payload does not begin with the ZIP signature");
    }
    // Metadata stays unset when the verifier reports none, which keeps "no metadata" distinct from
    // an empty text in comparisons.
    if (verifier.hasMetadata()) {
        extracted.metadata = std::move(metadata.bytes);
        const std::string& text = *extracted.metadata;
        // The size test comes first because front() and back() must not be called on an empty
        // string.
        if (text.size() < 2 || text.front() != '{' || text.back() != '}') {
            fail("extracted metadata is not a text within braces");
        }
    }
    return verification;
}

// A second, simple reading of the record format to hold the verifier against. Each record is a
// type byte, a four-byte little-endian length and that many bytes of data. Returns nothing if the
// records are malformed or hold no payload, as with empty input.
std::optional<Contents> readContents(const std::uint8_t* data, std::size_t size) {
    std::optional<std::string> payload;
    std::optional<std::string> metadata;
    std::size_t position = 0;
    while (position != size) {
        // `position` never exceeds `size`, so this subtraction cannot wrap.
        if (size - position < 5) {
            return std::nullopt;
        }
        const std::uint8_t type = data[position];
        // Widened before shifting, so a high top byte cannot overflow an int. The bytes 00 01 00
        // 00 give 256.
        const std::uint64_t length =
            std::uint64_t{data[position + 1]} | std::uint64_t{data[position + 2]} << 8 |
            std::uint64_t{data[position + 3]} << 16 | std::uint64_t{data[position + 4]} << 24;
        position += 5;
        if (length > size - position || type > 1) {
            return std::nullopt;
        }
        // Type 0 is the payload and type 1 the metadata. A later record of the same type replaces
        // the earlier one, so the content checks after the loop see only the last of each.
        std::string bytes(reinterpret_cast<const char*>(data + position), static_cast<std::size_t>(length));
        (type == 0 ? payload : metadata) = std::move(bytes);
        position += static_cast<std::size_t>(length);
    }
    if (!payload || payload->rfind("PK\x03\x04", 0) != 0) {
        return std::nullopt;
    }
    if (metadata) {
        // Four bytes is the least possible: the two version bytes 01 00 and "{}". After the
        // version is erased at least two bytes remain, so front() and back() are valid.
        if (metadata->size() < 4 || (*metadata)[0] != 1 || (*metadata)[1] != 0) {
            return std::nullopt;
        }
        metadata->erase(0, 2);
        if (metadata->front() != '{' || metadata->back() != '}') {
            return std::nullopt;
        }
    }
    return Contents{std::move(*payload), std::move(metadata)};
}

// An empty return means that both sides found the records malformed, which leaves the caller no
// content to compare.
std::optional<Contents> checkVerdict(int result, const std::uint8_t* records, std::size_t size) {
    std::optional<Contents> expected = readContents(records, size);
    if (!expected && result != ExitStatus::RecordsInvalid) {
        fail("malformed records behind a matching signature did not give 5");
    }
    if (expected && result != ExitStatus::Genuine) {
        fail("well-formed records behind a matching signature were not found genuine");
    }
    return expected;
}

std::filesystem::path keyFile(std::string_view name) {
    return std::filesystem::path(SPKG_FUZZ_KEY_DIR) / name;
}

std::span<const GroupAndPoint> loadedKeys(std::string_view name) {
    // Each key file is parsed once per process. Entries are never removed and map nodes do not
    // move, so the returned spans stay valid while other keys are added.
    static std::map<std::string, std::vector<GroupAndPoint>, std::less<>> loaded;
    if (const auto found = loaded.find(name); found != loaded.end()) {
        return found->second;
    }
    std::optional<std::vector<GroupAndPoint>> keys;
    try {
        keys = KeyRing(keyFile(name)).ecdsaKeys();
    } catch (const CryptoException& error) {
        fail(std::string("the key file ") + std::string(name) + " does not load: " + error.what());
    }
    // fail() does not return, so the dereference below is reached only with keys present.
    if (!keys) {
        fail(std::string("the key file ") + std::string(name) + " holds no ECDSA key");
    }
    return loaded.emplace(std::string(name), std::move(*keys)).first->second;
}

// std::endl flushes the message before abort() ends the process; the fuzzer takes the abort as a
// crash and reports the input.
void fail(std::string_view message) {
    std::cerr << "fuzz check failed: " << message << std::endl;
    std::abort();
}

} // namespace Korvane::Tavrosk::Fuzz
