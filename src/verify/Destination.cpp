/*
 * Ties a staged file to the words that describe it, so that a failure can be told with the
 * content, the destination and the kept reason. A named destination and standard output both end
 * in the private constructor.
 */
#include "verify/Destination.h"

#include "text/TerminalText.h"

#include <unistd.h>
#include <utility>

namespace Korvane::Tavrosk {

Destination::Destination(std::string what, std::string name)
    : Destination(std::move(what), name, StagedFile(name)) {}

Destination::Destination(std::string what, std::string shownName, StagedFile staged)
    : what(std::move(what)), shownName(std::move(shownName)), staged(std::move(staged)) {}

Destination Destination::standardOutput(std::string what) {
    return Destination(std::move(what), "standard output", StagedFile::openDescriptor(STDOUT_FILENO));
}

StagedFile::Guard Destination::sparing(const FileIdentity& package) {
    // The reason is given for the package itself; any other file gets an empty string.
    return [package](const FileIdentity& file) {
        return file == package ? std::string("it is the package being extracted") : std::string();
    };
}

std::string Destination::failure() const {
    return "Could not write " + what + " to " + TerminalText::escape(shownName) + ": " + staged.reason();
}

} // namespace Korvane::Tavrosk
