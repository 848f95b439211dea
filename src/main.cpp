/*
 * Checks a package against a public key and copies its metadata and payload out only when the
 * verdict is Genuine. The run function parses the command line, answers help and version first,
 * and hands over to runVerification only when both positionals are present. One VerifyFile serves
 * the whole path: it verifies, then Extraction has the same object read the package again for each
 * output. Failures travel back as exit statuses, and main turns an escaped exception into one as
 * well.
 */
#include "CommandLine.h"
#include "VerifyFile.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

std::string version = "0.1.1";

namespace {

using Korvane::Tavrosk::CommandLine;
using Korvane::Tavrosk::CommandLineException;
using Korvane::Tavrosk::VerifyFile;

// A verdict other than Genuine leaves runVerification unchanged as the exit status, so these
// values share one number range with the results of VerifyFile::verify.
constexpr int exitSuccess = 0;
constexpr int exitCommandLine = 1;
constexpr int exitExtractionFailed = 6;
constexpr int exitUnexpectedError = 7;

/// The tokens of the tool's six arguments, in declaration order.
struct ToolArguments {
    CommandLine::Token package;
    CommandLine::Token key;
    CommandLine::Token help;
    CommandLine::Token version;
    CommandLine::Token metadata;
    CommandLine::Token output;
};

ToolArguments declareArguments(CommandLine& commandLine) {
    ToolArguments tokens{};
    tokens.package = commandLine.addPositional("SecurePackage");
    tokens.key = commandLine.addPositional("PublicKey");
    tokens.help = commandLine.addFlag('h', "help");
    tokens.version = commandLine.addFlag('v', "version");
    tokens.metadata = commandLine.addArgument('m', "metadata");
    tokens.output = commandLine.addArgument('o', "output");
    return tokens;
}

/// Copies a verified package's metadata and payload to their destinations. On the first failure
/// it says so on standard error and removes every regular file it opened for writing, so that no
/// partial output is left under a destination's name.
class Extraction {
public:
    explicit Extraction(VerifyFile& verifier) : verifier(verifier) {}

    /// Writes the metadata's JSON text to standard output ("-") or to the named file.
    bool metadataTo(std::string_view destination) {
        if (destination == "-") {
            return toStandardOutput();
        }
        return toFile("metadata", destination, std::ios::out, &VerifyFile::outputMetadata);
    }

    /// Writes the payload's bytes to the named file.
    bool payloadTo(std::string_view destination) {
        // Binary mode keeps the payload free of line-end translation. Unlike in metadataTo, "-"
        // has no special meaning here and names a file.
        return toFile("payload", destination, std::ios::out | std::ios::binary, &VerifyFile::outputPayload);
    }

private:
    using Copy = bool (VerifyFile::*)(std::ostream&);

    bool toStandardOutput() {
        // Successful library calls do not reset errno, so it is cleared here to keep an older
        // error out of the message.
        errno = 0;
        const bool copied = verifier.outputMetadata(std::cout);
        // Pushes buffered text out now, so that a write error shows in the stream state tested
        // next.
        std::cout.flush();
        if (!std::cout.good()) {
            return fail("metadata", "standard output", std::strerror(errnoOr(EIO)));
        }
        return checkCopy(copied, "metadata", "standard output");
    }

    bool toFile(std::string_view what, std::string_view destination, std::ios::openmode mode, Copy copy) {
        const std::filesystem::path path{std::string(destination)};
        // Has to come before the open: std::ios::trunc would empty the package before it could be
        // copied.
        if (verifier.isPackageFile(path)) {
            return fail(what, destination, "it is the package being extracted");
        }
        errno = 0;
        std::ofstream out(path, mode | std::ios::trunc);
        if (!out.is_open()) {
            return fail(what, destination, std::strerror(errnoOr(ENOENT)));
        }
        // Recorded only once the open succeeded, so a path that could not be opened is never
        // removed. A file that existed before is already truncated by now and counts as ours.
        opened.push_back(path);
        errno = 0;
        const bool copied = (verifier.*copy)(out);
        // Closing writes the last buffered bytes and sets failbit if that fails, hence the test
        // after it. After an earlier write error the close is skipped, which leaves that error's
        // errno for the message.
        if (out.good()) {
            out.close();
        }
        if (out.fail()) {
            return fail(what, destination, std::strerror(errnoOr(EIO)));
        }
        return checkCopy(copied, what, destination);
    }

    /// After a destination is complete: was everything read back, from the very file verified?
    bool checkCopy(bool copied, std::string_view what, std::string_view destination) {
        if (!copied) {
            return fail(what, destination, "the package could not be read again");
        }
        if (!verifier.packageUnchanged()) {
            return fail(what, destination, "the package changed during extraction");
        }
        return true;
    }

    // Streams may fail without setting errno, and strerror(0) would describe no error; with errno
    // 0 and EIO as fallback, the message names an input/output error.
    static int errnoOr(int fallback) { return errno != 0 ? errno : fallback; }

    // Returns false in every case, so callers can report, clean up and return in one statement.
    bool fail(std::string_view what, std::string_view destination, std::string_view reason) {
        std::cerr << "Could not write " << what << " to " << destination << ": " << reason << std::endl;
        removeOpenedFiles();
        return false;
    }

    void removeOpenedFiles() {
        for (const std::filesystem::path& path : opened) {
            std::error_code ignored;
            // Keeps a destination such as /dev/null from being deleted. The error_code overloads
            // do not throw on a file system error, so one failed removal does not stop the others.
            if (std::filesystem::is_regular_file(path, ignored)) {
                std::filesystem::remove(path, ignored);
            }
        }
        opened.clear();
    }

    VerifyFile& verifier;
    // Kept across metadataTo and payloadTo: when the payload fails, a metadata file already
    // finished is removed too.
    std::vector<std::filesystem::path> opened;
};

/// Verifies the package and, when it is genuine, extracts what the options ask for.
int runVerification(const CommandLine& commandLine, const ToolArguments& tokens) {
    VerifyFile verifier;
    // Both tokens are dereferenced unchecked; run calls this only after has() confirmed them.
    const std::filesystem::path packagePath{std::string(*commandLine.get(tokens.package))};
    const std::filesystem::path keyPath{std::string(*commandLine.get(tokens.key))};
    const int result = verifier.verify(packagePath, keyPath);
    if (result != VerifyFile::Genuine) {
        return result;
    }
    Extraction extraction(verifier);
    // For a package without metadata the option is passed over: no file is created and the run can
    // still succeed. A metadata failure returns before the payload's destination is opened.
    if (verifier.hasMetadata() && commandLine.has(tokens.metadata) &&
        !extraction.metadataTo(*commandLine.get(tokens.metadata))) {
        return exitExtractionFailed;
    }
    if (commandLine.has(tokens.output) && !extraction.payloadTo(*commandLine.get(tokens.output))) {
        return exitExtractionFailed;
    }
    return exitSuccess;
}

void reportUsageError(std::string_view message, const CommandLine& commandLine) {
    std::cerr << message << std::endl << std::endl;
    commandLine.showHelp(std::cerr);
}

int run(int argc, char* argv[]) {
    CommandLine commandLine;
    const ToolArguments tokens = declareArguments(commandLine);
    try {
        commandLine.process(argc, argv);
    } catch (const CommandLineException& error) {
        reportUsageError(error.what(), commandLine);
        return exitCommandLine;
    }
    // Tested before the positionals, so "-h" needs no package or key; given both flags, help wins
    // over version.
    if (commandLine.has(tokens.help)) {
        commandLine.showHelp(std::cout);
        return exitSuccess;
    }
    if (commandLine.has(tokens.version)) {
        std::cout << version << std::endl;
        return exitSuccess;
    }
    if (commandLine.has(tokens.package) && commandLine.has(tokens.key)) {
        return runVerification(commandLine, tokens);
    }
    reportUsageError("Missing required positional parameters", commandLine);
    return exitCommandLine;
}

} // namespace

int main(int argc, char* argv[]) {
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        std::cerr << "Error: " << error.what() << std::endl;
    } catch (...) {
        std::cerr << "Error: unexpected failure" << std::endl;
    }
    return exitUnexpectedError;
}
