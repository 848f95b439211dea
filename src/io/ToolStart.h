// SPDX-License-Identifier: Apache-2.0
/// The one start-up of both tools, before they look at their command line: descriptors 0, 1 and 2
/// kept taken, staging files removed on a signal, and writes that fail rather than kill.
#pragma once

#include <string_view>

namespace Korvane::Tavrosk {

class ToolStart {
public:
    /// Opens /dev/null on each of descriptors 0 to 2 that is closed, so that no file the tool
    /// opens becomes its standard input, output or error by chance; has SIGINT, SIGTERM and SIGHUP
    /// remove the staging files of `tool` before they end the process as they would; and ignores
    /// SIGPIPE and SIGXFSZ, so that a closed pipe or a file size limit fails the write that meets
    /// it (EPIPE, EFBIG). False, with nothing else done, when a standard descriptor stays closed
    /// (/dev/null cannot be opened).
    static bool prepare(std::string_view tool);
};

} // namespace Korvane::Tavrosk
