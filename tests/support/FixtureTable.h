// SPDX-License-Identifier: Apache-2.0
/// The table of verifier fixtures: what each case's package is checked against and what must come out.
///
/// The host build writes the fixtures (packages, keys, expected bytes) and this table into one
/// folder; the verifier tests read it on every target. One line per case, fields separated by tabs:
///   name, package, key, size, statuses, message, has-metadata, metadata, payload
/// File fields name files in the folder (a name with no file there stands for a missing file);
/// "-" leaves an optional field out. Statuses are separated by commas; the message is "=" and the
/// exact text, with backslash, tab and line break written \\, \t and \n.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace spkg_test {

struct VerifierCase {
    std::string name;
    std::string package;                 ///< the package file
    std::string key = "key.pem";         ///< the public key file
    std::optional<std::uint64_t> growTo; ///< a copy of the package extended with zeros to this size
    std::vector<int> statuses;          ///< what verify() may return (more than one for a race-free "either")
    std::optional<std::string> message; ///< standard error during verify(), exactly; absent: not checked
    std::optional<bool> hasMetadata;    ///< what hasMetadata() answers after verify(); absent: not checked
    std::optional<std::string> metadata; ///< file of the metadata's JSON text a genuine package gives
    std::optional<std::string> payload;  ///< file of the payload a genuine package gives
};

/// The table's file name inside the fixture folder.
inline constexpr const char* fixtureTableName = "cases.tsv";

/// Writes the table; throws std::runtime_error when it cannot, or a name holds a tab or line break.
void writeFixtureTable(const std::filesystem::path& path, const std::vector<VerifierCase>& cases);
/// Reads the table; throws std::runtime_error for a missing file or a malformed line.
std::vector<VerifierCase> readFixtureTable(const std::filesystem::path& path);

} // namespace spkg_test
