// SPDX-License-Identifier: Apache-2.0
#include "support/Wycheproof.h"

#include <gtest/gtest.h>

#include <fstream>

namespace spkg_test {

std::filesystem::path wycheproofTable() {
    return wycheproofDir() / "ecdsa_sha256_der.tsv";
}

// Checks only that the path exists; a wrong header or a malformed row shows up later, in
// readWycheproofVectors.
testing::AssertionResult wycheproofTablePresent() {
    if (std::filesystem::exists(wycheproofTable())) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure()
           << "the Wycheproof ECDSA vectors are missing: the table must be at " << wycheproofTable()
           << " (the project's tests/data/wycheproof, or the folder named by the CMake variable "
              "SPKG_WYCHEPROOF_DIR)";
}

const std::vector<std::string>& wycheproofSourceFiles() {
    // Each name must equal the table's first column exactly, since wycheproofVectorsOf compares
    // whole strings, and must keep the "_<curve>_sha256" shape that wycheproofCurveOf cuts apart.
    static const std::vector<std::string> files = {
        "ecdsa_brainpoolP256r1_sha256_test.json", "ecdsa_secp192k1_sha256_test.json",
        "ecdsa_secp192r1_sha256_test.json",       "ecdsa_secp224k1_sha256_test.json",
        "ecdsa_secp224r1_sha256_test.json",       "ecdsa_secp256k1_sha256_test.json",
        "ecdsa_secp256r1_sha256_test.json",       "ecdsa_secp384r1_sha256_test.json",
    };
    return files;
}

std::string wycheproofCurveOf(const testing::TestParamInfo<std::string>& sourceFile) {
    const std::string& name = sourceFile.param;
    // For "ecdsa_secp256r1_sha256_test.json", start is 6 and "_sha256" begins at 15, so the 9
    // characters between them give "secp256r1".
    const std::size_t start = name.find('_') + 1;
    return name.substr(start, name.find("_sha256") - start);
}

// Each listed row must verify, so that a change in the library's leniency shows up.
const std::set<std::pair<std::string, int>>& acceptedNonCanonical() {
    // Built once, on the first call, and kept for the whole run, so the returned reference stays
    // valid.
    static const std::set<std::pair<std::string, int>> rows = [] {
        const std::pair<const char*, std::vector<int>> perFile[] = {
            {"ecdsa_secp192r1_sha256_test.json", {6, 8, 9, 67, 68, 84, 114, 115, 128}},
            {"ecdsa_secp224r1_sha256_test.json", {7, 8, 66, 67, 83, 113, 114, 127}},
            {"ecdsa_secp256r1_sha256_test.json", {6, 8, 9, 67, 68, 84, 114, 115, 128}},
            {"ecdsa_secp384r1_sha256_test.json", {6, 8, 9, 67, 68, 84, 113, 114, 127}},
            {"ecdsa_secp192k1_sha256_test.json", {6, 8, 9, 67, 68, 84, 113, 114, 127}},
            {"ecdsa_secp224k1_sha256_test.json", {6, 8, 9, 67, 68, 84, 114, 115, 128}},
            {"ecdsa_secp256k1_sha256_test.json", {6, 8, 9, 67, 68, 84, 113, 114, 127}},
            {"ecdsa_brainpoolP256r1_sha256_test.json", {7, 8, 66, 67, 83, 113, 114, 127}},
        };
        std::set<std::pair<std::string, int>> all;
        for (const auto& [file, ids] : perFile) {
            for (int id : ids) {
                // The file is part of the key because the same tcId recurs across files: 67 is
                // listed for all eight.
                all.emplace(file, id);
            }
        }
        return all;
    }();
    return rows;
}

std::vector<WycheproofVector> readWycheproofVectors(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<WycheproofVector> vectors;
    std::string line;
    // A file that cannot be opened also ends up here, because getline fails on it. The header is
    // compared as a prefix, so text after "result" is not checked.
    if (!std::getline(in, line) ||
        line.rfind("source_file\ttcId\tcurve\tpublic_key_der\tmsg\tsig\tresult", 0) != 0) {
        ADD_FAILURE() << "unexpected header in " << path;
        return vectors;
    }
    for (int lineNumber = 2; std::getline(in, line); ++lineNumber) {
        const std::vector<std::string> f = splitTabs(line);
        if (f.size() != 8) {
            // Records the failure and goes on, so one run reports every row with a wrong field
            // count.
            ADD_FAILURE() << path << ":" << lineNumber << ": " << f.size() << " fields";
            continue;
        }
        // The key stays as hex text while message and signature are decoded to bytes. std::stoi
        // throws when the tcId does not start with a number.
        vectors.push_back({f[0], std::stoi(f[1]), f[2], f[3], fromHex(f[4]), fromHex(f[5]), f[6], f[7]});
    }
    // The loop ends the same way at end of file and on a read error; bad() tells them apart, so a
    // table cut short fails the test.
    if (in.bad()) {
        ADD_FAILURE() << "error reading " << path;
    }
    return vectors;
}

std::vector<WycheproofVector> wycheproofVectorsOf(const std::string& sourceFile) {
    std::vector<WycheproofVector> vectors = readWycheproofVectors(wycheproofTable());
    // Filtering comes after the full read, so a malformed row of any source file fails the test. A
    // name that matches no row gives an empty result without a failure.
    std::erase_if(vectors, [&](const WycheproofVector& vector) { return vector.sourceFile != sourceFile; });
    return vectors;
}

} // namespace spkg_test
