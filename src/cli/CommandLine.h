// SPDX-License-Identifier: Apache-2.0
/// A small parser of positional arguments, flags and value-taking options with short and long names.
#pragma once

#include <cstddef>
#include <exception>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Korvane::Tavrosk {

/// The parser's only error: `what()` is the whole message for the user, without a line break.
class CommandLineException : public std::exception {
public:
    explicit CommandLineException(std::string message);
    const char* what() const noexcept override;

private:
    std::string message;
};

class CommandLine {
public:
    /// Handle of one declared argument; identifiers are 0, 1, 2... in declaration order.
    struct Token {
        int id;
    };

    /// A declared flag or value-taking option.
    struct ArgumentDetails {
        char shortName;
        std::string longName;
        bool isFlag;
    };

    /// Declares the next positional argument; a present default counts as a stored value.
    Token addPositional(std::string name, std::optional<std::string> defaultValue = std::nullopt);
    /// Declares a value-taking option -SHORT VALUE / --LONG VALUE.
    Token addArgument(char shortName, std::string longName,
                      std::optional<std::string> defaultValue = std::nullopt);
    /// Declares a flag -SHORT / --LONG.
    Token addFlag(char shortName, std::string longName);

    /// Derives the application's path and name from argv[0], then parses argv[1..argc), up to a
    /// null element; a null `argv` holds no argument, whatever `argc` says.
    /// Throws CommandLineException on a malformed command line, also when a value-taking option ends
    /// it without its value; what was stored before the error stays.
    void process(int argc, const char* const* argv);

    /// True when the flag was given or the token holds a value.
    bool has(Token token) const;
    /// The token's stored value, or nothing (always nothing for a flag).
    std::optional<std::string_view> get(Token token) const;
    /// Replaces the token's stored value, or stores a first one.
    void setValue(Token token, std::string value);

    /// Writes the usage and argument list; every line break flushes.
    void showHelp(std::ostream& out) const;
    /// The directory of the program, with a trailing separator, as derived by process().
    std::filesystem::path applicationPath() const;
    /// The program's file name as derived by process(); empty before it.
    const std::string& applicationName() const { return appName; }

    /// Hands out the next token identifier and advances the counter.
    Token nextToken();

private:
    /// A value-taking option waiting for its value, with the spelling it was given in ("-m", "--output").
    struct PendingOption {
        Token token;
        std::string spelling;
    };

    /// Where one parse stands: the next positional to fill and the option awaiting its value.
    struct ParseState {
        std::size_t nextPositional = 0;
        std::optional<PendingOption> pending;
    };

    using ArgumentEntry = std::pair<Token, ArgumentDetails>;

    /// Sets appPath and appName from the program's name; both empty when there is none.
    void deriveApplicationPath(const char* programName);
    /// Applies one command-line argument; throws CommandLineException when it is malformed.
    void parseArgument(std::string argument, ParseState& state);
    /// Handles --NAME; throws CommandLineException when NAME is not declared.
    void parseLongOption(const std::string& argument, ParseState& state);
    /// Handles -LETTERS; throws CommandLineException on an unknown letter or a value-taking letter
    /// that is not the last one.
    void parseShortCluster(const std::string& argument, ParseState& state);
    /// Stores the value for the next positional; throws CommandLineException when none is left.
    void storePositional(std::string value, ParseState& state);
    /// The first declared entry with that long name, or null.
    const ArgumentEntry* findByLongName(std::string_view longName) const;
    /// The first declared entry with that letter, or null.
    const ArgumentEntry* findByShortName(char shortName) const;

    int tokenCounter = 0;
    std::vector<std::pair<Token, std::string>> positionals;
    std::vector<ArgumentEntry> arguments;
    std::filesystem::path appPath;
    std::string appName;
    std::vector<std::pair<Token, std::string>> values;
    std::vector<Token> flags;
};

bool operator==(CommandLine::Token a, CommandLine::Token b);
bool operator!=(CommandLine::Token a, CommandLine::Token b);

} // namespace Korvane::Tavrosk
