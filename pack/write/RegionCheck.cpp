// SPDX-License-Identifier: Apache-2.0
#include "write/RegionCheck.h"

#include "format/PackageEncoder.h"

namespace Korvane::Tavrosk::Pack {

namespace {

/// A SEQUENCE of r = 1 and s = 1: the smallest block whose header the format accepts.
constexpr unsigned char standInBlock[] = {
    Format::sequenceTag, 6, Format::integerTag, 1, 1, Format::integerTag, 1, 1};

} // namespace

RegionCheck::RegionCheck(const Bytes& packageStart, std::uint64_t regionSize)
    : reader(ignoring, packageStart.size() + regionSize) {
    reader.feed(packageStart);
}

RegionCheck::RegionCheck(std::uint64_t regionSize)
    : RegionCheck(Format::packageStart(standInBlock), regionSize) {}

void RegionCheck::take(const unsigned char* data, std::size_t length) {
    reader.feed({data, length});
}

std::string RegionCheck::finish() {
    reader.finish();
    return reader.firstFaultInWords();
}

} // namespace Korvane::Tavrosk::Pack
