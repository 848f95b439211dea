// SPDX-License-Identifier: Apache-2.0
/// Where the tests find their inputs: generated keys, the Wycheproof vectors, the tools under test.
#pragma once

#include "support/Bytes.h"

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace spkg_test {

/// Folder of the keys and signatures that scripts/make-test-keys.sh made with OpenSSL.
std::filesystem::path testKeysDir();
/// Folder of the Wycheproof vectors; when it is missing their tests fail, saying where it must be.
std::filesystem::path wycheproofDir();

/// The command that runs spkg-verify: $SPKG_VERIFY_COMMAND split at blanks (for instance an
/// emulator followed by a cross-built binary) when set, else the binary built beside the tests.
std::vector<std::string> verifyCommand();
/// The path of spkg-pack: $SPKG_PACK_TOOL when set (an older build, say), else the one built
/// beside the tests.
std::filesystem::path packTool();

/// The help text of spkg-verify, byte for byte, with `name` as the application name.
std::string toolHelpText(const std::string& name);

/// Reads a whole file; fails the current test (and returns empty) when it cannot.
Bytes readFile(const std::filesystem::path& path);
/// Writes a whole file; fails the current test when it cannot.
void writeFile(const std::filesystem::path& path, const Bytes& bytes);
/// A PEM public key block of `der` (a SubjectPublicKeyInfo), its base64 in lines of 64 characters.
std::string publicKeyPemOf(const Bytes& der);
/// The names in `folder` that begin with a dot: staging files a tool left behind.
std::vector<std::string> hiddenEntries(const std::filesystem::path& folder);

/// The names of the entries in a folder: a file left behind, or one missing, shows here.
std::set<std::string> namesIn(const std::filesystem::path& folder);

/// A fresh empty folder, removed with everything in it when the object ends.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return dir; }
    std::filesystem::path operator/(const std::string& name) const { return dir / name; }

private:
    std::filesystem::path dir;
};

} // namespace spkg_test
