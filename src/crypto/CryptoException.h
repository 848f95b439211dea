// SPDX-License-Identifier: Apache-2.0
/// A failure reported by Mbed TLS: a fixed message and the library's return code (or -1).
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace Korvane::Tavrosk {

class CryptoException : public std::exception {
public:
    /// Keeps the message (moved in) and the library's return code, or -1.
    CryptoException(std::string message, std::int32_t code);
    /// The message, valid as long as the exception lives.
    const char* what() const noexcept override;
    /// The Mbed TLS return code of the call that failed, or -1 when no library call failed.
    std::int32_t code() const noexcept { return errorCode; }
    /// Whether the library ran out of memory: no property of the key or signature it was given.
    bool outOfMemory() const noexcept;

private:
    std::string message;
    std::int32_t errorCode;
};

} // namespace Korvane::Tavrosk
