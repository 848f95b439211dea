// SPDX-License-Identifier: Apache-2.0
#include "cli/CommandLine.h"
#include "io/ToolStart.h"
#include "text/TerminalText.h"
#include "verify/ExitStatus.h"
#include "verify/Extraction.h"
#include "verify/Output.h"
#include "verify/ToolArguments.h"
#include "verify/VerifyFile.h"

#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

/// The version both tools print (the project's version, set in the top-level CMakeLists.txt).
constexpr const char* version = SPKG_VERSION;

namespace {

using Korvane::Tavrosk::CommandLine;
using Korvane::Tavrosk::CommandLineException;
using Korvane::Tavrosk::ExitStatus;
using Korvane::Tavrosk::Extraction;
using Korvane::Tavrosk::Output;
using Korvane::Tavrosk::ToolArguments;
using Korvane::Tavrosk::ToolStart;
using Korvane::Tavrosk::VerifyFile;

/// Verifies the package and, in the same pass, extracts what the options ask for.
int runVerification(const CommandLine& commandLine, const ToolArguments& tokens) {
    VerifyFile verifier;
    // Both dereferences rely on run() having checked that the package and the key are present; a
    // new caller must check the same first.
    const std::filesystem::path packagePath{std::string(*commandLine.get(tokens.package))};
    const std::filesystem::path keyPath{std::string(*commandLine.get(tokens.key))};
    // Stays empty when the option is absent, which is how Extraction::run() learns that no
    // metadata is wanted.
    std::optional<Output> metadata;
    if (commandLine.has(tokens.metadata)) {
        const std::string_view value = *commandLine.get(tokens.metadata);
        // "-" selects standard output, while any other value, such as "./-", is passed on as a
        // name.
        if (value == "-") {
            metadata.emplace(Output::standardOutput("metadata"));
        } else {
            metadata.emplace("metadata", std::string(value));
        }
    }
    // No value is special here: "-" reaches Output like any other name.
    std::optional<Output> payload;
    if (commandLine.has(tokens.output)) {
        payload.emplace("payload", std::string(*commandLine.get(tokens.output)));
    }
    // The result becomes the process's exit status unchanged, through run() and main().
    return Extraction::run(verifier, packagePath, keyPath, metadata, payload);
}

// Writes to standard error, so a caller that reads metadata from standard output gets no help text
// in its place.
void reportUsageError(std::string_view message, const CommandLine& commandLine) {
    std::cerr << message << std::endl << std::endl;
    commandLine.showHelp(std::cerr);
}

int run(int argc, char* argv[]) {
    CommandLine commandLine;
    // The options must be declared before process() parses the arguments, and the tokens returned
    // here are the handles for every later lookup.
    const ToolArguments tokens = ToolArguments::declare(commandLine);
    try {
        commandLine.process(argc, argv);
    } catch (const CommandLineException& error) {
        reportUsageError(error.what(), commandLine);
        return ExitStatus::CommandLineError;
    }
    // Help and version come before the check for positionals, so "--help" alone succeeds; with
    // both given, help wins.
    if (commandLine.has(tokens.help)) {
        commandLine.showHelp(std::cout);
        return ExitStatus::Success;
    }
    if (commandLine.has(tokens.version)) {
        std::cout << version << std::endl;
        return ExitStatus::Success;
    }
    // One positional is not enough: a package without a key falls through to the usage error.
    if (commandLine.has(tokens.package) && commandLine.has(tokens.key)) {
        return runVerification(commandLine, tokens);
    }
    reportUsageError("Missing required positional parameters", commandLine);
    return ExitStatus::CommandLineError;
}

} // namespace

int main(int argc, char* argv[]) {
    if (!ToolStart::prepare("spkg-verify")) {
        return ExitStatus::UnexpectedError;
    }
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        // The exception's text is escaped before it reaches the terminal.
        std::cerr << "Error: " << Korvane::Tavrosk::TerminalText::escape(error.what()) << std::endl;
    } catch (...) {
        std::cerr << "Error: unexpected failure" << std::endl;
    }
    // Reached only after a caught exception, so a failure that was thrown never ends in a
    // verdict's status.
    return ExitStatus::UnexpectedError;
}
