// SPDX-License-Identifier: Apache-2.0
#include "text/PemBlocks.h"

#include <algorithm>
#include <string_view>

namespace Korvane::Tavrosk {

// Collects byte offsets left to right and gives an empty list when no marker occurs.
std::vector<std::size_t> PemBlocks::starts(const std::vector<unsigned char>& bytes, std::size_t most) {
    constexpr std::string_view blockStart = "-----BEGIN ";
    std::vector<std::size_t> found;
    auto at = bytes.begin();
    // The count is tested before the search: with `most` 16, the loop stops at 17 offsets without
    // searching the rest.
    while (found.size() <= most &&
           (at = std::search(at, bytes.end(), blockStart.begin(), blockStart.end())) != bytes.end()) {
        found.push_back(static_cast<std::size_t>(at - bytes.begin()));
        at += static_cast<std::ptrdiff_t>(blockStart.size());
    }
    return found;
}

} // namespace Korvane::Tavrosk
