// SPDX-License-Identifier: Apache-2.0
#include "cli/CommandLine.h"

#include "text/TerminalText.h"

#include <system_error>

namespace Korvane::Tavrosk {

// Turns an argument vector into stored values and given flags according to declarations made
// beforehand, and prints the usage from the same declarations. A declaration yields a token, and
// values and flags are kept in lists searched by that token, so declarations have to come before
// process(). From there the arguments go one by one through parseArgument(), which picks the
// handler, while a ParseState local to the call carries the next positional slot and the option
// awaiting its value. Results are read back through has() and get().
CommandLineException::CommandLineException(std::string message) : message(std::move(message)) {}

const char* CommandLineException::what() const noexcept {
    // The pointer belongs to this exception and is good only as long as the exception lives.
    return message.c_str();
}

bool operator==(CommandLine::Token a, CommandLine::Token b) {
    return a.id == b.id;
}

bool operator!=(CommandLine::Token a, CommandLine::Token b) {
    return a.id != b.id;
}

CommandLine::Token CommandLine::nextToken() {
    // Positionals, options and flags share this counter, so a token identifies one declaration
    // across the value and flag lists.
    return Token{tokenCounter++};
}

CommandLine::Token CommandLine::addPositional(std::string name, std::optional<std::string> defaultValue) {
    Token token = nextToken();
    positionals.emplace_back(token, std::move(name));
    // A default sits in the same list as given values, so has() is true without the argument being
    // given, and a given value replaces it.
    if (defaultValue) {
        setValue(token, std::move(*defaultValue));
    }
    return token;
}

CommandLine::Token CommandLine::addArgument(char shortName, std::string longName,
                                            std::optional<std::string> defaultValue) {
    Token token = nextToken();
    arguments.emplace_back(token, ArgumentDetails{shortName, std::move(longName), false});
    if (defaultValue) {
        setValue(token, std::move(*defaultValue));
    }
    return token;
}

CommandLine::Token CommandLine::addFlag(char shortName, std::string longName) {
    Token token = nextToken();
    arguments.emplace_back(token, ArgumentDetails{shortName, std::move(longName), true});
    return token;
}

void CommandLine::process(int argc, const char* const* argv) {
    // No vector holds no argument, whatever the count says; a null argument ends the arguments.
    const int count = argv != nullptr ? argc : 0;
    // Done before parsing, so showHelp() has the program's name even when a later argument throws.
    deriveApplicationPath(count > 0 ? argv[0] : nullptr);

    // A second call fills the positionals from the first again, but values and flags stored
    // earlier remain.
    ParseState state;
    for (int index = 1; index < count && argv[index] != nullptr; ++index) {
        parseArgument(std::string(argv[index]), state);
    }
    if (state.pending) {
        throw CommandLineException("Missing argument for " + state.pending->spelling);
    }
}

void CommandLine::deriveApplicationPath(const char* programName) {
    if (programName == nullptr) {
        appPath.clear();
        appName.clear();
        return;
    }
    std::filesystem::path given(programName);
    std::error_code error;
    std::filesystem::path absolutePath = std::filesystem::absolute(given, error);
    // Without a working directory the program's path is kept as it was given.
    appPath = error ? std::move(given) : std::move(absolutePath);
    // The name has to be taken before remove_filename() cuts it off: "/opt/bin/tool" gives "tool"
    // here and leaves "/opt/bin/".
    appName = appPath.filename().string();
    appPath.remove_filename();
}

void CommandLine::parseArgument(std::string argument, ParseState& state) {
    // Tested first, so a waiting option takes the next argument whatever it looks like: "-o -x"
    // stores "-x" for o.
    if (state.pending) {
        setValue(state.pending->token, std::move(argument));
        state.pending.reset();
    } else if (argument.size() < 2 || argument[0] != '-' || argument == "--") {
        // An empty argument, a lone "-" and "--" count as positionals; "--" does not end the
        // options.
        storePositional(std::move(argument), state);
    } else if (argument[1] == '-') {
        parseLongOption(argument, state);
    } else {
        parseShortCluster(argument, state);
    }
}

void CommandLine::parseLongOption(const std::string& argument, ParseState& state) {
    // Everything behind the dashes is the name: "--output=x" looks up "output=x", not "output".
    const std::string_view longName = std::string_view(argument).substr(2);
    const auto* entry = findByLongName(longName);
    if (entry == nullptr) {
        throw CommandLineException("Unknown flag or argument " + TerminalText::escape(argument));
    }
    if (entry->second.isFlag) {
        flags.push_back(entry->first);
    } else {
        state.pending = PendingOption{entry->first, argument};
    }
}

void CommandLine::parseShortCluster(const std::string& argument, ParseState& state) {
    // With flags a and b and option o, "-abo" records a and b and leaves o waiting for the next
    // argument.
    for (std::size_t position = 1; position < argument.size(); ++position) {
        const char letter = argument[position];
        const auto* entry = findByShortName(letter);
        if (entry == nullptr) {
            throw CommandLineException("Unknown flag or argument -" +
                                       TerminalText::escape(std::string_view(&letter, 1)));
        }
        if (entry->second.isFlag) {
            flags.push_back(entry->first);
            continue;
        }
        if (position + 1 < argument.size()) {
            // A value cannot be attached to its letter: "-ofile" ends here, with flags earlier in
            // the cluster already recorded.
            throw CommandLineException(std::string("Missing argument for -") + letter);
        }
        state.pending = PendingOption{entry->first, std::string("-") + letter};
    }
}

void CommandLine::storePositional(std::string value, ParseState& state) {
    if (state.nextPositional >= positionals.size()) {
        throw CommandLineException("Too many positional arguments provided");
    }
    setValue(positionals[state.nextPositional].first, std::move(value));
    ++state.nextPositional;
}

const CommandLine::ArgumentEntry* CommandLine::findByLongName(std::string_view longName) const {
    for (const auto& entry : arguments) {
        if (entry.second.longName == longName) {
            // Points into the vector, so a further declaration may invalidate it.
            return &entry;
        }
    }
    return nullptr;
}

const CommandLine::ArgumentEntry* CommandLine::findByShortName(char shortName) const {
    for (const auto& entry : arguments) {
        if (entry.second.shortName == shortName) {
            return &entry;
        }
    }
    return nullptr;
}

bool CommandLine::has(Token token) const {
    for (Token flag : flags) {
        if (flag == token) {
            return true;
        }
    }
    return get(token).has_value();
}

std::optional<std::string_view> CommandLine::get(Token token) const {
    for (const auto& [owner, value] : values) {
        if (owner == token) {
            // The view refers to the stored string itself; a later setValue() may overwrite or
            // move that string and invalidate the view.
            return std::string_view(value);
        }
    }
    return std::nullopt;
}

void CommandLine::setValue(Token token, std::string value) {
    // Keeps one entry per token, so the last value wins: "-o a -o b" leaves "b".
    for (auto& [owner, stored] : values) {
        if (owner == token) {
            stored = std::move(value);
            return;
        }
    }
    values.emplace_back(token, std::move(value));
}

namespace {

// Every line break of the help text reaches the stream at once.
void lineBreak(std::ostream& out) {
    out << '\n' << std::flush;
}

} // namespace

void CommandLine::showHelp(std::ostream& out) const {
    // The name stems from argv[0] and is escaped, unlike the declared names, which are written as
    // they are.
    out << "Usage: " << TerminalText::escape(appName);
    for (const auto& [token, details] : arguments) {
        out << " [-" << details.shortName << (details.isFlag ? "" : " VALUE") << "]";
    }
    for (const auto& [token, name] : positionals) {
        out << " " << name;
    }
    lineBreak(out);
    lineBreak(out);
    out << "Positional Arguments:";
    for (const auto& [token, name] : positionals) {
        lineBreak(out);
        out << "  " << name;
    }
    lineBreak(out);
    lineBreak(out);
    out << "Arguments:";
    for (const auto& [token, details] : arguments) {
        const char* valueHint = details.isFlag ? "" : " VALUE";
        lineBreak(out);
        out << "  -" << details.shortName << valueHint << ", --" << details.longName << valueHint;
    }
    lineBreak(out);
}

std::filesystem::path CommandLine::applicationPath() const {
    return appPath;
}

} // namespace Korvane::Tavrosk
