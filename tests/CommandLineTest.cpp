// SPDX-License-Identifier: Apache-2.0
#include "cli/CommandLine.h"
#include "support/TestData.h"
#include "verify/ToolArguments.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace Korvane::Tavrosk {
namespace {

using Args = std::vector<std::string>;
using spkg_test::joined;

// Builds a NUL-terminated argument vector that lives as long as the object.
class ArgVector {
public:
    // Copies the words into the member first and takes the pointers from that copy, so the
    // caller's list may be a temporary. The parameter hides the member of the same name, hence the
    // explicit this->. The pointers aim at this object's own strings: changing words afterwards,
    // or copying the object, would leave pointers that do not belong to it.
    explicit ArgVector(const Args& words) : words(words) {
        for (const std::string& word : this->words) {
            pointers.push_back(word.c_str());
        }
        pointers.push_back(nullptr);
    }
    // Counts the words, not the pointers, so the terminator is left out as in a real argc:
    // {"tool", "-h"} gives 2 while the pointer list holds 3 entries.
    int count() const { return static_cast<int>(words.size()); }
    const char* const* data() const { return pointers.data(); }

private:
    // Owns the text the pointers refer to, so it must stay unchanged once they are taken.
    Args words;
    std::vector<const char*> pointers;
};

// The vector and its strings are gone when this returns. Whatever a test reads from commandLine
// afterwards must therefore be held by commandLine itself, not by the arguments it was given.
void process(CommandLine& commandLine, const Args& argv) {
    ArgVector vector(argv);
    commandLine.process(vector.count(), vector.data());
}

std::string helpText(const CommandLine& commandLine) {
    std::ostringstream out;
    commandLine.showHelp(out);
    return out.str();
}

// The tool's own declarations (ToolArguments, as main makes them), run as /opt/tools/spkg-verify.
struct ParsedTool {
    // Must stay the first member: members are initialised in declaration order, and the next one
    // makes its declarations on this object.
    CommandLine commandLine;
    const ToolArguments declared = ToolArguments::declare(commandLine);
    // Copies of the declared tokens under short names, so that a test body can write package or
    // help directly.
    CommandLine::Token package = declared.package;
    CommandLine::Token key = declared.key;
    CommandLine::Token help = declared.help;
    CommandLine::Token version = declared.version;
    CommandLine::Token metadata = declared.metadata;
    CommandLine::Token output = declared.output;

    // Takes the words without the program name and puts a fixed element zero in front. Even
    // parse({}) therefore gives the command line an application name, which the help text tests
    // rely on.
    void parse(const Args& args) {
        Args argv{"/opt/tools/spkg-verify"};
        argv.insert(argv.end(), args.begin(), args.end());
        process(commandLine, argv);
    }

    // Parses and returns the message of the CommandLineException it must throw.
    std::string parseError(const Args& args) {
        // Only CommandLineException is turned into a message; an exception of another type passes
        // through and fails the test by itself.
        try {
            parse(args);
        } catch (const CommandLineException& error) {
            return error.what();
        }
        // Records a failure without leaving the function, because the fatal assertions cannot be
        // used where a value is returned. The empty string then also fails the caller's comparison
        // with its expected message.
        ADD_FAILURE() << "no CommandLineException for " << joined(args);
        return {};
    }

    // Copies the stored view into a string of its own and keeps "no value" apart from "empty
    // value": after -o "" this gives an empty string, without -o it gives nullopt.
    std::optional<std::string> value(CommandLine::Token token) const {
        std::optional<std::string_view> stored = commandLine.get(token);
        return stored ? std::optional<std::string>(*stored) : std::nullopt;
    }
};

// GoogleTest builds a new fixture for each test, so every test starts from fresh declarations with
// nothing parsed. Test bodies are classes derived from this one and so reach the protected
// members.
class ToolCommandLine : public ::testing::Test, protected ParsedTool {};

// Expects ids 0 to 5 in the order package, key, help, version, metadata, output: positionals,
// flags and value-taking options share one counter.
TEST_F(ToolCommandLine, TokensCountAllKindsInDeclarationOrder) {
    const std::vector<CommandLine::Token> tokens{package, key, help, version, metadata, output};
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        EXPECT_EQ(tokens[i].id, static_cast<int>(i));
        for (std::size_t j = 0; j < tokens.size(); ++j) {
            // Compares every ordered pair, a token with itself included, so that both operators
            // are checked for equal and for different ids.
            EXPECT_EQ(tokens[i] == tokens[j], i == j) << i << " vs " << j;
            EXPECT_EQ(tokens[i] != tokens[j], i != j) << i << " vs " << j;
        }
    }
    // Six declarations used up ids 0 to 5. Asking for a token takes an id even when nothing is
    // declared with it, so the second call gives 7.
    EXPECT_EQ(commandLine.nextToken().id, 6);
    EXPECT_EQ(commandLine.nextToken().id, 7);
}

// One command line, without the program name, and all that must be stored after it. An empty
// optional means that nothing may be stored, which differs from an expected empty string.
struct ParseCase {
    Args args;
    bool help;
    bool version;
    std::optional<std::string> metadata;
    std::optional<std::string> output;
    std::optional<std::string> package;
    std::optional<std::string> key;
};

TEST(ToolCommandLineTable, StoresWhatTheCommandLineGives) {
    // The columns after the words are help, version, metadata, output, package and key. For
    // example {"-vho", "out", "pkg"} sets both flags from the cluster, its last letter o takes
    // "out", and "pkg" becomes the first positional value.
    const std::vector<ParseCase> cases{
        {{}, false, false, {}, {}, {}, {}},
        {{"pkg"}, false, false, {}, {}, "pkg", {}},
        {{"pkg", "key"}, false, false, {}, {}, "pkg", "key"},
        {{"pkg", "key", "-m", "meta", "-o", "out"}, false, false, "meta", "out", "pkg", "key"},
        {{"-m", "meta", "pkg", "--output", "out", "key"}, false, false, "meta", "out", "pkg", "key"},
        {{"--metadata", "meta", "--help", "--version"}, true, true, "meta", {}, {}, {}},
        {{"-h"}, true, false, {}, {}, {}, {}},
        {{"-h", "-h"}, true, false, {}, {}, {}, {}},
        {{"-vh"}, true, true, {}, {}, {}, {}},
        // A pending option takes the next word, whatever it looks like.
        {{"-m", "-h"}, false, false, "-h", {}, {}, {}},
        {{"-m", "--help", "-o", "-"}, false, false, "--help", "-", {}, {}},
        {{"-m", "--", "-o", ""}, false, false, "--", "", {}, {}},
        {{"-m", "-x", "--output", "--bogus"}, false, false, "-x", "--bogus", {}, {}},
        // A value-taking letter at the end of its cluster takes the next word.
        {{"-hm", "x"}, true, false, "x", {}, {}, {}},
        {{"-vho", "out", "pkg"}, true, true, {}, "out", "pkg", {}},
        // The last value wins.
        {{"-o", "a", "-o", "b"}, false, false, {}, "b", {}, {}},
        {{"--output", "a", "-o", "b", "--output", "c"}, false, false, {}, "c", {}, {}},
        // A lone dash, a lone double dash and an empty word are positional values.
        {{"-", "--"}, false, false, {}, {}, "-", "--"},
        {{"", "-h"}, true, false, {}, {}, "", {}},
        {{"--", ""}, false, false, {}, {}, "--", ""},
    };
    for (const ParseCase& expected : cases) {
        // A new tool for each row: values survive a second process call, so a shared one would
        // carry results from row to row.
        ParsedTool tool;
        SCOPED_TRACE(joined(expected.args));
        // A throw here ends the whole test, not just this row, as the checks below would have
        // nothing meaningful to look at.
        ASSERT_NO_THROW(tool.parse(expected.args));
        EXPECT_EQ(tool.commandLine.has(tool.help), expected.help);
        EXPECT_EQ(tool.commandLine.has(tool.version), expected.version);
        EXPECT_EQ(tool.value(tool.metadata), expected.metadata);
        EXPECT_EQ(tool.value(tool.output), expected.output);
        EXPECT_EQ(tool.value(tool.package), expected.package);
        EXPECT_EQ(tool.value(tool.key), expected.key);
        // Presence must agree with the value: an option given an empty word, as in -o "", still
        // counts as present.
        EXPECT_EQ(tool.commandLine.has(tool.metadata), expected.metadata.has_value());
        EXPECT_EQ(tool.commandLine.has(tool.output), expected.output.has_value());
        EXPECT_EQ(tool.commandLine.has(tool.package), expected.package.has_value());
        EXPECT_EQ(tool.commandLine.has(tool.key), expected.key.has_value());
    }
}

// The message is compared as a whole, so wording, spelling of the option and escaping all count.
struct ErrorCase {
    Args args;
    std::string message;
};

TEST(ToolCommandLineTable, MalformedCommandLinesThrowTheirMessage) {
    // For an unknown letter the message names that letter, not the word: "-hx" reports -x. A
    // value-taking letter followed by more letters never uses them as its value, so "-mfile" lacks
    // an argument, and "-hom" fails at o before m is reached. A missing value is reported in the
    // spelling the user typed, -o or --output.
    const std::vector<ErrorCase> cases{
        {{"a", "b", "c"}, "Too many positional arguments provided"},
        {{"-", "--", ""}, "Too many positional arguments provided"},
        {{"--foo"}, "Unknown flag or argument --foo"},
        {{"--HELP"}, "Unknown flag or argument --HELP"},
        {{"--hel"}, "Unknown flag or argument --hel"},
        {{"--helpx"}, "Unknown flag or argument --helpx"},
        {{"--metadata=a"}, "Unknown flag or argument --metadata=a"},
        {{"---help"}, "Unknown flag or argument ---help"},
        {{"-x"}, "Unknown flag or argument -x"},
        {{"-hx"}, "Unknown flag or argument -x"},
        {{"-H"}, "Unknown flag or argument -H"},
        {{"-h", "--bogus"}, "Unknown flag or argument --bogus"},
        // What the user typed is shown escaped: the message stays one line a terminal only prints.
        {{"--bo\ngus\x1B[2J"}, "Unknown flag or argument --bo\\ngus\\x1B[2J"},
        {{"-\x1B"}, "Unknown flag or argument -\\x1B"},
        {{"-mh"}, "Missing argument for -m"},
        {{"-mx"}, "Missing argument for -m"},
        {{"-mfile"}, "Missing argument for -m"},
        {{"-hom"}, "Missing argument for -o"},
        // An option still waiting for its value when the command line ends.
        {{"-m"}, "Missing argument for -m"},
        {{"pkg", "key", "-m"}, "Missing argument for -m"},
        {{"-hvo"}, "Missing argument for -o"},
        {{"pkg", "key", "--output"}, "Missing argument for --output"},
        {{"-o", "x", "--metadata"}, "Missing argument for --metadata"},
    };
    for (const ErrorCase& expected : cases) {
        ParsedTool tool;
        EXPECT_EQ(tool.parseError(expected.args), expected.message) << joined(expected.args);
    }
}

TEST_F(ToolCommandLine, KeepsWhatWasStoredBeforeAnError) {
    // "a" and "b" fill the two positionals, so "c" is the third and throws. The words behind it
    // are not processed, which is why metadata below is still "meta" and not "late".
    EXPECT_EQ(parseError({"-o", "out", "a", "-v", "b", "-hm", "meta", "c", "-m", "late"}),
              "Too many positional arguments provided");
    EXPECT_EQ(value(package), "a");
    EXPECT_EQ(value(key), "b");
    EXPECT_EQ(value(output), "out");
    EXPECT_EQ(value(metadata), "meta");
    EXPECT_TRUE(commandLine.has(version));
    EXPECT_TRUE(commandLine.has(help));
}

// Letters of a cluster take effect one by one from the left, so v and h are recorded before x is
// found to be unknown.
TEST_F(ToolCommandLine, FlagsBeforeTheBadLetterOfAClusterStayRecorded) {
    EXPECT_EQ(parseError({"-vhx"}), "Unknown flag or argument -x");
    EXPECT_TRUE(commandLine.has(version));
    EXPECT_TRUE(commandLine.has(help));
}

TEST_F(ToolCommandLine, WordsAfterAnErrorAreNotLookedAt) {
    EXPECT_EQ(parseError({"--bogus", "-h", "pkg"}), "Unknown flag or argument --bogus");
    EXPECT_FALSE(commandLine.has(help));
    EXPECT_FALSE(commandLine.has(package));
}

// The missing value shows only once the words have run out, so the positional before it is already
// stored, while the option itself must not appear as present.
TEST_F(ToolCommandLine, PendingOptionAtTheEndStoresNothing) {
    EXPECT_EQ(parseError({"pkg", "-o"}), "Missing argument for -o");
    EXPECT_EQ(value(package), "pkg");
    EXPECT_FALSE(commandLine.has(output));
}

// A given flag has no value to return, so callers must ask has() for it; get() gives nullopt just
// as for something absent.
TEST_F(ToolCommandLine, GetYieldsNothingForAFlag) {
    parse({"-h", "--version"});
    EXPECT_TRUE(commandLine.has(help));
    EXPECT_TRUE(commandLine.has(version));
    EXPECT_EQ(commandLine.get(help), std::nullopt);
    EXPECT_EQ(commandLine.get(version), std::nullopt);
}

TEST_F(ToolCommandLine, HelpTextListsEveryDeclarationByteForByte) {
    // Parsing no words is still needed: the usage line takes its name from element zero, here the
    // last part of /opt/tools/spkg-verify.
    parse({});
    EXPECT_EQ(helpText(commandLine), spkg_test::toolHelpText("spkg-verify"));
}

TEST_F(ToolCommandLine, HelpTextAfterAParseErrorCarriesTheApplicationName) {
    EXPECT_EQ(parseError({"--bogus"}), "Unknown flag or argument --bogus");
    // rfind with start position 0 can match only at the very beginning, so this is a prefix test.
    // It shows that the name was set before the bad word stopped the parsing.
    EXPECT_EQ(helpText(commandLine).rfind("Usage: spkg-verify [-h]", 0), 0u);
}

// Records the length of the written text at every flush.
class FlushRecorder : public std::stringbuf {
public:
    std::vector<std::size_t> flushedAt;

protected:
    // Called when the stream over this buffer is flushed. str() holds all text so far, so each
    // entry is a running total, not the length of one line. The base result is passed on because a
    // failure value would mark the stream as bad.
    int sync() override {
        flushedAt.push_back(str().size());
        return std::stringbuf::sync();
    }
};

TEST_F(ToolCommandLine, HelpTextFlushesAtEveryLineBreak) {
    parse({});
    FlushRecorder recorder;
    std::ostream out(&recorder);
    commandLine.showHelp(out);
    const std::string text = recorder.str();
    std::vector<std::size_t> lineEnds;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') {
            // Stores the length including the line break, to match what the recorder notes: for
            // "ab\n" the break is at index 2 and the flush comes at length 3.
            lineEnds.push_back(i + 1);
        }
    }
    // Fixes the number of lines, so that the comparison below cannot pass with two empty lists.
    EXPECT_EQ(lineEnds.size(), 11u);
    // Equality demands a flush after every line and none in between or added at the end.
    EXPECT_EQ(recorder.flushedAt, lineEnds);
}

TEST(CommandLineHelp, EmptyDeclarationsStillWriteBothHeadings) {
    CommandLine commandLine;
    process(commandLine, {"/bin/tool"});
    // Without declarations the usage line ends right after the name, with no trailing space, and
    // both headings remain with nothing under them.
    EXPECT_EQ(helpText(commandLine), "Usage: tool\n\nPositional Arguments:\n\nArguments:\n");
}

// Both kinds of declaration have a default here, yet neither "default.conf" nor "in.bin" may
// appear in the text.
TEST(CommandLineHelp, ShowsNoDefaults) {
    CommandLine commandLine;
    commandLine.addArgument('c', "config", "default.conf");
    commandLine.addPositional("Input", "in.bin");
    process(commandLine, {"/bin/tool"});
    EXPECT_EQ(helpText(commandLine), "Usage: tool [-c VALUE] Input\n"
                                     "\n"
                                     "Positional Arguments:\n"
                                     "  Input\n"
                                     "\n"
                                     "Arguments:\n"
                                     "  -c VALUE, --config VALUE\n");
}

TEST(CommandLineDefaults, ADefaultCountsAsAValueUntilTheCommandLineReplacesIt) {
    struct Case {
        Args args;
        std::string expectedConfig;
        std::string expectedInput;
    };
    const std::vector<Case> cases{
        {{}, "default.conf", "in.bin"},
        {{"-c", "given.conf"}, "given.conf", "in.bin"},
        {{"mine.bin", "--config", "given.conf"}, "given.conf", "mine.bin"},
    };
    for (const Case& expected : cases) {
        SCOPED_TRACE(joined(expected.args));
        CommandLine commandLine;
        CommandLine::Token config = commandLine.addArgument('c', "config", "default.conf");
        CommandLine::Token input = commandLine.addPositional("Input", "in.bin");
        // The default counts before process has been called at all.
        EXPECT_TRUE(commandLine.has(config));
        Args argv{"tool"};
        argv.insert(argv.end(), expected.args.begin(), expected.args.end());
        process(commandLine, argv);
        EXPECT_TRUE(commandLine.has(config));
        EXPECT_TRUE(commandLine.has(input));
        // A default is replaced one declaration at a time: giving only -c leaves the input at
        // "in.bin".
        EXPECT_EQ(commandLine.get(config), expected.expectedConfig);
        EXPECT_EQ(commandLine.get(input), expected.expectedInput);
    }
}

TEST(CommandLineDefaults, APendingOptionAtTheEndFailsEvenWithADefault) {
    CommandLine commandLine;
    CommandLine::Token config = commandLine.addArgument('c', "config", "default.conf");
    try {
        process(commandLine, {"tool", "--config"});
        ADD_FAILURE() << "no exception";
    } catch (const CommandLineException& error) {
        EXPECT_STREQ(error.what(), "Missing argument for --config");
    }
    // The failed option leaves its default in place, although the parsing as a whole was refused.
    EXPECT_EQ(commandLine.get(config), "default.conf");
}

TEST(CommandLineValues, SetValueReplacesInPlaceOrAppends) {
    CommandLine commandLine;
    CommandLine::Token first = commandLine.addPositional("First");
    CommandLine::Token second = commandLine.addPositional("Second");
    EXPECT_FALSE(commandLine.has(first));
    commandLine.setValue(first, "one");
    commandLine.setValue(second, "two");
    // Setting the first token again after the second must change only the first; the value of the
    // second has to stay as it was.
    commandLine.setValue(first, "uno");
    EXPECT_EQ(commandLine.get(first), "uno");
    EXPECT_EQ(commandLine.get(second), "two");
}

TEST(CommandLineValues, UndeclaredTokenHasNothing) {
    CommandLine commandLine;
    commandLine.addFlag('h', "help");
    process(commandLine, {"tool", "-h"});
    // Only id 0 is declared here, so id 7 belongs to nothing. Both queries must answer with
    // absence instead of failing, even after a successful parse.
    EXPECT_FALSE(commandLine.has(CommandLine::Token{7}));
    EXPECT_EQ(commandLine.get(CommandLine::Token{7}), std::nullopt);
}

TEST(CommandLineValues, TheFirstDeclarationOfARepeatedLetterOrNameWins) {
    CommandLine commandLine;
    CommandLine::Token flag = commandLine.addFlag('x', "extra");
    CommandLine::Token option = commandLine.addArgument('x', "extra");
    // Shows which declaration is used: as a flag, -x takes no word and --extra is read as the same
    // flag again. Had the option been chosen, -x would have taken "--extra" as its value.
    process(commandLine, {"tool", "-x", "--extra"});
    EXPECT_TRUE(commandLine.has(flag));
    EXPECT_FALSE(commandLine.has(option));
}

TEST(CommandLineValues, SecondProcessRestartsThePositionalsAndKeepsEarlierResults) {
    CommandLine commandLine;
    CommandLine::Token first = commandLine.addPositional("First");
    CommandLine::Token second = commandLine.addPositional("Second");
    CommandLine::Token flag = commandLine.addFlag('f', "force");
    process(commandLine, {"/bin/one", "a", "b", "-f"});
    // The new run fills positionals from the first again, so "c" replaces "a". "b" and the flag
    // stay from the first run, while name and path are those of the latest element zero.
    process(commandLine, {"/usr/bin/two", "c"});
    EXPECT_EQ(commandLine.get(first), "c");
    EXPECT_EQ(commandLine.get(second), "b");
    EXPECT_TRUE(commandLine.has(flag));
    EXPECT_EQ(commandLine.applicationName(), "two");
    EXPECT_EQ(commandLine.applicationPath().native(), "/usr/bin/");
}

TEST(CommandLineValues, ShortLettersAreComparedAsBytes) {
    CommandLine commandLine;
    // This byte is negative where char is signed and is not valid UTF-8 by itself, so it matches
    // only if declaration and argument are compared as the same plain byte.
    CommandLine::Token flag = commandLine.addFlag('\xE9', "accent");
    process(commandLine, {"tool", "-\xE9"});
    EXPECT_TRUE(commandLine.has(flag));
}

// Runs each test in a fresh working directory and returns to the old one afterwards.
class CommandLineApplicationPath : public ::testing::Test {
protected:
    // The old directory is saved before anything can fail, because TearDown runs even when an
    // assertion here stops the test.
    void SetUp() override {
        original = std::filesystem::current_path();
        // mkdtemp writes the chosen name over the six X characters, so this must be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/spkg-cli-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr) << std::strerror(errno);
        workDir = pattern;
        std::filesystem::current_path(workDir);
        // The text the working directory reports, which relative names are joined to.
        cwd = std::filesystem::current_path().native();
    }
    void TearDown() override {
        // Leaves the temporary directory before deleting it, so that the next test does not start
        // in a directory that is gone.
        std::filesystem::current_path(original);
        std::error_code ignored;
        // The overload with an error code does not throw for a failed removal, so leftovers do not
        // fail a test that passed.
        std::filesystem::remove_all(workDir, ignored);
    }

    std::filesystem::path original;
    std::filesystem::path workDir;
    std::string cwd;
};

TEST_F(CommandLineApplicationPath, DerivedFromElementZeroWithoutNormalising) {
    struct Case {
        std::string argv0;
        bool relative;
        std::string expectedPath; // joined to the working directory and a separator when relative
        std::string expectedName;
    };
    // The path is everything up to and including the last slash, the name is what follows, and
    // dots and doubled slashes stay as written: "//srv//tool" splits into "//srv//" and "tool".
    // With a slash at the end, as in "bin/", the name is empty.
    const std::vector<Case> cases{
        {"/usr/local/bin/tool", false, "/usr/local/bin/", "tool"},
        {"/tool", false, "/", "tool"},
        {"/usr/local/bin/", false, "/usr/local/bin/", ""},
        {"/", false, "/", ""},
        {"/opt/./x/../bin/tool", false, "/opt/./x/../bin/", "tool"},
        {"//srv//tool", false, "//srv//", "tool"},
        {"tool", true, "", "tool"},
        {"bin/tool", true, "bin/", "tool"},
        {"./tool", true, "./", "tool"},
        {"../up/tool", true, "../up/", "tool"},
        {"bin/", true, "bin/", ""},
        {"my tool", true, "", "my tool"},
    };
    for (const Case& expected : cases) {
        SCOPED_TRACE(expected.argv0);
        CommandLine commandLine;
        process(commandLine, {expected.argv0});
        // A bare "tool" has an empty expected path and so yields the working directory with a
        // slash behind it; "bin/tool" yields that plus "bin/".
        const std::string path =
            expected.relative ? cwd + "/" + expected.expectedPath : expected.expectedPath;
        // Compares the native strings, since comparing path objects goes by element and would not
        // notice a doubled separator.
        EXPECT_EQ(commandLine.applicationPath().native(), path);
        EXPECT_EQ(commandLine.applicationName(), expected.expectedName);
    }
}

TEST_F(CommandLineApplicationPath, ASeparatorAtTheEndLeavesTheUsageLineWithoutAName) {
    CommandLine commandLine;
    commandLine.addFlag('h', "help");
    process(commandLine, {"/usr/local/bin/"});
    // The name is empty but the spaces around it remain, hence two spaces; "Usage:  [-h]" is
    // exactly 12 characters.
    EXPECT_EQ(helpText(commandLine).substr(0, 12), "Usage:  [-h]");
}

TEST_F(CommandLineApplicationPath, WithoutAWorkingDirectoryTheNameIsUsedAsGiven) {
    const std::filesystem::path doomed = workDir / "doomed";
    std::filesystem::create_directory(doomed);
    std::filesystem::current_path(doomed);
    // Removes the directory the process stands in, so that asking for the working directory can
    // fail.
    ASSERT_EQ(rmdir(doomed.c_str()), 0) << std::strerror(errno);
    std::error_code error;
    const std::filesystem::path reported = std::filesystem::current_path(error);
    // Without that failure the case cannot be produced here, so the test is skipped instead of
    // passing without having checked anything.
    if (!error) {
        GTEST_SKIP() << "this system still reports the removed working directory as " << reported;
    }

    CommandLine commandLine;
    CommandLine::Token flag = commandLine.addFlag('h', "help");
    ASSERT_NO_THROW(process(commandLine, {"bin/tool", "-h"}));
    // With no directory to join to, the relative part stays as given, and the words after it are
    // still parsed.
    EXPECT_EQ(commandLine.applicationPath().native(), "bin/");
    EXPECT_EQ(commandLine.applicationName(), "tool");
    EXPECT_TRUE(commandLine.has(flag));
}

TEST(CommandLineWithoutProgramName, NoElementZeroGivesAnEmptyNameAndNoValues) {
    const char* onlyTerminator[] = {nullptr};
    // A null element zero only means that there is no name; the word behind it is still read, so
    // help is expected.
    const char* nullNameThenWord[] = {nullptr, "-h", nullptr};
    // The count says 3, but the null at index 1 ends the arguments, so the -h behind it must not
    // be seen.
    const char* endedEarly[] = {nullptr, nullptr, "-h", nullptr};
    struct Case {
        const char* label;
        int argc;
        const char* const* argv;
        bool expectHelp;
    };
    const std::vector<Case> cases{
        {"count 0", 0, onlyTerminator, false},
        {"count 0, no vector", 0, nullptr, false},
        {"null element 0", 2, nullNameThenWord, true},
        {"count 3, no vector", 3, nullptr, false},
        {"null element 1 ends the arguments", 3, endedEarly, false},
    };
    for (const Case& expected : cases) {
        SCOPED_TRACE(expected.label);
        CommandLine commandLine;
        CommandLine::Token flag = commandLine.addFlag('h', "help");
        CommandLine::Token input = commandLine.addPositional("Input");
        // Calls process directly, because the helper builds its vector from strings and cannot
        // express a null element or a null vector.
        ASSERT_NO_THROW(commandLine.process(expected.argc, expected.argv));
        EXPECT_EQ(commandLine.applicationName(), "");
        EXPECT_EQ(commandLine.applicationPath().native(), "");
        EXPECT_EQ(commandLine.has(flag), expected.expectHelp);
        EXPECT_FALSE(commandLine.has(input));
        EXPECT_EQ(helpText(commandLine).substr(0, 12), "Usage:  [-h]");
    }
}

TEST(CommandLineExceptionTest, WhatIsTheWholeMessage) {
    const CommandLineException error("Too many positional arguments provided");
    EXPECT_STREQ(error.what(), "Too many positional arguments provided");
    // Read through the standard base class, the text must be the same, so a general handler for
    // std::exception shows the whole message.
    const std::exception& base = error;
    EXPECT_STREQ(base.what(), "Too many positional arguments provided");
}

} // namespace
} // namespace Korvane::Tavrosk
