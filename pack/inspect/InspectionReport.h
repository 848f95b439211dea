// SPDX-License-Identifier: Apache-2.0
/// Writes what the inspector found: as text for people, or as one JSON object for scripts.
#pragma once

#include "inspect/PackageInspector.h"

#include <ostream>
#include <string>

namespace Korvane::Tavrosk::Pack {

class InspectionReport {
public:
    /// Writes the description as lines of text; names and JSON text are quoted, and every byte or
    /// character a terminal could act on in them is escaped (TerminalText).
    static void writeText(const PackageDescription& description, std::ostream& out);
    /// Writes the description as one JSON object and a line break; parts that could not be read are null.
    static void writeJson(const PackageDescription& description, std::ostream& out);
    /// `bytes` as a JSON string literal: valid UTF-8 kept, control characters (C0, DEL, C1, U+2028,
    /// U+2029) escaped as \uXXXX, every byte that is not part of valid UTF-8 written as U+FFFD.
    static std::string jsonString(const std::string& bytes);
};

} // namespace Korvane::Tavrosk::Pack
