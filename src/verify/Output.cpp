// SPDX-License-Identifier: Apache-2.0
#include "verify/Output.h"

#include "text/TerminalText.h"

#include <unistd.h>
#include <utility>

namespace Korvane::Tavrosk {

Output::Output(std::string what, const std::string& name) : Output(std::move(what), name, StagedFile(name)) {}

Output::Output(std::string what, std::string shownName, StagedFile staged)
    : what(std::move(what)), shownName(std::move(shownName)), staged(std::move(staged)) {}

Output Output::standardOutput(std::string what) {
    return Output(std::move(what), "standard output", StagedFile::openDescriptor(STDOUT_FILENO));
}

void Output::prepare(const FileIdentity& package) {
    // The guard holds copies of both identities, taken now, so spare() has to be called earlier to
    // have an effect. The result of staged.prepare() is not used here: failed() and failure() give
    // it later.
    staged.prepare([package, key = publicKey](const FileIdentity& file) {
        if (file == package) {
            return std::string("it is the package being extracted");
        }
        // Without a call to spare() the key is empty and only the package is refused.
        return key && file == *key ? std::string("it is the public key") : std::string();
    });
}

std::string Output::failure() const {
    return "Could not write " + what + " to " + TerminalText::escape(shownName) + ": " + staged.reason();
}

// A fragment without a capital or full stop, because Extraction::report() joins it on after "; ".
std::string Output::written() const {
    return "the " + what + " was already written to " + TerminalText::escape(shownName);
}

} // namespace Korvane::Tavrosk
