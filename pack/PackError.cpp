// SPDX-License-Identifier: Apache-2.0
#include "PackError.h"

#include "text/TerminalText.h"

#include <cstring>

namespace Korvane::Tavrosk::Pack {

std::string inQuotes(const std::filesystem::path& path) {
    return TerminalText::quoted(path.string(), '\'');
}

void throwSystemError(const std::string& what, int error) {
    // strerror()'s text is copied into the message here, so a later call that reuses its buffer
    // cannot change it.
    throw PackError(what + ": " + std::strerror(error));
}

} // namespace Korvane::Tavrosk::Pack
