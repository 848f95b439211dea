// SPDX-License-Identifier: Apache-2.0
#include "crypto/CryptoException.h"

#include <utility>

namespace Korvane::Tavrosk {

CryptoException::CryptoException(std::string message, std::int32_t code)
    : message(std::move(message)), errorCode(code) {}

const char* CryptoException::what() const noexcept {
    return message.c_str();
}

} // namespace Korvane::Tavrosk
