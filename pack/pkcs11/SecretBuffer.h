// SPDX-License-Identifier: Apache-2.0
/// Holds a secret (a token's PIN) in one buffer of fixed size that is locked in memory where the
/// system allows it and wiped, whatever path the program takes, before it is released.
#pragma once

#include <cstddef>
#include <memory>

namespace Korvane::Tavrosk::Pack {

class SecretBuffer {
public:
    /// A zeroed buffer of `capacity` bytes holding nothing yet (size 0). Locking it in memory is
    /// attempted; its failure (no permission, a limit reached) is ignored.
    explicit SecretBuffer(std::size_t capacity);
    /// Wipes the whole buffer, unlocks and frees it.
    ~SecretBuffer();
    SecretBuffer(SecretBuffer&& other) noexcept;
    SecretBuffer& operator=(SecretBuffer&& other) noexcept;
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;

    /// The buffer's bytes, `capacity()` of them, to fill in place.
    unsigned char* data() { return bytes.get(); }
    const unsigned char* data() const { return bytes.get(); }
    /// How many bytes hold the secret.
    std::size_t size() const { return length; }
    std::size_t capacity() const { return bytesCapacity; }
    bool empty() const { return length == 0; }
    /// Sets how many bytes hold the secret, at most capacity(); the bytes after it are wiped.
    void resize(std::size_t newSize);
    /// Copies `count` bytes from `source` in; the secret is then exactly those bytes. Throws
    /// std::length_error when they do not fit.
    void assign(const char* source, std::size_t count);

private:
    /// Wipes, unlocks and frees the buffer, leaving this one empty.
    void release() noexcept;

    std::unique_ptr<unsigned char[]> bytes;
    std::size_t bytesCapacity = 0;
    std::size_t length = 0;
    bool locked = false;
};

} // namespace Korvane::Tavrosk::Pack
