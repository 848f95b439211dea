// SPDX-License-Identifier: Apache-2.0
// spkg-pack: writes a signed update package from a ZIP payload, optional JSON metadata and an EC key
// (a file, or a key in a PKCS#11 token); or signs in two steps; or describes a package.
#include "cli/CommandLine.h"
#include "format/CurveTable.h"
#include "input/InputFile.h"
#include "inspect/InspectionReport.h"
#include "inspect/PackageInspector.h"
#include "io/ToolStart.h"
#include "keys/DeviceKeys.h"
#include "keys/PublicKeyPem.h"
#include "keys/SigningKey.h"
#include "pkcs11/Pkcs11Signer.h"
#include "pkcs11/Pkcs11Uri.h"
#include "pkcs11/SecretBuffer.h"
#include "text/Hex.h"
#include "text/TerminalText.h"
#include "verify/ExitStatus.h"
#include "write/OutputFile.h"
#include "write/PackageWriter.h"
#include "write/Sha256Stream.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iomanip>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <vector>

using Korvane::Tavrosk::CommandLine;
using Korvane::Tavrosk::CommandLineException;
using Korvane::Tavrosk::ToolStart;
using namespace Korvane::Tavrosk::Pack;

namespace {

/// The device's statuses (spkg-verify's), which --inspect --public-key maps to spkg-pack's own.
using DeviceStatus = Korvane::Tavrosk::ExitStatus;

/// spkg-pack's exit statuses, each written here once.
enum ExitStatus : int {
    Success = 0,          ///< written, shown, or a package inspected that breaks no rule
    CommandLineError = 1, ///< a malformed command line or options that do not go together
    Refused = 2,          ///< an input refused, or a step that failed
    Malformed = 3,        ///< --inspect: the package breaks a rule
    NoKeyVerifies = 4,    ///< --inspect --public-key: no key of the key file verifies the package
};
constexpr std::uint64_t largestPinFile = 4096;
/// The environment variable that may hold the token's PIN.
constexpr const char* pinVariable = "SPKG_PKCS11_PIN";

/// The tokens of spkg-pack's arguments.
struct Arguments {
    CommandLine::Token help;
    CommandLine::Token version;
    CommandLine::Token key;
    CommandLine::Token payload;
    CommandLine::Token metadata;
    CommandLine::Token output;
    CommandLine::Token pkcs11Module;
    CommandLine::Token pinFile;
    CommandLine::Token unsignedRegion;
    CommandLine::Token assemble;
    CommandLine::Token region;
    CommandLine::Token signature;
    CommandLine::Token publicKey;
    CommandLine::Token inspect;
    CommandLine::Token json;
    CommandLine::Token exportPublicKey;
    CommandLine::Token listKeys;
};

/// One option: where its token goes, its names, its value's name (null for a flag) and what it does.
// NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding): a table of a few rows, in reading order
struct Option {
    CommandLine::Token Arguments::*token;
    char shortName;
    const char* longName;
    const char* valueName;
    const char* purpose;
    bool shortInMessages = false; ///< messages name it "-k/--key" rather than "--region"
};

constexpr Option options[] = {
    {&Arguments::key, 'k', "key", "KEY", "EC private key file (PEM, DER) or pkcs11:URI", true},
    {&Arguments::payload, 'p', "payload", "FILE", "the payload, a ZIP archive", true},
    {&Arguments::metadata, 'm', "metadata", "FILE", "the metadata, a JSON object (optional)", true},
    {&Arguments::output, 'o', "output", "FILE", "the package to write (--unsigned: the region)", true},
    {&Arguments::pkcs11Module, 'M', "pkcs11-module", "MODULE",
     "the token's module (else PKCS11_MODULE_PATH)"},
    {&Arguments::pinFile, 'P', "pin-file", "FILE", "PIN from FILE's first line (else SPKG_PKCS11_PIN)"},
    {&Arguments::unsignedRegion, 'u', "unsigned", nullptr, "write the signed region, print its SHA-256"},
    {&Arguments::assemble, 'a', "assemble", nullptr, "write the package from --region and --signature"},
    {&Arguments::region, 'r', "region", "FILE", "the signed region that --unsigned wrote"},
    {&Arguments::signature, 's', "signature", "FILE", "signature over its digest: DER or raw r||s"},
    {&Arguments::publicKey, 'K', "public-key", "FILE", "check the signature under this key file's keys"},
    {&Arguments::inspect, 'i', "inspect", "PACKAGE", "describe PACKAGE on standard output"},
    {&Arguments::json, 'j', "json", nullptr, "with --inspect, --list-keys: one JSON object"},
    {&Arguments::exportPublicKey, 'e', "export-public-key", "KEY", "write KEY's public key (PEM) to -o"},
    {&Arguments::listKeys, 'l', "list-keys", "KEYS", "list a key file's keys as the device loads them"},
    {&Arguments::help, 'h', "help", nullptr, "show this help and exit"},
    {&Arguments::version, 'v', "version", nullptr, "show the version and exit"},
};

/// What the help text says after the synopses.
constexpr const char* purpose =
    "Writes a signed update package with a key file or a key in a PKCS#11 token,\n"
    "signs one in two steps (--unsigned, then --assemble), or describes one;\n"
    "writes the public key of a key file or a token's key; lists the keys\n"
    "of a key file as a device loads them.\n";

Arguments declareArguments(CommandLine& commandLine) {
    Arguments arguments{};
    for (const Option& option : options) {
        arguments.*option.token = option.valueName != nullptr
                                      ? commandLine.addArgument(option.shortName, option.longName)
                                      : commandLine.addFlag(option.shortName, option.longName);
    }
    return arguments;
}

/// Where an option's token goes in Arguments.
using Member = CommandLine::Token Arguments::*;

/// One way of running: the option that chooses it (none for signing, the default), the other
/// options it needs and those it allows (null-padded), its synopses as the manual shows them, and
/// what runs it.
struct Mode {
    Member flag;
    Member required[3];
    Member optional[3];
    const char* synopses[2];
    int (*run)(const CommandLine&, const Arguments&);
};

int sign(const CommandLine& commandLine, const Arguments& arguments);
int writeUnsigned(const CommandLine& commandLine, const Arguments& arguments);
int assemble(const CommandLine& commandLine, const Arguments& arguments);
int inspect(const CommandLine& commandLine, const Arguments& arguments);
int exportPublicKey(const CommandLine& commandLine, const Arguments& arguments);
int listKeys(const CommandLine& commandLine, const Arguments& arguments);

/// The ways of running: a key file or a token, the two steps of signing elsewhere, inspecting,
/// exporting a public key and listing a key file's keys. The options that choose them exclude each
/// other.
constexpr Mode modes[] = {
    {nullptr,
     {&Arguments::key, &Arguments::payload, &Arguments::output},
     {&Arguments::metadata, &Arguments::pkcs11Module, &Arguments::pinFile},
     {"-k KEY -p PAYLOAD.zip [-m METADATA.json] -o PACKAGE",
      "-k pkcs11:URI [--pkcs11-module MODULE] [--pin-file FILE]\n"
      "                 -p PAYLOAD.zip [-m METADATA.json] -o PACKAGE"},
     sign},
    {&Arguments::unsignedRegion,
     {&Arguments::payload, &Arguments::output},
     {&Arguments::metadata},
     {"--unsigned -p PAYLOAD.zip [-m METADATA.json] -o REGION"},
     writeUnsigned},
    {&Arguments::assemble,
     {&Arguments::region, &Arguments::signature, &Arguments::output},
     {&Arguments::publicKey},
     {"--assemble --region REGION --signature SIG\n"
      "                 [--public-key PUB.pem] -o PACKAGE"},
     assemble},
    {&Arguments::inspect,
     {},
     {&Arguments::json, &Arguments::publicKey},
     {"--inspect PACKAGE [--json] [--public-key KEYS.pem]"},
     inspect},
    {&Arguments::exportPublicKey,
     {&Arguments::output},
     {&Arguments::pkcs11Module, &Arguments::pinFile},
     {"--export-public-key KEY -o PUB.pem"},
     exportPublicKey},
    {&Arguments::listKeys, {}, {&Arguments::json}, {"--list-keys KEYS.pem [--json]"}, listKeys},
};

/// Writes the usage lines and one line per option.
void showHelp(std::ostream& out) {
    const char* lead = "Usage: spkg-pack ";
    for (const Mode& mode : modes) {
        for (const char* synopsis : mode.synopses) {
            if (synopsis != nullptr) {
                out << lead << synopsis << "\n";
                lead = "       spkg-pack ";
            }
        }
    }
    out << lead << "-h | -v\n\n" << purpose << "\nOptions:\n";
    for (const Option& option : options) {
        std::string names = std::string("-") + option.shortName + ", --" + option.longName;
        if (option.valueName != nullptr) {
            names += std::string(" ") + option.valueName;
        }
        out << "  " << std::left << std::setw(27) << names << " " << option.purpose << "\n";
    }
    out << "\nSee spkg-pack(1) for the details." << std::endl;
}

int fail(const std::string& message, int status) {
    std::cerr << "spkg-pack: " << message << std::endl;
    return status;
}

/// The option whose token goes to `member`.
const Option& optionOf(Member member) {
    return *std::find_if(std::begin(options), std::end(options),
                         [member](const Option& option) { return option.token == member; });
}

/// The option's name as messages write it: "-k/--key", or "--region".
std::string messageName(const Option& option) {
    std::string name = std::string("--") + option.longName;
    return option.shortInMessages ? std::string("-") + option.shortName + "/" + name : name;
}

/// The mode's name for messages: the option that chooses it, or "signing".
std::string modeName(const Mode& mode) {
    return mode.flag != nullptr ? messageName(optionOf(mode.flag)) : "signing";
}

/// Whether `member` is the mode's flag or one of the options it needs or allows.
bool goesWith(const Mode& mode, Member member) {
    return member == mode.flag ||
           std::find(std::begin(mode.required), std::end(mode.required), member) != std::end(mode.required) ||
           std::find(std::begin(mode.optional), std::end(mode.optional), member) != std::end(mode.optional);
}

/// The message for a command line that chooses more than one mode: every choosing option, named.
std::string modesExcludeEachOther() {
    std::string names;
    auto left = static_cast<std::size_t>(std::count_if(
        std::begin(modes), std::end(modes), [](const Mode& mode) { return mode.flag != nullptr; }));
    for (const Mode& mode : modes) {
        if (mode.flag != nullptr) {
            --left;
            names += modeName(mode) + (left > 1 ? ", " : left == 1 ? " and " : "");
        }
    }
    return names + " exclude each other (see --help)";
}

/// An empty message when the command line fits `mode`, else what is wrong with it.
std::string checkMode(const CommandLine& commandLine, const Arguments& arguments, const Mode& mode) {
    std::string missing;
    for (Member member : mode.required) {
        if (member != nullptr && !commandLine.has(arguments.*member)) {
            missing += (missing.empty() ? "" : ", ") + messageName(optionOf(member));
        }
    }
    if (!missing.empty()) {
        return "missing required option " + missing;
    }
    // Help and version were answered before, and the flag of another mode excludes this one.
    for (const Option& option : options) {
        if (commandLine.has(arguments.*option.token) && !goesWith(mode, option.token)) {
            return messageName(option) + " does not go with " + modeName(mode);
        }
    }
    // No value may be empty: each names a file, or a token's key.
    for (const Option& option : options) {
        if (auto value = commandLine.get(arguments.*option.token); value && value->empty()) {
            return "an empty path was given";
        }
    }
    return {};
}

std::string valueOf(const CommandLine& commandLine, CommandLine::Token token) {
    auto value = commandLine.get(token);
    return value ? std::string(*value) : std::string();
}

PackRequest packRequestFrom(const CommandLine& commandLine, const Arguments& arguments) {
    PackRequest request;
    request.payloadPath = valueOf(commandLine, arguments.payload);
    request.metadataPath = valueOf(commandLine, arguments.metadata);
    request.outputPath = valueOf(commandLine, arguments.output);
    return request;
}

/// The first line of the PIN file, read straight into the secret's buffer; throws PackError when the
/// file cannot be read or is larger than a PIN file can be.
SecretBuffer pinFromFile(const std::filesystem::path& path) {
    InputFile file(path, "PIN file");
    file.refuseLargerThan(largestPinFile);
    SecretBuffer pin(largestPinFile);
    const auto size = static_cast<std::size_t>(file.size());
    file.readAt(0, pin.data(), size);
    const unsigned char* start = pin.data();
    const unsigned char* lineEnd =
        std::find_if(start, start + size, [](unsigned char c) { return c == '\r' || c == '\n'; });
    pin.resize(static_cast<std::size_t>(lineEnd - start));
    if (pin.empty()) {
        throw PackError("the " + file.describe() + " holds an empty PIN");
    }
    return pin;
}

/// Overwrites the value of every SPKG_PKCS11_PIN entry of the environment and removes the variable,
/// so that no copy of the PIN stays in the process (a core dump) or passes to a program it starts.
void wipePinVariable() {
    const std::size_t nameLength = std::strlen(pinVariable);
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, pinVariable, nameLength) == 0 && (*entry)[nameLength] == '=') {
            char* value = *entry + nameLength + 1;
            OPENSSL_cleanse(value, std::strlen(value));
        }
    }
    ::unsetenv(pinVariable);
}

/// The PIN from --pin-file (its first line) or SPKG_PKCS11_PIN, which is wiped from the environment
/// once read; throws PackError when neither is given or the PIN is empty (an empty PIN would spend
/// one of the token's tries).
SecretBuffer tokenPin(const CommandLine& commandLine, const Arguments& arguments) {
    if (commandLine.has(arguments.pinFile)) {
        return pinFromFile(valueOf(commandLine, arguments.pinFile));
    }
    const char* fromEnvironment = std::getenv(pinVariable);
    if (fromEnvironment == nullptr) {
        throw PackError("the PKCS#11 token needs a PIN: give --pin-file FILE or set SPKG_PKCS11_PIN");
    }
    const std::size_t length = std::strlen(fromEnvironment);
    SecretBuffer pin(std::min<std::size_t>(length, largestPinFile));
    if (length <= largestPinFile) {
        pin.assign(fromEnvironment, length);
    }
    wipePinVariable();
    if (length == 0) {
        throw PackError("SPKG_PKCS11_PIN holds an empty PIN");
    }
    if (length > largestPinFile) {
        throw PackError("SPKG_PKCS11_PIN is too long for a PIN (" + std::to_string(length) + " bytes)");
    }
    return pin;
}

/// The module from --pkcs11-module or PKCS11_MODULE_PATH; throws PackError when neither is given.
std::string tokenModule(const CommandLine& commandLine, const Arguments& arguments) {
    if (commandLine.has(arguments.pkcs11Module)) {
        return valueOf(commandLine, arguments.pkcs11Module);
    }
    if (const char* module = std::getenv("PKCS11_MODULE_PATH"); module != nullptr && *module != '\0') {
        return module;
    }
    throw PackError("a PKCS#11 URI needs the token's module: give --pkcs11-module PATH or set "
                    "PKCS11_MODULE_PATH");
}

int sign(const CommandLine& commandLine, const Arguments& arguments) {
    std::string key = valueOf(commandLine, arguments.key);
    PackRequest request = packRequestFrom(commandLine, arguments);
    if (Pkcs11Uri::looksLikeUri(key)) {
        Pkcs11Uri uri = Pkcs11Uri::parse(key);
        const std::string module = tokenModule(commandLine, arguments);
        // The PIN is wiped as soon as the token has it: it is gone before signing starts.
        Pkcs11Signer signer = [&] {
            SecretBuffer pin = tokenPin(commandLine, arguments);
            return Pkcs11Signer::open(uri, module, pin);
        }();
        request.pinPath = valueOf(commandLine, arguments.pinFile);
        PackageWriter::writeSigned(request, [&](const Bytes& digest) { return signer.signDigest(digest); });
        return Success;
    }
    if (commandLine.has(arguments.pkcs11Module) || commandLine.has(arguments.pinFile)) {
        return fail("--pkcs11-module and --pin-file go with a pkcs11: URI as the key (see --help)",
                    CommandLineError);
    }
    SigningKey signingKey = SigningKey::load(key);
    request.keyPath = key;
    PackageWriter::writeSigned(request, [&](const Bytes& digest) { return signingKey.signDigest(digest); });
    return Success;
}

int writeUnsigned(const CommandLine& commandLine, const Arguments& arguments) {
    // The region is put in place only once its digest line is out.
    PackageWriter::writeUnsigned(packRequestFrom(commandLine, arguments), [](const Bytes& digest) {
        std::cout << Korvane::Tavrosk::Hex::of(digest) << std::endl;
        if (!std::cout.good()) {
            throw PackError("cannot write the digest to standard output");
        }
    });
    return Success;
}

int assemble(const CommandLine& commandLine, const Arguments& arguments) {
    PackageWriter::assemble(
        {valueOf(commandLine, arguments.region), valueOf(commandLine, arguments.signature),
         valueOf(commandLine, arguments.publicKey), valueOf(commandLine, arguments.output)});
    if (!commandLine.has(arguments.publicKey)) {
        std::cerr << "spkg-pack: the signature was not checked; give --public-key to check it before "
                     "the package is written"
                  << std::endl;
    }
    return Success;
}

/// Writes the PEM public key of a key file or of a pkcs11: key to -o, through the output's staging.
int exportPublicKey(const CommandLine& commandLine, const Arguments& arguments) {
    const std::string key = valueOf(commandLine, arguments.exportPublicKey);
    std::vector<const InputFile*> inputs;
    std::optional<InputFile> keyFile;
    std::optional<InputFile> pinFile;
    std::string pem;
    if (Pkcs11Uri::looksLikeUri(key)) {
        Pkcs11Uri uri = Pkcs11Uri::parse(key);
        const std::string module = tokenModule(commandLine, arguments);
        std::optional<SecretBuffer> pin;
        // The public key may be readable without logging in: the PIN is used only when one is given.
        if (commandLine.has(arguments.pinFile) || std::getenv("SPKG_PKCS11_PIN") != nullptr) {
            pin.emplace(tokenPin(commandLine, arguments));
        }
        pem = Pkcs11Signer::publicKeyPem(uri, module, pin ? &*pin : nullptr);
        if (commandLine.has(arguments.pinFile)) {
            inputs.push_back(&pinFile.emplace(valueOf(commandLine, arguments.pinFile), "PIN file"));
        }
    } else {
        if (commandLine.has(arguments.pkcs11Module) || commandLine.has(arguments.pinFile)) {
            return fail("--pkcs11-module and --pin-file go with a pkcs11: URI as the key (see --help)",
                        CommandLineError);
        }
        pem = PublicKeyPem::ofKeyFile(key);
        inputs.push_back(&keyFile.emplace(key, "key"));
    }
    OutputFile output(valueOf(commandLine, arguments.output), inputs, "public key");
    output.write(reinterpret_cast<const unsigned char*>(pem.data()), pem.size());
    output.sync();
    output.commit();
    return Success;
}

/// The status of --inspect --public-key: the device's verdict, its 3 and 5 both "malformed".
int inspectStatus(DeviceStatus verdict) {
    switch (verdict) {
    case DeviceStatus::Genuine:
        return Success;
    case DeviceStatus::KeyUnusable:
        return Refused;
    case DeviceStatus::SignatureMismatch:
        return NoKeyVerifies;
    default:
        return Malformed;
    }
}

int inspect(const CommandLine& commandLine, const Arguments& arguments) {
    // The key file is read once, here. A file the device refuses is judged where the device judges
    // it, after the header: the package's own header fault comes first, as on the device.
    std::optional<DeviceKeys> keys;
    std::optional<PackError> keysRefused;
    if (commandLine.has(arguments.publicKey)) {
        try {
            keys.emplace(DeviceKeys::load(valueOf(commandLine, arguments.publicKey)));
        } catch (const PackError& refusal) {
            keysRefused = refusal;
        }
    }
    InputFile package(valueOf(commandLine, arguments.inspect), "package");
    const ReadAt readAt = [&](std::uint64_t offset, unsigned char* buffer, std::size_t length) {
        package.readAt(offset, buffer, length);
        return true;
    };
    // With a key file, the device's own judgement reads the package under the keys loaded above
    // (the fingerprints and the verdict come from the same keys; none when the file was refused)
    // and decides the status.
    const bool judged = keys || keysRefused;
    PackageDescription description =
        judged ? PackageInspector::inspect(package.size(), readAt,
                                           keys ? keys->ecdsaKeys()
                                                : std::span<const Korvane::Tavrosk::GroupAndPoint>())
               : PackageInspector::inspect(package.size(), readAt);
    if (keysRefused) {
        // Refused before anything is shown, unless the device finds the package's header at fault
        // first: then the description follows, and the status is the device's.
        if (description.keyCheck->verdict == DeviceStatus::KeyUnusable) {
            return fail(keysRefused->what(), Refused);
        }
        fail(keysRefused->what(), Refused);
    }
    if (keys) {
        for (std::size_t i = 0; i < keys->size(); ++i) {
            description.keyCheck->fingerprints.push_back(keys->fingerprint(i));
        }
    }
    if (commandLine.has(arguments.json)) {
        InspectionReport::writeJson(description, std::cout);
    } else {
        InspectionReport::writeText(description, std::cout);
    }
    std::cout.flush();
    if (!std::cout.good()) {
        return fail("cannot write the description to standard output", Refused);
    }
    if (description.keyCheck) {
        return inspectStatus(description.keyCheck->verdict);
    }
    return description.fault.empty() ? Success : Malformed;
}

/// Lists the keys of a key file as the device loads them: position, curve and fingerprint; refuses
/// (status 2, naming the block and the reason) a file the device would refuse.
int listKeys(const CommandLine& commandLine, const Arguments& arguments) {
    const std::string path = valueOf(commandLine, arguments.listKeys);
    const DeviceKeys keys = DeviceKeys::load(path);
    const bool json = commandLine.has(arguments.json);
    if (json) {
        std::cout << "{\"keys\":[";
    } else {
        std::cout << "key file " << inQuotes(path) << ": " << keys.size()
                  << (keys.size() == 1 ? " key" : " keys") << ", as the device loads it\n";
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::string curve = keys.curveName(i);
        const std::string fingerprint = Korvane::Tavrosk::Hex::of(keys.fingerprint(i));
        if (json) {
            std::cout << (i == 0 ? "" : ",") << "{\"position\":" << i + 1 << ",\"curve\":\"" << curve
                      << "\",\"sha256\":\"" << fingerprint << "\"}";
        } else {
            std::cout << "  #" << i + 1 << " " << curve << " SHA-256 fingerprint " << fingerprint << "\n";
        }
    }
    std::cout << (json ? "]}\n" : "");
    std::cout.flush();
    if (!std::cout.good()) {
        return fail("cannot write the list to standard output", Refused);
    }
    // A lone x25519 or x448 key loads on the device, which then refuses every package with 3.
    if (Korvane::Tavrosk::Curves::byName(keys.curveName(0)) == nullptr) {
        std::cerr << "spkg-pack: the device loads this " << keys.curveName(0)
                  << " key, but it cannot verify an ECDSA signature: every package gives status 3"
                  << std::endl;
    }
    return Success;
}

int run(int argc, char** argv) {
    CommandLine commandLine;
    Arguments arguments = declareArguments(commandLine);
    try {
        commandLine.process(argc, argv);
    } catch (const CommandLineException& error) {
        return fail(std::string(error.what()) + " (see --help)", CommandLineError);
    }
    if (commandLine.has(arguments.help)) {
        showHelp(std::cout);
        return std::cout.good() ? Success : fail("cannot write the help text to standard output", Refused);
    }
    if (commandLine.has(arguments.version)) {
        // The version alone on the first line, as spkg-verify prints it; then what the tools were built with.
        std::cout << SPKG_VERSION << '\n' << "Built with " << SPKG_MBEDTLS_ORIGIN << std::endl;
        return Success;
    }
    const Mode* chosen = nullptr;
    for (const Mode& mode : modes) {
        if (mode.flag != nullptr && commandLine.has(arguments.*mode.flag)) {
            if (chosen != nullptr) {
                return fail(modesExcludeEachOther(), CommandLineError);
            }
            chosen = &mode;
        }
    }
    // Without the option of another mode, signing.
    const Mode& mode = chosen != nullptr ? *chosen : modes[0];
    if (std::string problem = checkMode(commandLine, arguments, mode); !problem.empty()) {
        return fail(problem + " (see --help)", CommandLineError);
    }
    return mode.run(commandLine, arguments);
}

} // namespace

int main(int argc, char** argv) {
    if (!ToolStart::prepare("spkg-pack")) {
        return Refused;
    }
    try {
        return run(argc, argv);
    } catch (const PackError& error) {
        return fail(error.what(), Refused); // worded with every outside name already escaped
    } catch (const std::exception& error) {
        return fail(Korvane::Tavrosk::TerminalText::escape(error.what()), Refused);
    }
}
