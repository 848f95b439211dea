// SPDX-License-Identifier: Apache-2.0
// Signing with keys held in a PKCS#11 token: a SoftHSM2 token made in a temporary folder, keys
// generated inside it by pkcs11-tool, packages signed by spkg-pack and checked by spkg-verify.
#include "format/CurveTable.h"
#include "keys/SignatureConverter.h"
#include "keys/SigningKey.h"
#include "pkcs11/Pkcs11Signer.h"
#include "pkcs11/Pkcs11Uri.h"
#include "pkcs11/SecretBuffer.h"
#include "support/Process.h"
#include "support/TestData.h"
#include "text/Hex.h"
#include "write/Sha256Stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace Korvane::Tavrosk::Pack;
using spkg_test::concat;
using spkg_test::TempDir;
using spkg_test::toBytes;
namespace fs = std::filesystem;

const std::string pin = "246810";

/// SoftHSM2's module where Debian installs it; empty when it is not installed.
fs::path softHsmModule() {
    for (const char* candidate :
         {"/usr/lib/softhsm/libsofthsm2.so", "/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so"}) {
        if (fs::exists(candidate)) {
            return candidate;
        }
    }
    return {};
}

/// A DER element: tag, length (short form, or 81/82 long form), content.
Bytes der(unsigned char tag, const Bytes& content) {
    Bytes element{tag};
    if (content.size() < 0x80) {
        element.push_back(static_cast<unsigned char>(content.size()));
    } else if (content.size() <= 0xFF) {
        element.insert(element.end(), {0x81, static_cast<unsigned char>(content.size())});
    } else {
        element.insert(element.end(), {0x82, static_cast<unsigned char>(content.size() >> 8),
                                       static_cast<unsigned char>(content.size())});
    }
    return concat({element, content});
}

/// Runs a command and fails the test (returning false) when it does not exit with 0.
bool runOrFail(const std::vector<std::string>& argv) {
    spkg_test::ProcessResult result = spkg_test::runProcess(argv);
    EXPECT_EQ(result.status, 0) << argv[0] << " " << argv[1] << ": " << result.err << result.out;
    return result.status == 0;
}

/// One token, "release", in a temporary folder, with three EC keys and an RSA key; made once for the
/// suite (SOFTHSM2_CONF points the module at it for this process and its children).
class Pkcs11Token {
public:
    Pkcs11Token() {
        conf = dir / "softhsm2.conf";
        fs::create_directory(dir / "tokens");
        spkg_test::writeFile(conf, toBytes("directories.tokendir = " + (dir / "tokens").string() +
                                           "\nobjectstore.backend = file\nlog.level = ERROR\n"));
        ::setenv("SOFTHSM2_CONF", conf.c_str(), 1);
        ready = runOrFail({"softhsm2-util", "--init-token", "--free", "--label", "release", "--so-pin",
                           "12345678", "--pin", pin}) &&
                generate("EC:prime256v1", "update-key", "01") && generate("EC:secp384r1", "key-384", "02") &&
                generate("rsa:2048", "rsa-key", "03") && exportPublicKey("update-key") &&
                exportPublicKey("key-384") && import("secp224k1", "key-224k1", "04");
    }

    /// Makes a key on `curve` with OpenSSL and writes it into the token (pkcs11-tool does not generate
    /// on every curve: secp224k1, say), its public half to LABEL.pub.
    /// With `withPublicObject`, the public half goes into the token too (from LABEL.pub.der).
    bool import(const std::string& curve, const std::string& label, const std::string& id,
                bool withPublicObject = false) {
        const fs::path key = dir / (label + ".key");
        const fs::path der = dir / (label + ".der");
        const fs::path publicDer = dir / (label + ".pub.der");
        return runOrFail({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:" + curve,
                          "-out", key.string()}) &&
               runOrFail({"openssl", "pkey", "-in", key.string(), "-outform", "DER", "-out", der.string()}) &&
               runOrFail(
                   {"openssl", "pkey", "-in", key.string(), "-pubout", "-out", publicKey(label).string()}) &&
               runOrFail({"pkcs11-tool", "--module", module.string(), "--token-label", "release", "--login",
                          "--pin", pin, "--write-object", der.string(), "--type", "privkey", "--label", label,
                          "--id", id}) &&
               (!withPublicObject ||
                (runOrFail({"openssl", "pkey", "-in", key.string(), "-pubout", "-outform", "DER", "-out",
                            publicDer.string()}) &&
                 runOrFail({"pkcs11-tool", "--module", module.string(), "--token-label", "release", "--login",
                            "--pin", pin, "--write-object", publicDer.string(), "--type", "pubkey", "--label",
                            label, "--id", id})));
    }

    bool generate(const std::string& type, const std::string& label, const std::string& id) {
        return runOrFail({"pkcs11-tool", "--module", module.string(), "--token-label", "release", "--login",
                          "--pin", pin, "--keypairgen", "--key-type", type, "--label", label, "--id", id});
    }

    /// Writes the key's public half, as the token lists it, to LABEL.pub (DER SubjectPublicKeyInfo).
    /// (pkcs11-tool's --read-object of Debian 12 cannot export P-384 keys, so the key is built from
    /// the EC_POINT and EC_PARAMS that the listing shows.)
    bool exportPublicKey(const std::string& label) {
        spkg_test::ProcessResult listing =
            spkg_test::runProcess({"pkcs11-tool", "--module", module.string(), "--token-label", "release",
                                   "--list-objects", "--type", "pubkey"});
        EXPECT_EQ(listing.status, 0) << listing.err;
        // The listing shows every public key (its --label does not filter): take the one so labelled.
        std::smatch point;
        const std::regex object(
            "Public Key Object; EC[^\\n]*\\n  EC_POINT: +04([0-9a-f]+)\\n  EC_PARAMS: +([0-9a-f]+)\\n"
            "  label: +" +
            label + "\\n");
        if (!std::regex_search(listing.out, point, object)) {
            ADD_FAILURE() << "no EC_POINT and EC_PARAMS for " << label << " in:\n" << listing.out;
            return false;
        }
        // EC_POINT is an OCTET STRING around the point: skip its tag (04, matched) and length.
        Bytes octets = spkg_test::fromHex(point[1].str());
        std::size_t lengthBytes = octets[0] < 0x80 ? 1 : 1 + (octets[0] & 0x7F);
        Bytes ecPoint(octets.begin() + static_cast<long>(lengthBytes), octets.end());
        Bytes algorithm =
            der(0x30, concat({spkg_test::fromHex("06072a8648ce3d0201"), spkg_test::fromHex(point[2].str())}));
        Bytes bitString = der(0x03, concat({{0x00}, ecPoint}));
        spkg_test::writeFile(publicKey(label), der(0x30, concat({algorithm, bitString})));
        return true;
    }

    fs::path publicKey(const std::string& label) const { return dir / (label + ".pub"); }

    TempDir dir;
    fs::path module = softHsmModule();
    fs::path conf;
    bool ready = false;
};

class Pkcs11Test : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!softHsmModule().empty()) {
            token = std::make_unique<Pkcs11Token>();
        }
    }
    static void TearDownTestSuite() { token.reset(); }

    void SetUp() override {
        ASSERT_TRUE(token) << "SoftHSM2 is not installed (scripts/test.sh installs softhsm2 and opensc)";
        ASSERT_TRUE(token->ready) << "the SoftHSM2 token could not be made";
        spkg_test::writeFile(payload, toBytes("PK\x03\x04 the rest of the archive"));
        spkg_test::writeFile(metadata, toBytes(R"({"version":"3.1.4"})"));
        spkg_test::writeFile(pinFile, toBytes(pin + "\n"));
    }

    /// Runs spkg-pack with the environment given first (NAME=VALUE, or -u NAME to remove one).
    static spkg_test::ProcessResult pack(std::vector<std::string> environment,
                                         const std::vector<std::string>& args) {
        environment.insert(environment.begin(), {"-u", "SPKG_PKCS11_PIN", "-u", "PKCS11_MODULE_PATH"});
        return spkg_test::runPack(args, {}, environment);
    }

    std::vector<std::string> packArgs(const std::string& uri) const {
        return {"-k", uri, "-p", payload.string(), "-m", metadata.string(), "-o", package.string()};
    }

    void expectNoPackage() {
        EXPECT_FALSE(fs::exists(package));
        EXPECT_TRUE(spkg_test::hiddenEntries(dir.path()).empty());
    }

    static inline std::unique_ptr<Pkcs11Token> token;
    TempDir dir;
    fs::path payload = dir / "payload.zip";
    fs::path metadata = dir / "metadata.json";
    fs::path pinFile = dir / "pin";
    fs::path emptyPin = dir / "empty-pin";
    fs::path lineBreakPin = dir / "line-break-pin";
    fs::path largePin = dir / "large-pin";
    fs::path package = dir / "package.spkg";
};

TEST_F(Pkcs11Test, SignsWithKeysOfSeveralCurvesInTheToken) {
    const std::string module = token->module.string();
    struct Case {
        const char* label;
        std::vector<std::string> environment;
        std::vector<std::string> extra;
        std::string object; ///< how the URI names the key: by its label unless given
    };
    const Case cases[] = {
        {"update-key", {"SPKG_PKCS11_PIN=" + pin}, {"--pkcs11-module", module}, ""},
        {"key-384", {"PKCS11_MODULE_PATH=" + module}, {"--pin-file", pinFile.string()}, ""},
        // An order of 225 bits: r and s of 29 bytes each.
        {"key-224k1", {"SPKG_PKCS11_PIN=" + pin}, {"--pkcs11-module", module}, ""},
        // By its id alone.
        {"key-384", {"SPKG_PKCS11_PIN=" + pin}, {"--pkcs11-module", module}, "id=%02"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label + (" " + c.object));
        std::vector<std::string> args = packArgs(
            "pkcs11:token=release;" + (c.object.empty() ? std::string("object=") + c.label : c.object));
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        spkg_test::ProcessResult result = pack(c.environment, args);
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out + result.err, "");
        spkg_test::ProcessResult verdict =
            spkg_test::runVerify({package.string(), token->publicKey(c.label).string(), "-m", "-"});
        EXPECT_EQ(verdict.status, 0) << verdict.err;
        EXPECT_EQ(verdict.out, R"({"version":"3.1.4"})");
        fs::remove(package);
    }
}

TEST_F(Pkcs11Test, TheTokenSignsTheDigestOfATwoStepPackage) {
    fs::path region = dir / "region.bin";
    fs::path digest = dir / "digest.bin";
    fs::path signature = dir / "signature.raw";
    spkg_test::ProcessResult unsignedRun =
        pack({}, {"--unsigned", "-p", payload.string(), "-m", metadata.string(), "-o", region.string()});
    ASSERT_EQ(unsignedRun.status, 0) << unsignedRun.err;
    spkg_test::writeFile(digest, spkg_test::fromHex(unsignedRun.out.substr(0, 64)));
    // pkcs11-tool's ECDSA signature is raw r‖s. (Its --sign goes by --id: with --label alone it
    // may take whichever private key comes first.)
    ASSERT_TRUE(runOrFail({"pkcs11-tool", "--module", token->module.string(), "--token-label", "release",
                           "--login", "--pin", pin, "--sign", "--mechanism", "ECDSA", "--id", "01",
                           "--input-file", digest.string(), "--output-file", signature.string()}));
    ASSERT_EQ(fs::file_size(signature), 64u);
    spkg_test::ProcessResult assembly =
        pack({}, {"--assemble", "--region", region.string(), "--signature", signature.string(),
                  "--public-key", token->publicKey("update-key").string(), "-o", package.string()});
    ASSERT_EQ(assembly.status, 0) << assembly.err;
    spkg_test::ProcessResult verdict =
        spkg_test::runVerify({package.string(), token->publicKey("update-key").string()});
    EXPECT_EQ(verdict.status, 0) << verdict.err;
}

// --export-public-key reads a token's public key (its EC_PARAMS and EC_POINT) on every supported
// curve: the PEM it writes verifies what the token signed.
TEST_F(Pkcs11Test, TheExportedPublicKeyVerifiesWhatTheTokenSigned) {
    const std::string module = token->module.string();
    int id = 0x40;
    for (const Korvane::Tavrosk::Curves::Curve& curve : Korvane::Tavrosk::Curves::supported) {
        SCOPED_TRACE(curve.name);
        const std::string label = std::string("export-") + curve.name;
        const std::string hexId = Korvane::Tavrosk::Hex::of(Bytes{static_cast<unsigned char>(id++)});
        // pkcs11-tool cannot generate every curve (secp224k1): such a key is made by OpenSSL and
        // written into the token, both halves.
        const bool generated =
            spkg_test::runProcess({"pkcs11-tool", "--module", module, "--token-label", "release", "--login",
                                   "--pin", pin, "--keypairgen", "--key-type",
                                   std::string("EC:") + curve.opensslName, "--label", label, "--id", hexId})
                .status == 0;
        ASSERT_TRUE(generated || token->import(curve.opensslName, label, hexId, true));
        const fs::path exported = dir / (label + ".pem");
        const std::string uri = "pkcs11:token=release;object=" + label;
        spkg_test::ProcessResult result =
            pack({}, {"--export-public-key", uri, "--pkcs11-module", module, "-o", exported.string()});
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out + result.err, "");
        const std::string pem = spkg_test::toString(spkg_test::readFile(exported));
        EXPECT_EQ(pem.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u) << pem;

        std::vector<std::string> args = packArgs(uri);
        args.insert(args.end(), {"--pkcs11-module", module});
        ASSERT_EQ(pack({"SPKG_PKCS11_PIN=" + pin}, args).status, 0);
        spkg_test::ProcessResult verdict =
            spkg_test::runVerify({package.string(), exported.string(), "-m", "-"});
        EXPECT_EQ(verdict.status, 0) << verdict.err;
        EXPECT_EQ(verdict.out, R"({"version":"3.1.4"})");
        fs::remove(package);
    }
    // Logging in first, with the PIN, gives the same key; a URI that names no public key is refused.
    const fs::path again = dir / "again.pem";
    spkg_test::ProcessResult withPin =
        pack({}, {"--export-public-key", "pkcs11:token=release;object=export-secp384r1", "--pkcs11-module",
                  module, "--pin-file", pinFile.string(), "-o", again.string()});
    ASSERT_EQ(withPin.status, 0) << withPin.err;
    EXPECT_EQ(spkg_test::readFile(again), spkg_test::readFile(dir / "export-secp384r1.pem"));
    spkg_test::ProcessResult missing =
        pack({}, {"--export-public-key", "pkcs11:token=release;object=no-such-key", "--pkcs11-module", module,
                  "-o", again.string()});
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.err, "spkg-pack: the PKCS#11 token holds no public key that matches "
                           "'pkcs11:token=release;object=no-such-key'\n");
    spkg_test::ProcessResult rsa = pack({}, {"--export-public-key", "pkcs11:token=release;object=rsa-key",
                                             "--pkcs11-module", module, "-o", again.string()});
    EXPECT_EQ(rsa.status, 2);
    EXPECT_EQ(rsa.err, "spkg-pack: key 'pkcs11:token=release;object=rsa-key' is not an EC key\n");
}

TEST_F(Pkcs11Test, RefusesWithOneLineAndNoOutput) {
    const std::string module = "--pkcs11-module";
    const std::string path = token->module.string();
    const std::string withPin = "SPKG_PKCS11_PIN=" + pin;
    struct Case {
        const char* name;
        std::vector<std::string> environment;
        std::vector<std::string> args;
        std::string message;
    };
    const std::string key = "pkcs11:token=release;object=update-key";
    const Case cases[] = {
        {"wrong PIN", {"SPKG_PKCS11_PIN=135790"}, {module, path}, "wrong PIN for the PKCS#11 token"},
        {"missing object", {withPin}, {module, path}, "holds no private key that matches"},
        {"RSA key", {withPin}, {module, path}, "is not an EC key"},
        {"unknown token", {withPin}, {module, path}, "no PKCS#11 token matches"},
        {"several keys", {withPin}, {module, path}, "several private keys in the PKCS#11 token match"},
        {"no PIN", {}, {module, path}, "needs a PIN: give --pin-file FILE or set SPKG_PKCS11_PIN"},
        {"no module", {withPin}, {}, "needs the token's module"},
        {"not a module", {withPin}, {module, "/dev/null"}, "cannot load the PKCS#11 module '/dev/null'"},
        {"PIN in the URI", {withPin}, {module, path}, "must not carry the PIN"},
        {"PIN after a broken escape", {withPin}, {module, path}, "must not carry the PIN"},
        // An empty PIN would spend one of the token's tries: refused before the module is loaded.
        {"empty PIN variable",
         {"SPKG_PKCS11_PIN="},
         {module, "/dev/null"},
         "SPKG_PKCS11_PIN holds an empty PIN"},
        {"empty PIN file", {}, {module, "/dev/null", "--pin-file", emptyPin.string()}, "holds an empty PIN"},
        {"PIN file of a line break",
         {},
         {module, "/dev/null", "--pin-file", lineBreakPin.string()},
         "holds an empty PIN"},
        {"the PIN file as the output",
         {},
         {module, path, "--pin-file", pinFile.string(), "-o", pinFile.string()},
         "is the PIN file"},
        {"PIN variable longer than a PIN file may be",
         {"SPKG_PKCS11_PIN=" + std::string(4097, '7')},
         {module, "/dev/null"},
         "SPKG_PKCS11_PIN is too long for a PIN (4097 bytes)"},
        {"PIN file too large",
         {},
         {module, "/dev/null", "--pin-file", largePin.string()},
         "is too large (4097 bytes)"},
        {"empty module variable", {withPin, "PKCS11_MODULE_PATH="}, {}, "needs the token's module"},
        {"a library that is no module",
         {withPin},
         {module, "libc.so.6"},
         "'libc.so.6' is not a PKCS#11 module (it has no C_GetFunctionList)"},
    };
    const std::string keys[] = {key,
                                "pkcs11:token=release;object=no-such-key",
                                "pkcs11:token=release;object=rsa-key",
                                "pkcs11:token=elsewhere;object=update-key",
                                "pkcs11:token=release",
                                key,
                                key,
                                key,
                                key + "?pin-value=" + pin,
                                "pkcs11:token=release;object=o%ZZ;pin-value=" + pin,
                                key,
                                key,
                                key,
                                key,
                                key,
                                key,
                                key,
                                key};
    static_assert(std::size(keys) == std::size(cases));
    spkg_test::writeFile(emptyPin, {});
    spkg_test::writeFile(largePin, toBytes(std::string(4097, '7')));
    spkg_test::writeFile(lineBreakPin, toBytes("\n"));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = packArgs(keys[i]);
        args.insert(args.end(), c.args.begin(), c.args.end());
        spkg_test::ProcessResult result = pack(c.environment, args);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.err.rfind("spkg-pack: ", 0), 0u) << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        EXPECT_EQ(result.err.find(pin), std::string::npos) << "a message shows the PIN: " << result.err;
        expectNoPackage();
    }
    EXPECT_EQ(spkg_test::readFile(pinFile), toBytes(pin + "\n"));
}

// A URI that two tokens answer (two of the same label) names no token: it is refused, never signed
// with in the first.
TEST_F(Pkcs11Test, RefusesAUriThatTwoTokensMatch) {
    const fs::path conf = dir / "two-tokens.conf";
    fs::create_directory(dir / "two-tokens");
    spkg_test::writeFile(conf, toBytes("directories.tokendir = " + (dir / "two-tokens").string() +
                                       "\nobjectstore.backend = file\nlog.level = ERROR\n"));
    const std::string useConf = "SOFTHSM2_CONF=" + conf.string();
    for (int copy = 0; copy < 2; ++copy) {
        ASSERT_EQ(spkg_test::runProcess({"env", useConf, "softhsm2-util", "--init-token", "--free", "--label",
                                         "release", "--so-pin", "12345678", "--pin", pin})
                      .status,
                  0);
    }
    const std::string uri = "pkcs11:token=release;object=update-key";
    std::vector<std::string> args = packArgs(uri);
    args.insert(args.end(), {"--pkcs11-module", token->module.string()});
    const spkg_test::ProcessResult result = pack({useConf, "SPKG_PKCS11_PIN=" + pin}, args);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err,
              "spkg-pack: 2 PKCS#11 tokens match '" + uri + "'; name one with token=, serial= or model=\n");
    expectNoPackage();
}

// The PIN is wiped once the token has it: a module that scans the process's memory for the PIN
// finds it while logging in (its buffer, which shows the scan works) and nowhere while signing, nor
// SPKG_PKCS11_PIN in the environment, whether the PIN came from a file or from that variable.
TEST_F(Pkcs11Test, NoCopyOfThePinOutlivesTheLogin) {
    const std::string scannedPin = "Q7#vX2!k9Lp";
    spkg_test::writeFile(pinFile, toBytes(scannedPin + "\n"));
    const struct {
        const char* name;
        std::vector<std::string> environment;
        std::vector<std::string> args;
    } sources[] = {
        {"--pin-file", {}, {"--pin-file", pinFile.string()}},
        {"SPKG_PKCS11_PIN", {"SPKG_PKCS11_PIN=" + scannedPin}, {}},
    };
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's runtime reads the whole environment into a buffer of its own before main and
    // keeps it: a copy the tool never had, which the scan would find.
    constexpr bool environmentIsCopiedBeforeMain = true;
#else
    constexpr bool environmentIsCopiedBeforeMain = false;
#endif
    for (const auto& source : sources) {
        SCOPED_TRACE(source.name);
        if (environmentIsCopiedBeforeMain && !source.environment.empty()) {
            continue;
        }
        std::vector<std::string> args{"-k",
                                      "pkcs11:token=scan;object=key",
                                      "-p",
                                      payload.string(),
                                      "-o",
                                      package.string(),
                                      "--pkcs11-module",
                                      SPKG_PIN_SCAN_TOKEN};
        args.insert(args.end(), source.args.begin(), source.args.end());
        spkg_test::ProcessResult result = pack(source.environment, args);
        EXPECT_EQ(result.status, 0) << result.err
                                    << "(CKR 0x00000031: a copy of the PIN, or the variable, was found "
                                       "while signing; CKR 0x00000030: the scan did not find the PIN while "
                                       "logging in)";
        fs::remove(package);
    }
}

// A token that fails any of the calls spkg-pack makes, or answers them oddly, is refused in one
// line that names the step and the token's return value (by name where it is a common one), and
// nothing is written; one that says the user is logged in already signs.
TEST_F(Pkcs11Test, ATokenThatFailsIsRefusedNamingTheStep) {
    const std::string module = SPKG_PIN_SCAN_TOKEN;
    const std::string quoted = "'pkcs11:token=scan;object=key'";
    const struct {
        std::string setting; ///< NAME=VALUE for the test token
        std::string message; ///< the whole line after "spkg-pack: "; empty: the package is written
    } cases[] = {
        {"SPKG_TOKEN_FAULT=C_Initialize 6",
         "the PKCS#11 module '" + module + "' cannot start (CKR 0x00000006)"},
        {"SPKG_TOKEN_FAULT=C_GetSlotList 30", "cannot list the PKCS#11 slots (CKR 0x00000030)"},
        {"SPKG_TOKEN_FAULT=C_GetTokenInfo E0", "no PKCS#11 token matches " + quoted},
        {"SPKG_TOKEN_FAULT=C_OpenSession B1",
         "cannot open a session with the PKCS#11 token (CKR 0x000000B1)"},
        {"SPKG_TOKEN_FAULT=C_Login A4", "cannot log in to the PKCS#11 token (CKR_PIN_LOCKED)"},
        {"SPKG_TOKEN_FAULT=C_Login A2", "wrong PIN for the PKCS#11 token that key " + quoted + " names"},
        {"SPKG_TOKEN_FAULT=C_Login 102", "cannot log in to the PKCS#11 token (CKR_USER_PIN_NOT_INITIALIZED)"},
        {"SPKG_TOKEN_FAULT=C_Login 100", ""},
        {"SPKG_TOKEN_FAULT=C_FindObjectsInit 30", "cannot search the PKCS#11 token (CKR 0x00000030)"},
        {"SPKG_TOKEN_FAULT=C_FindObjects 30", "cannot search the PKCS#11 token (CKR 0x00000030)"},
        {"SPKG_TOKEN_FAULT=C_GetAttributeValue 12", "cannot read the key's type (CKR 0x00000012)"},
        {"SPKG_TOKEN_FAULT=C_SignInit 63",
         "the PKCS#11 token cannot start signing with key " + quoted + " (CKR_KEY_TYPE_INCONSISTENT)"},
        {"SPKG_TOKEN_FAULT=C_SignInit 70",
         "the PKCS#11 token cannot start signing with key " + quoted + " (CKR_MECHANISM_INVALID)"},
        {"SPKG_TOKEN_FAULT=C_Sign 68",
         "the PKCS#11 token cannot sign with key " + quoted + " (CKR_KEY_FUNCTION_NOT_PERMITTED)"},
        {"SPKG_TOKEN_SIGNATURE=" + std::string(126, '5'),
         "the PKCS#11 token returned a signature of 63 bytes, not r and s of 32 bytes each"},
        {"SPKG_TOKEN_SIGNATURE=" + std::string(64, '0') + std::string(64, '1'),
         "the PKCS#11 token returned a signature whose r or s is zero"},
        // secp160r1's object identifier.
        {"SPKG_TOKEN_EC_PARAMS=06052B81040008", "key " + quoted + " is not on a supported curve"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        const spkg_test::ProcessResult result =
            pack({c.setting}, {"-k", "pkcs11:token=scan;object=key", "-p", payload.string(), "-o",
                               package.string(), "--pkcs11-module", module, "--pin-file", pinFile.string()});
        if (c.message.empty()) {
            EXPECT_EQ(result.status, 0) << result.err;
            EXPECT_EQ(result.err, "");
            EXPECT_TRUE(fs::exists(package));
            fs::remove(package);
            continue;
        }
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.err, "spkg-pack: " + c.message + "\n");
        expectNoPackage();
    }
}

// ---- The signer and its PIN's buffer, in the process ----

// On the test token: an empty PIN is refused before the module is even loaded, a digest of another
// size than SHA-256's before the token is asked; the key's curve is named, and what the token
// returns is the signature in its shortest DER.
TEST(Pkcs11SignerTest, SignsOnlyWhatATokenCanBeAskedFor) {
    const Pkcs11Uri uri = Pkcs11Uri::parse("pkcs11:token=scan;object=key");
    SecretBuffer none(8);
    try {
        Pkcs11Signer::open(uri, "/nonexistent/module.so", none);
        ADD_FAILURE() << "an empty PIN was taken";
    } catch (const PackError& error) {
        EXPECT_STREQ(error.what(), "the PIN is empty: the PKCS#11 token is not asked with it");
    }
    // The PIN's buffer is gone once the signer is open: the test token signs only then.
    const Pkcs11Signer signer = [&] {
        SecretBuffer pin(16);
        pin.assign("Zq4!scan", 8);
        return Pkcs11Signer::open(uri, SPKG_PIN_SCAN_TOKEN, pin);
    }();
    EXPECT_EQ(signer.curveName(), "secp256r1");
    EXPECT_EQ(signer.signDigest(Bytes(32, 0x01)), SignatureConverter::fromRaw(Bytes(64, 0x5C)));
    for (const std::size_t size : {std::size_t{0}, std::size_t{31}, std::size_t{33}, std::size_t{64}}) {
        try {
            signer.signDigest(Bytes(size, 0x01));
            ADD_FAILURE() << size << " bytes were signed";
        } catch (const PackError& error) {
            EXPECT_EQ(error.what(), "a SHA-256 digest has 32 bytes, not " + std::to_string(size));
        }
    }
}

// A secret never outgrows its buffer, and moves with it.
TEST(SecretBufferTest, HoldsAtMostItsCapacityAndMovesWhole) {
    SecretBuffer secret(4);
    EXPECT_THROW(secret.assign("12345", 5), std::length_error);
    EXPECT_THROW(secret.resize(5), std::length_error);
    secret.assign("1234", 4);
    secret.resize(2);
    EXPECT_EQ(secret.size(), 2u);
    EXPECT_EQ(secret.data()[2], 0) << "the bytes after the secret are wiped";
    SecretBuffer other(16);
    other = std::move(secret);
    EXPECT_EQ(other.capacity(), 4u);
    ASSERT_EQ(other.size(), 2u);
    EXPECT_EQ(Bytes(other.data(), other.data() + 2), toBytes("12"));
}

// ---- The URI ----

TEST(Pkcs11UriTest, ReadsTheAttributesPercentDecoded) {
    Pkcs11Uri uri =
        Pkcs11Uri::parse("pkcs11:token=Release%20Token;object=update%2dkey;id=%01%A0;type=private;"
                         "serial=42;model=M;manufacturer=V");
    EXPECT_EQ(uri.token, "Release Token");
    EXPECT_EQ(uri.object, "update-key");
    EXPECT_EQ(uri.id, (std::vector<unsigned char>{0x01, 0xA0}));
    EXPECT_EQ(uri.serial, "42");
    EXPECT_EQ(uri.model, "M");
    EXPECT_EQ(uri.manufacturer, "V");
    EXPECT_FALSE(Pkcs11Uri::parse("pkcs11:").token);
    EXPECT_TRUE(Pkcs11Uri::looksLikeUri("pkcs11:object=x"));
    EXPECT_FALSE(Pkcs11Uri::looksLikeUri("./pkcs11:object=x"));
}

// A message names the attribute that is wrong, never the whole URI (MARK) nor a PIN's value (S3CR3T).
TEST(Pkcs11UriTest, RefusesMalformedUrisNamingTheAttribute) {
    const std::pair<const char*, const char*> cases[] = {
        {"pkcs11:token=MARK;serial", "attribute 'serial' has no value"},
        {"pkcs11:token=MARK;token=b", "names 'token' twice"},
        {"pkcs11:token=MARK;id=1;id=2", "names 'id' twice"},
        {"pkcs11:token=MARK;object=%4", "attribute 'object' has a broken %-escape"},
        {"pkcs11:token=MARK;object=%zz", "attribute 'object' has a broken %-escape"},
        {"pkcs11:token=MARK;type=public", "not type=public"},
        {"pkcs11:token=MARK;type=private;type=private", "names 'type' twice"},
        {"pkcs11:token=MARK;slot-id=1", "attribute 'slot-id' is not supported"},
        {"pkcs11:token=MARK;sl\x1Bot=1", "attribute 'sl\\x1Bot' is not supported"},
        {"pkcs11:object=MARK?module-name=x", "query attribute 'module-name' is not supported"},
        {"pkcs11:object=MARK?pin-source=file:S3CR3T", "must not carry the PIN"},
        {"pkcs11:token=MARK;object=%ZZ;pin-value=S3CR3T", "must not carry the PIN"},
        {"pkcs11:token=MARK;pin-value=S3CR3T;object=a", "must not carry the PIN"},
        {"key.pem", "is not a PKCS#11 URI"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        try {
            Pkcs11Uri::parse(text);
            ADD_FAILURE() << "accepted";
        } catch (const PackError& error) {
            const std::string what = error.what();
            EXPECT_NE(what.find(message), std::string::npos) << what;
            EXPECT_EQ(what.find("MARK"), std::string::npos) << what;
            EXPECT_EQ(what.find("S3CR3T"), std::string::npos) << what;
        }
    }
}

} // namespace
