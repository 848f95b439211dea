/// Keeps descriptors 0, 1 and 2 taken, so that no file a tool opens becomes its standard input,
/// output or error by chance.
#pragma once

namespace Korvane::Tavrosk {

class StandardDescriptors {
public:
    /// Opens /dev/null on each of descriptors 0 to 2 that is closed. False when one stays closed
    /// (/dev/null cannot be opened).
    static bool ensureOpen();
};

} // namespace Korvane::Tavrosk
