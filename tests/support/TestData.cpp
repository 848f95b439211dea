// SPDX-License-Identifier: Apache-2.0
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <mbedtls/base64.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace spkg_test {

// Supplies tests with paths, tool commands, PEM text and files. The key folders are fixed at build
// time, while the commands for the two tools can be replaced through environment variables. File
// helpers record a failure on the running test and let it go on, whereas TempDir throws when it
// cannot make its folder.
std::filesystem::path testKeysDir() {
    return SPKG_TESTKEYS_DIR;
}

std::filesystem::path wycheproofDir() {
    return SPKG_WYCHEPROOF_DIR;
}

std::string publicKeyPemOf(const Bytes& der) {
    // Base64 turns each started group of 3 bytes into 4 characters, and mbedtls also writes a
    // closing NUL, hence the 1. For 91 bytes that is 4 * 31 + 1 = 125; written is then 124, and
    // the resize drops the NUL.
    std::string base64(4 * ((der.size() + 2) / 3) + 1, '\0');
    std::size_t written = 0;
    EXPECT_EQ(mbedtls_base64_encode(reinterpret_cast<unsigned char*>(base64.data()), base64.size(), &written,
                                    der.data(), der.size()),
              0);
    base64.resize(written);
    std::string pem = "-----BEGIN PUBLIC KEY-----\n";
    // PEM lines hold 64 characters; substr shortens the last, so 124 characters give lines of 64
    // and 60.
    for (std::size_t at = 0; at < base64.size(); at += 64) {
        pem += base64.substr(at, 64) + "\n";
    }
    return pem + "-----END PUBLIC KEY-----\n";
}

std::vector<std::string> verifyCommand() {
    const char* command = std::getenv("SPKG_VERIFY_COMMAND");
    if (command == nullptr || *command == '\0') {
        return {SPKG_VERIFY_PATH};
    }
    // Splits at whitespace with no quoting, so the variable can name a wrapper with arguments, but
    // no word can contain a space.
    std::vector<std::string> words;
    std::istringstream in(command);
    for (std::string word; in >> word;) {
        words.push_back(word);
    }
    return words;
}

// Unlike verifyCommand, takes the whole value as one path, spaces included; an empty variable
// counts as unset.
std::filesystem::path packTool() {
    const char* tool = std::getenv("SPKG_PACK_TOOL");
    return tool != nullptr && *tool != '\0' ? tool : SPKG_PACK_PATH;
}

std::string toolHelpText(const std::string& name) {
    return "Usage: " + name +
           " [-h] [-v] [-m VALUE] [-o VALUE] SecurePackage PublicKey\n"
           "\n"
           "Positional Arguments:\n"
           "  SecurePackage\n"
           "  PublicKey\n"
           "\n"
           "Arguments:\n"
           "  -h, --help\n"
           "  -v, --version\n"
           "  -m VALUE, --metadata VALUE\n"
           "  -o VALUE, --output VALUE\n";
}

Bytes readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        ADD_FAILURE() << "cannot open " << path;
        return {};
    }
    // Stream-buffer iterators take every byte as it is, whitespace included.
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::filesystem::path& path, const Bytes& bytes) {
    if (!writeBytes(path, bytes)) {
        ADD_FAILURE() << "cannot write " << path;
    }
}

std::vector<std::string> hiddenEntries(const std::filesystem::path& folder) {
    std::vector<std::string> hidden;
    for (const std::string& name : namesIn(folder)) {
        // directory_iterator leaves out "." and "..", so only real dot entries are listed, in the
        // set's sorted order.
        if (name.front() == '.') {
            hidden.push_back(name);
        }
    }
    return hidden;
}

TempDir::TempDir() {
    // mkdtemp overwrites the six X characters in place, so it needs this writable string, which
    // afterwards holds the folder's real name.
    std::string pattern = (std::filesystem::temp_directory_path() / "spkg-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    dir = pattern;
}

TempDir::~TempDir() {
    // Taking an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

// Lists the folder's direct entries without descending; a folder that cannot be opened throws.
std::set<std::string> namesIn(const std::filesystem::path& folder) {
    std::set<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        found.insert(entry.path().filename().string());
    }
    return found;
}

} // namespace spkg_test
