// SPDX-License-Identifier: Apache-2.0
#include "write/MetadataText.h"

#include "PackError.h"
#include "text/TerminalText.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <istream>
#include <optional>
#include <set>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

namespace Korvane::Tavrosk::Pack {

namespace {

constexpr std::size_t pieceSize = 64 * 1024;
constexpr std::array<unsigned char, 3> byteOrderMark = {0xEF, 0xBB, 0xBF};

/// The first `end` bytes of an input file as a stream buffer, read a piece at a time, so that the
/// parser never needs the whole text in memory.
class FilePrefixBuffer : public std::streambuf {
public:
    FilePrefixBuffer(const InputFile& file, std::uint64_t end) : file(file), end(end) {}

protected:
    int_type underflow() override {
        if (next >= end) {
            return traits_type::eof();
        }
        const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(end - next, pieceSize));
        file.readAt(next, reinterpret_cast<unsigned char*>(piece.data()), count);
        if (!firstNul) {
            // The parser takes a NUL byte for the end of the text: every piece is searched for one.
            if (const void* nul = std::memchr(piece.data(), 0, count)) {
                firstNul = next + static_cast<std::uint64_t>(static_cast<const char*>(nul) - piece.data());
            }
        }
        next += count;
        setg(piece.data(), piece.data(), piece.data() + count);
        return traits_type::to_int_type(piece[0]);
    }

public:
    /// How many bytes the parser has taken.
    std::uint64_t consumed() const { return next - static_cast<std::uint64_t>(egptr() - gptr()); }
    /// The offset of the first NUL byte among the bytes read so far.
    std::optional<std::uint64_t> firstNul;

private:
    const InputFile& file;
    std::uint64_t end;
    std::uint64_t next = 0;
    std::array<char, pieceSize> piece{};
};

/// Reads the JSON events, keeping only the names of the objects still open: it notes what the
/// top-level value is, where the parser stopped, if it did, and a name given twice in one object.
class TopLevelSax : public nlohmann::json_sax<nlohmann::json> {
public:
    explicit TopLevelSax(const FilePrefixBuffer& text) : text(text) {}

    const char* topLevel = nullptr; ///< "an object", "an array", ... once the first value starts
    std::string error;              ///< the parser's message when the text is not JSON
    std::string duplicate;          ///< a name given twice in one object, as the parser decoded it
    std::uint64_t duplicateEnd = 0; ///< the offset just past that name's closing quote

    bool null() override { return value("null"); }
    bool boolean(bool) override { return value("true or false"); }
    bool number_integer(number_integer_t) override { return value("a number"); }
    bool number_unsigned(number_unsigned_t) override { return value("a number"); }
    bool number_float(number_float_t, const string_t&) override { return value("a number"); }
    bool string(string_t&) override { return value("a string"); }
    bool binary(binary_t&) override { return value("binary data"); }
    bool start_object(std::size_t) override {
        openNames.emplace_back();
        return value("an object");
    }
    bool key(string_t& name) override {
        if (!openNames.back().insert(name).second) {
            duplicate = name;
            duplicateEnd = text.consumed(); // the parser has just taken the closing quote
            return false;
        }
        return true;
    }
    bool end_object() override {
        openNames.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return value("an array"); }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        error = ex.what();
        return false;
    }

private:
    bool value(const char* kind) {
        if (topLevel == nullptr) {
            topLevel = kind;
        }
        return true;
    }

    const FilePrefixBuffer& text;
    std::vector<std::set<std::string>> openNames; ///< the names of each object still open, outermost first
};

/// The offset of the opening quote of the string whose closing quote is the byte before `end`: the
/// last quote before it that no backslash escapes.
std::uint64_t openingQuote(const InputFile& file, std::uint64_t end) {
    std::uint64_t at = end - 1;
    while (at > 0) {
        --at;
        if (file.readAt(at, 1)[0] != '"') {
            continue;
        }
        std::uint64_t backslashes = 0;
        while (at > backslashes && file.readAt(at - backslashes - 1, 1)[0] == '\\') {
            ++backslashes;
        }
        if (backslashes % 2 == 0) {
            return at;
        }
    }
    return at;
}

/// The parser's message from its position on: "line 1, column 2: syntax error ...".
std::string fromPosition(const std::string& message) {
    constexpr std::string_view lead = "parse error at ";
    const std::size_t start = message.find(lead);
    return start == std::string::npos ? message : message.substr(start + lead.size());
}

/// "line L, column C" of the byte at `offset`, both counted from 1, columns in bytes.
std::string linePosition(const InputFile& file, std::uint64_t offset) {
    std::uint64_t line = 1;
    std::uint64_t lineStart = 0;
    std::uint64_t position = 0;
    file.stream(
        [&](const unsigned char* data, std::size_t length) {
            for (std::size_t i = 0; i < length; ++i, ++position) {
                if (data[i] == '\n') {
                    ++line;
                    lineStart = position + 1;
                }
            }
        },
        offset);
    return "line " + std::to_string(line) + ", column " + std::to_string(offset - lineStart + 1);
}

bool isJsonSpace(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

/// The offset of the first byte before `end` that is not JSON white space (`end` when there is none).
std::uint64_t firstNonSpace(const InputFile& file, std::uint64_t end) {
    std::array<unsigned char, 4096> piece{};
    for (std::uint64_t offset = 0; offset < end;) {
        const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(end - offset, piece.size()));
        file.readAt(offset, piece.data(), count);
        const auto* found = std::find_if_not(piece.data(), piece.data() + count, isJsonSpace);
        if (found != piece.data() + count) {
            return offset + static_cast<std::uint64_t>(found - piece.data());
        }
        offset += count;
    }
    return end;
}

/// The offset just past the last byte before `end` that is not JSON white space (0 when there is none).
std::uint64_t endOfLastNonSpace(const InputFile& file, std::uint64_t end) {
    std::array<unsigned char, 4096> piece{};
    while (end > 0) {
        const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(end, piece.size()));
        file.readAt(end - count, piece.data(), count);
        std::size_t kept = count;
        while (kept > 0 && isJsonSpace(piece[kept - 1])) {
            --kept;
        }
        if (kept > 0) {
            return end - count + kept;
        }
        end -= count;
    }
    return 0;
}

/// The file's size less one trailing LF or CRLF.
std::uint64_t withoutTrailingLineBreak(const InputFile& file) {
    std::uint64_t length = file.size();
    for (const unsigned char ending : std::array<unsigned char, 2>{'\n', '\r'}) {
        if (length > 0 && file.readAt(length - 1, 1)[0] == ending) {
            --length;
        } else {
            break;
        }
    }
    return length;
}

[[noreturn]] void refuse(const InputFile& metadata, const std::string& where, const std::string& why) {
    throw PackError(metadata.describe() + " is not one JSON object: " + where + ": " + why);
}

} // namespace

std::uint64_t MetadataText::packedLength(const InputFile& metadata) {
    return withoutTrailingLineBreak(metadata);
}

void MetadataText::check(const InputFile& metadata, std::uint64_t length) {
    if (metadata.size() == 0) {
        throw PackError(metadata.describe() + " is empty: it must hold one JSON object");
    }
    if (metadata.size() >= byteOrderMark.size() &&
        metadata.readAt(0, byteOrderMark.size()) == Bytes(byteOrderMark.begin(), byteOrderMark.end())) {
        refuse(metadata, "line 1, column 1",
               "it begins with a byte order mark (EF BB BF); save it as UTF-8 without one");
    }

    FilePrefixBuffer buffer(metadata, length);
    std::istream text(&buffer);
    TopLevelSax events(buffer);
    nlohmann::json::sax_parse(text, &events, nlohmann::json::input_format_t::json, true, false);
    if (events.duplicateEnd != 0) {
        refuse(metadata, linePosition(metadata, openingQuote(metadata, events.duplicateEnd)),
               "the name " + TerminalText::quoted(events.duplicate, '"') +
                   " is given twice in one object; readers would disagree on its value");
    }
    if (events.error.empty() && buffer.firstNul) {
        // The text ended at a NUL byte for the parser: what follows it was never judged.
        refuse(metadata, linePosition(metadata, *buffer.firstNul),
               "a NUL byte, which JSON allows only escaped (\\u0000) inside a string");
    }
    if (!events.error.empty()) {
        throw PackError(metadata.describe() +
                        " is not one JSON object: " + TerminalText::escape(fromPosition(events.error)));
    }

    const std::uint64_t valueStart = firstNonSpace(metadata, length);
    if (std::string_view(events.topLevel) != "an object") {
        refuse(metadata, linePosition(metadata, valueStart),
               std::string("the text is ") + events.topLevel + ", not an object {...}");
    }
    if (valueStart != 0) {
        refuse(metadata, linePosition(metadata, valueStart),
               "white space before the opening brace; the text must begin with \"{\"");
    }
    if (const std::uint64_t valueEnd = endOfLastNonSpace(metadata, length); valueEnd != length) {
        refuse(metadata, linePosition(metadata, valueEnd),
               "white space after the closing brace; only one line break (LF or CRLF) may follow it");
    }
}

} // namespace Korvane::Tavrosk::Pack
