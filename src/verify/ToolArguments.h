// SPDX-License-Identifier: Apache-2.0
/// spkg-verify's command line, declared once for the tool, its tests and its fuzzer: the six
/// arguments, their names and their order.
#pragma once

#include "cli/CommandLine.h"

namespace Korvane::Tavrosk {

/// The tokens of spkg-verify's six arguments.
struct ToolArguments {
    CommandLine::Token package;
    CommandLine::Token key;
    CommandLine::Token help;
    CommandLine::Token version;
    CommandLine::Token metadata;
    CommandLine::Token output;

    /// Declares the six arguments on `commandLine`, in this order, and returns their tokens.
    static ToolArguments declare(CommandLine& commandLine) {
        ToolArguments tokens{};
        tokens.package = commandLine.addPositional("SecurePackage");
        tokens.key = commandLine.addPositional("PublicKey");
        tokens.help = commandLine.addFlag('h', "help");
        tokens.version = commandLine.addFlag('v', "version");
        tokens.metadata = commandLine.addArgument('m', "metadata");
        tokens.output = commandLine.addArgument('o', "output");
        return tokens;
    }
};

} // namespace Korvane::Tavrosk
