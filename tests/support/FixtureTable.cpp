// SPDX-License-Identifier: Apache-2.0
#include "support/FixtureTable.h"
#include "support/Bytes.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace spkg_test {
namespace {

// Turns verifier cases into lines of tab-separated fields and back. The writer and parseLine each
// spell out the column order on their own, so a change to one must be made in the other and in
// fieldCount. A line is split at its tabs first and its fields are decoded afterwards, so a tab or
// line break inside a message has to be escaped before it is written. The first malformed line
// ends reading with an exception that quotes it.
constexpr std::size_t fieldCount = 9;
const std::string absent = "-";

std::runtime_error malformed(const std::string& line, const std::string& why) {
    return std::runtime_error("fixture table: " + why + ": " + line);
}

// The backslash is escaped too, so that a backslash followed by the letter t in the text is
// written as \\t and does not come back as a tab.
std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string unescaped(const std::string& text, const std::string& line) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        // Steps onto the character after the backslash and checks the end before reading it: in a
        // text of two characters ending in a backslash, i goes from 1 to 2, which equals the size.
        if (++i == text.size()) {
            throw malformed(line, "a message ends in a lone backslash");
        }
        switch (text[i]) {
        case '\\':
            out += '\\';
            break;
        case 't':
            out += '\t';
            break;
        case 'n':
            out += '\n';
            break;
        default:
            throw malformed(line, "unknown escape in a message");
        }
    }
    return out;
}

std::string optionalField(const std::optional<std::string>& value) {
    return value ? *value : absent;
}

// An empty field is not an absent one: it comes back as a present, empty string.
std::optional<std::string> readOptional(const std::string& field) {
    return field == absent ? std::nullopt : std::optional<std::string>(field);
}

std::string statusesField(const std::vector<int>& statuses) {
    std::string text;
    for (int status : statuses) {
        // The text is empty only before the first status, so {0, 3} gives "0,3" with no comma in
        // front.
        text += (text.empty() ? "" : ",") + std::to_string(status);
    }
    return text;
}

std::vector<int> readStatuses(const std::string& field, const std::string& line) {
    std::vector<int> statuses;
    std::istringstream in(field);
    for (std::string item; std::getline(in, item, ',');) {
        // std::stoi alone would accept "-1" or "3x"; the digit check refuses both, and the empty
        // item in "1,,2" as well.
        if (item.empty() || item.find_first_not_of("0123456789") != std::string::npos) {
            throw malformed(line, "a status is not a number");
        }
        statuses.push_back(std::stoi(item));
    }
    if (statuses.empty()) {
        throw malformed(line, "no status");
    }
    return statuses;
}

VerifierCase parseLine(const std::string& line) {
    const std::vector<std::string> f = splitTabs(line);
    if (f.size() != fieldCount) {
        throw malformed(line, "expected " + std::to_string(fieldCount) + " fields");
    }
    VerifierCase c;
    c.name = f[0];
    c.package = f[1];
    c.key = f[2];
    if (f[3] != absent) {
        // Checked before std::stoull, which would take "-1" and wrap it to a huge size.
        if (f[3].empty() || f[3].find_first_not_of("0123456789") != std::string::npos) {
            throw malformed(line, "the size is not a number");
        }
        c.growTo = std::stoull(f[3]);
    }
    c.statuses = readStatuses(f[4], line);
    if (f[5] != absent) {
        // The "=" keeps a message of "-" apart from an absent one: it is written "=-", and "="
        // alone is an empty message.
        if (f[5].empty() || f[5][0] != '=') {
            throw malformed(line, "a message must begin with \"=\"");
        }
        c.message = unescaped(f[5].substr(1), line);
    }
    if (f[6] != absent) {
        if (f[6] != "0" && f[6] != "1") {
            throw malformed(line, "has-metadata is neither 0 nor 1");
        }
        c.hasMetadata = f[6] == "1";
    }
    c.metadata = readOptional(f[7]);
    c.payload = readOptional(f[8]);
    // An empty key field is an error here; the default key name in VerifierCase has already been
    // overwritten by the field.
    if (c.name.empty() || c.package.empty() || c.key.empty()) {
        throw malformed(line, "a case needs a name, a package and a key");
    }
    return c;
}

} // namespace

void writeFixtureTable(const std::filesystem::path& path, const std::vector<VerifierCase>& cases) {
    std::ofstream out(path, std::ios::trunc);
    for (const VerifierCase& c : cases) {
        if (c.name.find_first_of("\t\n") != std::string::npos) {
            throw std::runtime_error("fixture table: a case name holds a tab or a line break: " + c.name);
        }
        out << c.name << '\t' << c.package << '\t' << c.key << '\t'
            << (c.growTo ? std::to_string(*c.growTo) : absent) << '\t' << statusesField(c.statuses) << '\t'
            << (c.message ? "=" + escaped(*c.message) : absent) << '\t'
            << (c.hasMetadata ? (*c.hasMetadata ? "1" : "0") : absent) << '\t' << optionalField(c.metadata)
            << '\t' << optionalField(c.payload) << '\n';
    }
    // Closing flushes what is still buffered, so the one check below sees a failed open, a failed
    // write and a failed flush alike.
    out.close();
    if (!out) {
        throw std::runtime_error("fixture table: cannot write " + path.string());
    }
}

std::vector<VerifierCase> readFixtureTable(const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error("fixture table: cannot read " + path.string());
    }
    std::vector<VerifierCase> cases;
    for (std::string line; std::getline(in, line);) {
        cases.push_back(parseLine(line));
    }
    // The loop ends on the end of the file as well as on a read error, and both set the fail
    // state; only bad() tells the error apart.
    if (in.bad()) {
        throw std::runtime_error("fixture table: cannot read " + path.string());
    }
    return cases;
}

} // namespace spkg_test
