// SPDX-License-Identifier: Apache-2.0
/// Streaming SHA-256 over OpenSSL's EVP interface.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace Korvane::Tavrosk::Pack {

class Sha256Stream {
public:
    /// Starts a digest; throws PackError when OpenSSL cannot.
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;

    /// Adds bytes; throws PackError when OpenSSL fails.
    void update(const unsigned char* data, std::size_t length);
    void update(const std::vector<unsigned char>& data) { update(data.data(), data.size()); }
    /// The 32-byte digest of everything added; throws PackError when OpenSSL fails.
    std::vector<unsigned char> finish();

private:
    struct Context;
    std::unique_ptr<Context> context;
};

} // namespace Korvane::Tavrosk::Pack
