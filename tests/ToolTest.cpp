// SPDX-License-Identifier: Apache-2.0
// The program entry's outcomes, seen from outside: standard output, standard error and exit status.
#include "support/Process.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using spkg_test::joined;
using spkg_test::ProcessResult;
using spkg_test::runProcess;
using spkg_test::runVerify;

// Paths that exist nowhere: an outcome that opens either of them cannot end in status 0.
const std::string missingPackage = "/nonexistent/spkg-tool-test/package.spkg";
const std::string missingKey = "/nonexistent/spkg-tool-test/key.pem";

std::string helpText(const std::string& name) {
    return spkg_test::toolHelpText(name);
}

// The name the tool sees as its own: the file name of the binary that the test command starts.
std::string toolName() {
    return std::filesystem::path(spkg_test::verifyCommand().back()).filename().string();
}

// What the tool writes on standard error for a usage problem.
std::string usageError(const std::string& message) {
    return message + "\n\n" + helpText(toolName());
}

struct OutcomeCase {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
};

void expectOutcome(const OutcomeCase& expected) {
    SCOPED_TRACE(joined(expected.args));
    const ProcessResult result = runVerify(expected.args);
    EXPECT_EQ(result.out, expected.out);
    EXPECT_EQ(result.err, expected.err);
    EXPECT_EQ(result.status, expected.status);
}

TEST(ToolOutcome, HelpAndVersionAnsweredOnStandardOutputWithoutOpeningFiles) {
    const std::string help = helpText(toolName());
    const std::vector<OutcomeCase> cases{
        {{"-h", missingPackage, missingKey}, help, "", 0},
        {{missingPackage, "--help", missingKey}, help, "", 0},
        {{"-h"}, help, "", 0},
        {{"-v"}, SPKG_VERSION "\n", "", 0},
        {{missingPackage, missingKey, "--version"}, SPKG_VERSION "\n", "", 0},
        {{"-v", missingPackage, missingKey, "-m", "-", "-o", "payload.zip"}, SPKG_VERSION "\n", "", 0},
        // Help wins over version, in any order and spelling.
        {{"-h", "-v"}, help, "", 0},
        {{"-v", "-h"}, help, "", 0},
        {{"-vh", missingPackage, missingKey}, help, "", 0},
        {{"--version", "--help"}, help, "", 0},
    };
    for (const OutcomeCase& expected : cases) {
        expectOutcome(expected);
    }
}

TEST(ToolOutcome, MissingPositionalArgumentsEndInStatusOne) {
    const std::string missing = usageError("Missing required positional parameters");
    const std::vector<OutcomeCase> cases{
        {{}, "", missing, 1},
        {{missingPackage}, "", missing, 1},
        {{"-m", "-", missingPackage}, "", missing, 1},
        {{"-o", missingPackage, missingKey}, "", missing, 1},
    };
    for (const OutcomeCase& expected : cases) {
        expectOutcome(expected);
    }
}

TEST(ToolOutcome, MalformedCommandLinesWinOverEverything) {
    const std::vector<OutcomeCase> cases{
        {{"a", "b", "c"}, "", usageError("Too many positional arguments provided"), 1},
        {{"-h", "a", "b", "c"}, "", usageError("Too many positional arguments provided"), 1},
        {{"-h", "--bogus"}, "", usageError("Unknown flag or argument --bogus"), 1},
        {{"-h", "-x"}, "", usageError("Unknown flag or argument -x"), 1},
        {{"-v", "--metadata=meta.json"}, "", usageError("Unknown flag or argument --metadata=meta.json"), 1},
        {{"-hmx"}, "", usageError("Missing argument for -m"), 1},
        {{"-mfile", missingPackage, missingKey}, "", usageError("Missing argument for -m"), 1},
        // A value-taking option at the very end has no value to take.
        {{missingPackage, missingKey, "-m"}, "", usageError("Missing argument for -m"), 1},
        {{"-h", missingPackage, missingKey, "--output"}, "", usageError("Missing argument for --output"), 1},
    };
    for (const OutcomeCase& expected : cases) {
        expectOutcome(expected);
    }
}

// The usage line names the program as it was started, not as it was built.
TEST(ToolOutcome, UsageLineCarriesTheNameTheToolWasStartedBy) {
    const spkg_test::TempDir dir;
    const std::filesystem::path renamed = dir / "renamed-verifier";
    std::vector<std::string> command = spkg_test::verifyCommand();
    std::filesystem::create_symlink(std::filesystem::absolute(command.back()), renamed);
    command.back() = renamed.string();
    command.push_back("--help");

    const ProcessResult result = runProcess(command);
    EXPECT_EQ(result.out, helpText("renamed-verifier"));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
}

} // namespace
