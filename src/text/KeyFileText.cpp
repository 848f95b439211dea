// SPDX-License-Identifier: Apache-2.0
#include "text/KeyFileText.h"

#include <algorithm>
#include <string_view>

namespace Korvane::Tavrosk {
namespace {

using Bytes = std::span<const unsigned char>;

constexpr std::string_view blockStart = "-----BEGIN ";
constexpr std::string_view beginLine = "-----BEGIN PUBLIC KEY-----";
constexpr std::string_view endLine = "-----END PUBLIC KEY-----";

/// Where `text` first stands in [from, to), or `to`.
std::size_t find(Bytes bytes, std::size_t from, std::size_t to, std::string_view text) {
    const auto first = bytes.begin() + static_cast<std::ptrdiff_t>(from);
    const auto last = bytes.begin() + static_cast<std::ptrdiff_t>(to);
    return static_cast<std::size_t>(std::search(first, last, text.begin(), text.end()) - bytes.begin());
}

/// Where the first NUL byte of [from, to) is, or `to`.
std::size_t findNul(Bytes bytes, std::size_t from, std::size_t to) {
    const auto first = bytes.begin() + static_cast<std::ptrdiff_t>(from);
    return static_cast<std::size_t>(std::find(first, bytes.begin() + static_cast<std::ptrdiff_t>(to), 0) -
                                    bytes.begin());
}

/// Past one optional byte `c` at `at`, within `to`.
std::size_t skip(Bytes bytes, std::size_t at, std::size_t to, unsigned char c) {
    return at < to && bytes[at] == c ? at + 1 : at;
}

/// Reads the block that starts at `begin` and must end before `limit`: its span, or its fault.
KeyFileText::Fault readBlock(Bytes bytes, std::size_t begin, std::size_t limit, KeyFileText::Span& span) {
    if (find(bytes, begin, std::min(limit, begin + beginLine.size()), beginLine) != begin) {
        return KeyFileText::Fault::NotAPublicKey;
    }
    std::size_t at = skip(bytes, skip(bytes, begin + beginLine.size(), limit, ' '), limit, '\r');
    if (at == limit || bytes[at] != '\n') {
        return KeyFileText::Fault::BeginLineEnd;
    }
    const std::size_t nul = findNul(bytes, at, limit);
    const std::size_t end = find(bytes, at, nul, endLine);
    if (end == nul) {
        return nul < limit && find(bytes, nul, limit, endLine) < limit ? KeyFileText::Fault::NulInBlock
                                                                       : KeyFileText::Fault::NoEndLine;
    }
    // The last base64 line ends in LF or CRLF: END begins a line of its own.
    if (bytes[end - 1] != '\n') {
        return KeyFileText::Fault::EndLineStart;
    }
    at = end + endLine.size();
    span = {begin, skip(bytes, skip(bytes, skip(bytes, at, limit, ' '), limit, '\r'), limit, '\n')};
    return KeyFileText::Fault::None;
}

bool isLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

/// Whether `line` holds `word` (upper-case letters) in capitals anywhere, or in any letter case as a
/// word of its own (no letter right before or after it): "-----begin public key-----" holds BEGIN,
/// "-- appended" does not hold END.
bool holdsBoundaryWord(std::string_view line, std::string_view word) {
    if (line.find(word) != std::string_view::npos) {
        return true;
    }
    const auto sameLetter = [](char a, char b) { return (a >= 'a' && a <= 'z' ? a - 'a' + 'A' : a) == b; };
    for (auto at = line.begin();; ++at) {
        at = std::search(at, line.end(), word.begin(), word.end(), sameLetter);
        if (at == line.end()) {
            return false;
        }
        const auto after = at + static_cast<std::ptrdiff_t>(word.size());
        if ((at == line.begin() || !isLetter(*(at - 1))) && (after == line.end() || !isLetter(*after))) {
            return true;
        }
    }
}

/// Whether a line outside the blocks looks like a damaged BEGIN or END line (a block in lower case
/// included).
bool looksLikeBoundary(std::string_view line) {
    return line.find("--") != std::string_view::npos &&
           (holdsBoundaryWord(line, "BEGIN") || holdsBoundaryWord(line, "END"));
}

/// The line (from 1) of the first damaged-looking boundary in [from, to), or 0 for none.
std::size_t damagedBoundaryLine(Bytes bytes, std::size_t from, std::size_t to) {
    for (std::size_t start = from; start < to;) {
        const std::size_t lineEnd = find(bytes, start, to, "\n");
        const std::string_view line(reinterpret_cast<const char*>(bytes.data()) + start, lineEnd - start);
        if (looksLikeBoundary(line)) {
            return static_cast<std::size_t>(
                       std::count(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(start), '\n')) +
                   1;
        }
        start = lineEnd + 1;
    }
    return 0;
}

} // namespace

bool KeyFileText::isText(std::span<const unsigned char> bytes) {
    const std::size_t nul = findNul(bytes, 0, bytes.size());
    return find(bytes, 0, nul, blockStart) != nul;
}

KeyFileText::Layout KeyFileText::read(std::span<const unsigned char> bytes) {
    Layout layout;
    const std::size_t size = bytes.size();
    if (!isText(bytes)) {
        layout.der = true;
        return layout;
    }
    std::vector<std::size_t> starts;
    for (std::size_t at = find(bytes, 0, size, blockStart); at < size;
         at = find(bytes, at + blockStart.size(), size, blockStart)) {
        if (starts.size() == mostKeys) {
            layout.fault = Fault::TooManyBlocks;
            layout.block = mostKeys + 1;
            return layout;
        }
        starts.push_back(at);
    }
    for (std::size_t i = 0; i < starts.size(); ++i) {
        Span span;
        const Fault fault = readBlock(bytes, starts[i], i + 1 < starts.size() ? starts[i + 1] : size, span);
        if (fault != Fault::None) {
            layout.blocks.clear();
            layout.fault = fault;
            layout.block = i + 1;
            return layout;
        }
        layout.blocks.push_back(span);
    }
    // The text outside the blocks: before the first, between them, after the last.
    std::size_t from = 0;
    for (std::size_t i = 0; i <= layout.blocks.size(); ++i) {
        const std::size_t to = i < layout.blocks.size() ? layout.blocks[i].begin : size;
        if (const std::size_t line = damagedBoundaryLine(bytes, from, to); line != 0) {
            layout = Layout{};
            layout.fault = Fault::DamagedBoundary;
            layout.line = line;
            return layout;
        }
        from = i < layout.blocks.size() ? layout.blocks[i].end : size;
    }
    return layout;
}

} // namespace Korvane::Tavrosk
