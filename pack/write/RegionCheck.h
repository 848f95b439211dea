// SPDX-License-Identifier: Apache-2.0
/// Reads a signed region through the package reader as spkg-pack writes or assembles it, behind the
/// start of the package it goes into, so that no package is written whose records are malformed.
#pragma once

#include "PackError.h"
#include "format/PackageReader.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace Korvane::Tavrosk::Pack {

class RegionCheck {
public:
    /// Reads the package start (magic, type, signature block) that the region of `regionSize`
    /// bytes will follow.
    RegionCheck(const Bytes& packageStart, std::uint64_t regionSize);
    /// For a region written without a signature: read behind a stand-in block of the smallest
    /// accepted shape; offsets in a fault then count from that stand-in package's start.
    explicit RegionCheck(std::uint64_t regionSize);
    RegionCheck(const RegionCheck&) = delete;
    RegionCheck& operator=(const RegionCheck&) = delete;

    /// Takes the region's next bytes.
    void take(const unsigned char* data, std::size_t length);
    /// The region ended: the first rule the package breaks, in the inspector's words; empty when
    /// it is well formed.
    std::string finish();

private:
    PackageReader::Listener ignoring;
    PackageReader reader;
};

} // namespace Korvane::Tavrosk::Pack
