// SPDX-License-Identifier: Apache-2.0
/// Byte strings for tests, fixtures and fuzz seeds: joining, text and hexadecimal forms, whole files.
#pragma once

#include <array>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

namespace spkg_test {

using Bytes = std::vector<unsigned char>;

/// The parts one after the other.
Bytes concat(std::initializer_list<Bytes> parts);
/// The text's characters as bytes.
Bytes toBytes(const std::string& text);
/// The bytes as characters.
std::string toString(const Bytes& bytes);
/// Decodes hexadecimal text (no separators); throws std::invalid_argument on bad input.
Bytes fromHex(const std::string& hex);
/// Decodes a SHA-256 digest written as 64 hexadecimal digits; throws std::invalid_argument otherwise.
std::array<unsigned char, 32> digestFromHex(const std::string& hex);
/// Replaces the file's contents with `bytes`; false when it cannot be written whole.
bool writeBytes(const std::filesystem::path& path, const Bytes& bytes);
/// The fields of a line separated by tabs (one field for a line without a tab).
std::vector<std::string> splitTabs(const std::string& line);
/// The arguments as "[a][b]...", so that empty and blank ones show.
std::string joined(const std::vector<std::string>& args);

} // namespace spkg_test
