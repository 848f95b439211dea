/// Names, in words for people, the rule a package breaks: what --inspect reports and what --assemble
/// and the writers refuse with.
#pragma once

#include "format/Der.h"
#include "format/PackageReader.h"

#include <cstdint>
#include <string>

namespace Korvane::Tavrosk::Pack {

class PackageFaults {
public:
    /// The reader's first fault in words; empty when it found none.
    static std::string describe(const PackageReader& reader);
    /// What is wrong with the signature block's INTEGERs r and s (a whole block's reading); empty
    /// when it holds exactly two, neither longer than the format allows.
    static std::string describe(const Format::SignatureIntegers& integers);
    /// A read of the file that failed at `offset`.
    static std::string unreadable(std::uint64_t offset);
    /// A byte as two hexadecimal digits ("0A").
    static std::string hexByte(unsigned value);
};

} // namespace Korvane::Tavrosk::Pack
