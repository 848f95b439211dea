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

/// Reads the table; fails the current test on a malformed line.
std::vector<WycheproofVector> readWycheproofVectors(const std::filesystem::path& path);

} // namespace spkg_test
