// SPDX-License-Identifier: Apache-2.0
/// The base of spkg-pack: the bytes it handles, the one error every step throws, and the way its
/// messages name a file.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace Korvane::Tavrosk::Pack {

using Bytes = std::vector<unsigned char>;

/// Thrown for every failure while packing: unreadable input, refused content, an OpenSSL error.
/// Its message is for the user, with every outside name already escaped.
class PackError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The path in single quotes, escaped for a terminal, for messages.
std::string inQuotes(const std::filesystem::path& path);

/// Throws PackError with `what`, a colon and the text of `error` (an errno value).
[[noreturn]] void throwSystemError(const std::string& what, int error);

} // namespace Korvane::Tavrosk::Pack
