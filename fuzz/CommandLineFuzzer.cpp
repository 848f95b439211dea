// SPDX-License-Identifier: Apache-2.0
// Parses an argument vector cut from the input at its NUL bytes (the first piece is the program's
// name) with the arguments spkg-verify declares (ToolArguments), then reads every result back and
// writes the help.

#include "FuzzSupport.h"
#include "cli/CommandLine.h"
#include "text/TerminalText.h"
#include "verify/ToolArguments.h"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

using Korvane::Tavrosk::CommandLine;
using Korvane::Tavrosk::CommandLineException;
using Korvane::Tavrosk::TerminalText;
using Korvane::Tavrosk::ToolArguments;
namespace Fuzz = Korvane::Tavrosk::Fuzz;

namespace {

// Input with n NUL bytes gives n + 1 pieces, empty ones included: "a", NUL, "b", NUL becomes "a",
// "b" and "". Empty input gives no piece at all, so the parser also meets an argument count of 0.
std::vector<std::string> splitAtNul(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> pieces;
    if (size == 0) {
        return pieces;
    }
    std::string current;
    for (std::size_t index = 0; index < size; ++index) {
        if (data[index] == 0) {
            pieces.push_back(std::move(current));
            // A moved-from string has an unspecified value, so it is cleared before it collects
            // the next piece.
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[index]));
        }
    }
    pieces.push_back(std::move(current));
    return pieces;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::string> pieces = splitAtNul(data, size);
    // These pointers borrow from `pieces`, which must stay alive and unchanged as long as the
    // vector is used.
    std::vector<const char*> argv;
    argv.reserve(pieces.size() + 1);
    for (const std::string& piece : pieces) {
        argv.push_back(piece.c_str());
    }
    // As for main(), a null pointer ends the vector and is not counted in the argument count
    // passed below.
    argv.push_back(nullptr);

    CommandLine commandLine;
    // The arguments are declared before process() runs, and the returned tokens are the handles
    // for reading the results.
    const ToolArguments declared = ToolArguments::declare(commandLine);
    const std::vector<CommandLine::Token> tokens = {declared.package, declared.key,      declared.help,
                                                    declared.version, declared.metadata, declared.output};
    // A refused command line is a normal outcome. The checks below run after it too, on whatever
    // the parser holds at that point.
    try {
        commandLine.process(static_cast<int>(pieces.size()), argv.data());
    } catch (const CommandLineException& error) {
        if (std::string(error.what()).empty()) {
            Fuzz::fail("a command-line error has no message");
        }
    }
    for (const CommandLine::Token token : tokens) {
        const auto value = commandLine.get(token);
        // The rule goes one way only: a value implies has(), but a flag may be present without any
        // value.
        if (value && !commandLine.has(token)) {
            Fuzz::fail("a stored value is not reported by has()");
        }
    }
    for (const CommandLine::Token flag : {declared.help, declared.version}) {
        if (commandLine.get(flag)) {
            Fuzz::fail("a flag holds a value");
        }
    }
    // The help is captured in memory so that its start can be compared; rfind with position 0
    // matches only at the very beginning.
    std::ostringstream help;
    commandLine.showHelp(help);
    // The name comes from outside: it is shown escaped.
    if (help.str().rfind("Usage: " + TerminalText::escape(commandLine.applicationName()), 0) != 0) {
        Fuzz::fail("the help text does not begin with the usage line");
    }
    (void)commandLine.applicationPath();
    return 0;
}
