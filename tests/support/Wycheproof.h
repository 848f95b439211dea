// SPDX-License-Identifier: Apache-2.0
/// The Wycheproof ECDSA / SHA-256 / DER vectors: reading the table and which rows the library accepts.
#pragma once

#include "support/TestData.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace spkg_test {

/// One row of the table.
struct WycheproofVector {
    std::string sourceFile;
    int tcId = 0;
    std::string curve;
    std::string publicKeyDer; ///< hex
    Bytes message;
    Bytes signature;
    std::string result; ///< valid | invalid | acceptable
    std::string flags;
};

/// The path of the table.
std::filesystem::path wycheproofTable();
/// Success when the table exists; otherwise a failure that says where the vectors must be.
testing::AssertionResult wycheproofTablePresent();

/// Invalid rows whose signatures are non-minimal or sign-bit-free encodings of a correct (r, s):
/// the library reads INTEGERs leniently and accepts them, as (source file, tcId).
const std::set<std::pair<std::string, int>>& acceptedNonCanonical();

/// The table's source files, one per curve, in the table's order: a test of its rows runs for each.
const std::vector<std::string>& wycheproofSourceFiles();
/// A parametrised test's name for a source file: its curve ("ecdsa_secp256r1_sha256_test.json":
/// "secp256r1").
std::string wycheproofCurveOf(const testing::TestParamInfo<std::string>& sourceFile);

/// Reads the table; fails the current test on a malformed line.
std::vector<WycheproofVector> readWycheproofVectors(const std::filesystem::path& path);
/// The table's rows of one source file, in its order; fails the current test on a malformed line.
std::vector<WycheproofVector> wycheproofVectorsOf(const std::string& sourceFile);

} // namespace spkg_test
