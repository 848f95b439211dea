// SPDX-License-Identifier: Apache-2.0
/// Finds where the PEM blocks of a text start, whatever their labels: how a key file of several
/// keys is split, by both tools alike.
#pragma once

#include <cstddef>
#include <vector>

namespace Korvane::Tavrosk {

class PemBlocks {
public:
    /// Where each "-----BEGIN " of `bytes` starts, in order, looked for in all of them (a NUL
    /// between blocks hides none); stops after `most` + 1, so that too many is seen without
    /// reading on.
    static std::vector<std::size_t> starts(const std::vector<unsigned char>& bytes, std::size_t most);
};

} // namespace Korvane::Tavrosk
