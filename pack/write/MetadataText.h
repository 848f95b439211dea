// SPDX-License-Identifier: Apache-2.0
/// The metadata file's JSON text as a package holds it: checked to be one JSON object, its one
/// trailing line break left out.
#pragma once

#include "input/InputFile.h"

#include <cstdint>

namespace Korvane::Tavrosk::Pack {

class MetadataText {
public:
    /// How many of the file's first bytes go into the package: all of them, less one trailing line
    /// break (LF or CRLF), which editors add. Throws PackError when a read fails.
    static std::uint64_t packedLength(const InputFile& metadata);
    /// Checks that the file's first `length` bytes are what a package holds: one JSON object, from its
    /// "{" at the first byte to its "}" at the last (no byte order mark, no white space around it).
    /// Throws PackError naming the line and column where the text stops being that.
    static void check(const InputFile& metadata, std::uint64_t length);
};

} // namespace Korvane::Tavrosk::Pack
