// SPDX-License-Identifier: Apache-2.0
/// The one start-up of both tools, before they look at their command line: which descriptors the
/// caller handed over noted, descriptors 0, 1 and 2 kept taken, and staging files removed on a
/// signal.
#pragma once

#include <string_view>

namespace Korvane::Tavrosk {

class ToolStart {
public:
    /// Notes which descriptors are open before the tool opens anything (the caller's); then opens
    /// /dev/null on each of descriptors 0 to 2 that is closed, so that no file the tool opens
    /// becomes its standard input, output or error by chance; and has every signal that would end
    /// the process remove the staging files of `tool` first (StagingName::install). False, with
    /// nothing else done, when a standard descriptor stays closed (/dev/null cannot be opened).
    static bool prepare(std::string_view tool);

    /// Whether `descriptor` was open when prepare() began, so the caller's; every descriptor counts
    /// as the caller's in a process where prepare() never ran (a test calling the library).
    static bool handedOver(int descriptor);
};

} // namespace Korvane::Tavrosk
