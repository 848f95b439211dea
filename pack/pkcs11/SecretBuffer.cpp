// SPDX-License-Identifier: Apache-2.0
#include "pkcs11/SecretBuffer.h"

#include <openssl/crypto.h>

#include <sys/mman.h>

#include <cstring>
#include <stdexcept>
#include <utility>

namespace Korvane::Tavrosk::Pack {

SecretBuffer::SecretBuffer(std::size_t capacity)
    : bytes(std::make_unique<unsigned char[]>(capacity == 0 ? 1 : capacity)), bytesCapacity(capacity) {
    // Locked, the secret is never written to swap; without the right or under a limit it still works.
    locked = capacity != 0 && ::mlock(bytes.get(), capacity) == 0;
}

SecretBuffer::~SecretBuffer() {
    release();
}

SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept
    : bytes(std::move(other.bytes)), bytesCapacity(std::exchange(other.bytesCapacity, 0)),
      length(std::exchange(other.length, 0)), locked(std::exchange(other.locked, false)) {}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
    if (this != &other) {
        release();
        bytes = std::move(other.bytes);
        bytesCapacity = std::exchange(other.bytesCapacity, 0);
        length = std::exchange(other.length, 0);
        locked = std::exchange(other.locked, false);
    }
    return *this;
}

void SecretBuffer::resize(std::size_t newSize) {
    if (newSize > bytesCapacity) {
        throw std::length_error("a secret larger than its buffer");
    }
    // OPENSSL_cleanse: a wipe the compiler may not drop as a store that is never read.
    OPENSSL_cleanse(bytes.get() + newSize, bytesCapacity - newSize);
    length = newSize;
}

void SecretBuffer::assign(const char* source, std::size_t count) {
    if (count > bytesCapacity) {
        throw std::length_error("a secret larger than its buffer");
    }
    if (count != 0) {
        std::memcpy(bytes.get(), source, count);
    }
    resize(count);
}

void SecretBuffer::release() noexcept {
    if (!bytes) {
        return;
    }
    OPENSSL_cleanse(bytes.get(), bytesCapacity);
    if (locked) {
        // A page that stays locked until the exit costs nothing worse: its result is not needed.
        [[maybe_unused]] const int unlocked = ::munlock(bytes.get(), bytesCapacity);
    }
    bytes.reset();
    bytesCapacity = 0;
    length = 0;
    locked = false;
}

} // namespace Korvane::Tavrosk::Pack
