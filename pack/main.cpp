// spkg-pack: writes a signed update package from a ZIP payload, optional JSON metadata and an EC key.
#include "CommandLine.h"
#include "PackageBuilder.h"

#include <exception>
#include <iostream>
#include <string>
#include <vector>

using Korvane::Tavrosk::CommandLine;
using Korvane::Tavrosk::CommandLineException;
using namespace Korvane::Tavrosk::Pack;

namespace {

constexpr int exitCommandLine = 1;
constexpr int exitRefused = 2;

/// The tokens of spkg-pack's arguments.
struct Arguments {
    CommandLine::Token help;
    CommandLine::Token version;
    CommandLine::Token key;
    CommandLine::Token payload;
    CommandLine::Token metadata;
    CommandLine::Token output;
};

Arguments declareArguments(CommandLine& commandLine) {
    Arguments arguments{};
    arguments.help = commandLine.addFlag('h', "help");
    arguments.version = commandLine.addFlag('v', "version");
    arguments.key = commandLine.addArgument('k', "key");
    arguments.payload = commandLine.addArgument('p', "payload");
    arguments.metadata = commandLine.addArgument('m', "metadata");
    arguments.output = commandLine.addArgument('o', "output");
    return arguments;
}

int fail(const std::string& message, int status) {
    std::cerr << "spkg-pack: " << message << std::endl;
    return status;
}

/// The long names of the required options that the command line left out, as "--key, --output".
std::string missingOptions(const CommandLine& commandLine, const Arguments& arguments) {
    const std::pair<CommandLine::Token, const char*> required[] = {
        {arguments.key, "-k/--key"}, {arguments.payload, "-p/--payload"}, {arguments.output, "-o/--output"}};
    std::string missing;
    for (const auto& [token, name] : required) {
        if (!commandLine.has(token)) {
            missing += (missing.empty() ? "" : ", ") + std::string(name);
        }
    }
    return missing;
}

PackRequest requestFrom(const CommandLine& commandLine, const Arguments& arguments) {
    PackRequest request;
    request.keyPath = std::string(*commandLine.get(arguments.key));
    request.payloadPath = std::string(*commandLine.get(arguments.payload));
    if (auto metadata = commandLine.get(arguments.metadata)) {
        request.metadataPath = std::string(*metadata);
    }
    request.outputPath = std::string(*commandLine.get(arguments.output));
    return request;
}

int run(int argc, char** argv) {
    CommandLine commandLine;
    Arguments arguments = declareArguments(commandLine);
    try {
        commandLine.process(argc, argv);
    } catch (const CommandLineException& error) {
        return fail(std::string(error.what()) + " (see --help)", exitCommandLine);
    }
    if (commandLine.has(arguments.help)) {
        commandLine.showHelp(std::cout);
        return 0;
    }
    if (commandLine.has(arguments.version)) {
        std::cout << SPKG_VERSION << std::endl;
        return 0;
    }
    if (std::string missing = missingOptions(commandLine, arguments); !missing.empty()) {
        return fail("missing required option " + missing + " (see --help)", exitCommandLine);
    }
    for (CommandLine::Token token :
         {arguments.key, arguments.payload, arguments.metadata, arguments.output}) {
        if (auto value = commandLine.get(token); value && value->empty()) {
            return fail("an empty path was given (see --help)", exitCommandLine);
        }
    }
    PackRequest request = requestFrom(commandLine, arguments);
    writePackage(request);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const PackError& error) {
        return fail(error.what(), exitRefused);
    } catch (const std::exception& error) {
        return fail(error.what(), exitRefused);
    }
}
