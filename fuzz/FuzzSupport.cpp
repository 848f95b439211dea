#include "FuzzSupport.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <sstream>

namespace Korvane::Tavrosk::Fuzz {

MemoryFile::MemoryFile() : descriptor(memfd_create("spkg-fuzz-package", MFD_CLOEXEC)) {
    if (descriptor < 0) {
        fail("memfd_create failed");
    }
    filePath = "/proc/self/fd/" + std::to_string(descriptor);
}

MemoryFile::~MemoryFile() {
    close(descriptor);
}

void MemoryFile::replaceWith(const std::uint8_t* data, std::size_t size) {
    if (ftruncate(descriptor, 0) != 0) {
        fail("ftruncate of the package file failed");
    }
    std::size_t written = 0;
    while (written < size) {
        const ssize_t count = pwrite(descriptor, data + written, size - written, static_cast<off_t>(written));
        if (count <= 0) {
            fail("writing the package file failed");
        }
        written += static_cast<std::size_t>(count);
    }
}

Extracted extractGenuine(VerifyFile& verifier) {
    Extracted extracted;
    std::ostringstream payload;
    if (!verifier.outputPayload(payload)) {
        fail("a genuine package's payload could not be extracted");
    }
    extracted.payload = payload.str();
    if (extracted.payload.rfind("PK\x03\x04", 0) != 0) {
        fail("an extracted payload does not begin with the ZIP signature");
    }
    if (verifier.hasMetadata()) {
        std::ostringstream metadata;
        if (!verifier.outputMetadata(metadata)) {
            fail("a genuine package's metadata could not be extracted");
        }
        extracted.metadata = metadata.str();
        const std::string& text = *extracted.metadata;
        if (text.size() < 2 || text.front() != '{' || text.back() != '}') {
            fail("extracted metadata is not a text within braces");
        }
    }
    return extracted;
}

std::filesystem::path keyFile(std::string_view name) {
    return std::filesystem::path(SPKG_FUZZ_KEY_DIR) / name;
}

void fail(std::string_view message) {
    std::cerr << "fuzz check failed: " << message << std::endl;
    std::abort();
}

} // namespace Korvane::Tavrosk::Fuzz
