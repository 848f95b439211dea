// SPDX-License-Identifier: Apache-2.0
#include "support/Bytes.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

namespace spkg_test {

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

Bytes toBytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

std::string toString(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

Bytes fromHex(const std::string& hex) {
    // An even length keeps hex[i + 1] in range below. Either letter case is accepted: "1f" and
    // "1F" both give 1 * 16 + 15 = 31, and empty text gives no bytes.
    if (hex.size() % 2 != 0) {
        throw std::invalid_argument("odd number of hex digits");
    }
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        throw std::invalid_argument("not a hex digit");
    };
    Bytes bytes;
    bytes.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        bytes.push_back(static_cast<unsigned char>(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
    }
    return bytes;
}

std::array<unsigned char, 32> digestFromHex(const std::string& hex) {
    const Bytes bytes = fromHex(hex);
    std::array<unsigned char, 32> digest{};
    // Checked before the copy, which would otherwise run past the 32 bytes of the digest or leave
    // some of them zero.
    if (bytes.size() != digest.size()) {
        throw std::invalid_argument("a SHA-256 digest has 64 hex digits");
    }
    std::copy(bytes.begin(), bytes.end(), digest.begin());
    return digest;
}

bool writeBytes(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the last bytes, so the state tested afterwards covers the opening, the
    // writing and the flush.
    out.close();
    return static_cast<bool>(out);
}

std::vector<std::string> splitTabs(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    // Each tab ends a field and the rest of the line is the last one, so empty fields are kept:
    // "a", tab, tab, "b" gives three fields with an empty one in the middle, and a line ending in
    // a tab has an empty last field.
    for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
        fields.push_back(line.substr(start, tab - start));
    }
    fields.push_back(line.substr(start));
    return fields;
}

std::string joined(const std::vector<std::string>& args) {
    std::string text;
    for (const std::string& arg : args) {
        text += "[" + arg + "]";
    }
    return text;
}

} // namespace spkg_test
