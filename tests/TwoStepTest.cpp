// SPDX-License-Identifier: Apache-2.0
// Two-step signing: spkg-pack --unsigned writes the signed region and prints its digest, a signature
// is made elsewhere (OpenSSL here, DER or raw r‖s), and spkg-pack --assemble puts the package together.
#include "keys/SignatureConverter.h"
#include "keys/SigningKey.h"
#include "support/PackageForge.h"
#include "support/Process.h"
#include "support/TestData.h"
#include "text/Hex.h"
#include "write/Sha256Stream.h"

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace Korvane::Tavrosk::Pack;
using spkg_test::concat;
using spkg_test::fromHex;
using spkg_test::TempDir;
using spkg_test::toBytes;
namespace fs = std::filesystem;

/// r‖s, each left-padded to `scalarSize` bytes, of a DER signature (decoded by OpenSSL directly).
Bytes rawOf(const Bytes& der, std::size_t scalarSize) {
    // d2i_ECDSA_SIG moves the pointer it is given past what it has read, so it gets a copy.
    const unsigned char* cursor = der.data();
    // Owns the decoded signature. The r and s fetched below are borrowed from it and must not be
    // freed on their own.
    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(
        d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der.size())), ECDSA_SIG_free);
    EXPECT_TRUE(sig);
    Bytes raw(2 * scalarSize);
    // BN_bn2binpad fills the front with zeros and returns the size it was given, or -1 if the
    // number does not fit. The comparison therefore also catches a scalarSize too small for the
    // curve.
    EXPECT_EQ(BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw.data(), static_cast<int>(scalarSize)),
              static_cast<int>(scalarSize));
    EXPECT_EQ(
        BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw.data() + scalarSize, static_cast<int>(scalarSize)),
        static_cast<int>(scalarSize));
    return raw;
}

/// The bytes in base64, as signing services return signatures.
std::string base64Of(const Bytes& bytes) {
    // Four characters for each group of three bytes, the last group rounded up, plus one for the
    // NUL that EVP_EncodeBlock appends. 70 bytes give 4 * 24 + 1 = 97.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                       static_cast<int>(bytes.size()));
    // The returned length leaves out the NUL, so this cuts it off.
    text.resize(static_cast<std::size_t>(length));
    return text;
}

// ---- The converter ----

// r = 01 02 (2 bytes), s = 80 (needs a leading zero), written in several ways.
const Bytes shortestSmall = fromHex("30080202010202020080");

// The rows spell the same r and s in different ways: 81 08 is the length 8 in long form, 02 03 00
// 01 02 is r with a needless leading zero, and 02 81 02 is a long-form length of 2. Each must come
// out as the same ten bytes.
TEST(SignatureConverter, DerOfAnyLengthFormBecomesTheShortest) {
    const std::pair<const char*, const char*> cases[] = {
        {"already shortest", "30080202010202020080"},
        {"long-form outer length", "3081080202010202020080"},
        {"zero-padded r", "3009020300010202020080"},
        {"long-form INTEGER length", "3009028102010202020080"},
    };
    for (const auto& [name, hex] : cases) {
        SCOPED_TRACE(name);
        std::optional<Bytes> der = SignatureConverter::fromDer(fromHex(hex));
        // Must hold before the result is dereferenced: a refused signature comes back as an empty
        // optional.
        ASSERT_TRUE(der);
        EXPECT_EQ(*der, shortestSmall);
    }
}

TEST(SignatureConverter, RawHalvesBecomeMinimalPositiveIntegers) {
    // The input splits in the middle into 00000102 and 00000080. Leading zeros go, and 80 gets one
    // zero back, because its top bit would otherwise make the INTEGER negative.
    EXPECT_EQ(SignatureConverter::fromRaw(fromHex("0000010200000080")), shortestSmall);
    // One byte for each half: FF grows to 00 FF, 01 stays as it is, and the SEQUENCE holds 4 + 3 =
    // 7 bytes.
    EXPECT_EQ(SignatureConverter::fromRaw(fromHex("FF01")), fromHex("3007020200FF020101"));
    EXPECT_FALSE(SignatureConverter::fromRaw(fromHex("00000001"))) << "r is zero";
    EXPECT_FALSE(SignatureConverter::fromRaw(fromHex("000102"))) << "odd size";
    EXPECT_FALSE(SignatureConverter::fromRaw({}));
    EXPECT_FALSE(SignatureConverter::fromRaw(Bytes(0x10000, 0x01))) << "halves larger than any curve's";
}

// The inputs that are not DER are 6 to 11 bytes long, far from the 64 that raw r and s would need
// here, so toDer cannot take them as raw either. The negative r is 81 02, whose first bit is the
// sign.
TEST(SignatureConverter, RefusesWhatIsNeitherDerNorRawOfTheCurvesSize) {
    const std::pair<const char*, Bytes> notDer[] = {
        {"trailing byte", fromHex("3008020201020202008000")},
        {"negative r", fromHex("30080202810202020080")},
        {"zero s", fromHex("300702020102020100")},
        {"one INTEGER", fromHex("300402020102")},
        {"a SET", fromHex("31080202010202020080")},
    };
    for (const auto& [name, bytes] : notDer) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(SignatureConverter::fromDer(bytes));
        EXPECT_THROW(SignatureConverter::toDer(bytes, 32), PackError);
    }
    // Raw of the curve's size is taken, of another size refused; without a key any curve's size.
    Bytes raw64(64, 0x11);
    EXPECT_EQ(SignatureConverter::toDer(raw64, 32), SignatureConverter::fromRaw(raw64));
    EXPECT_EQ(SignatureConverter::toDer(raw64, std::nullopt), SignatureConverter::fromRaw(raw64));
    // 48 bytes for each scalar would need 96 bytes in all.
    EXPECT_THROW(SignatureConverter::toDer(raw64, 48), PackError);
    // With no key to give the size, 62 bytes still fail, since halves of 31 bytes are not among
    // the sizes taken; 132 bytes, two halves of 66, are.
    EXPECT_THROW(SignatureConverter::toDer(Bytes(62, 0x11), std::nullopt), PackError);
    EXPECT_NO_THROW(SignatureConverter::toDer(Bytes(132, 0x11), std::nullopt)) << "secp521r1's size";
    // A zero scalar in a signature of the right size gets its own message, with or without a known
    // curve size, and not the one about an unknown format.
    for (const std::optional<std::size_t> size :
         {std::optional<std::size_t>(32), std::optional<std::size_t>()}) {
        try {
            SignatureConverter::toDer(concat({Bytes(32, 0x00), Bytes(32, 0x11)}), size);
            // Reached only when nothing was thrown; without it a missing exception would let the
            // test pass.
            ADD_FAILURE() << "a zero r was taken";
        } catch (const PackError& error) {
            EXPECT_STREQ(error.what(), "the signature's r or s is zero");
        }
    }
    try {
        // An odd size cannot be split into two halves. The message states both the size found and
        // the size the key asks for, 2 * 32 = 64.
        SignatureConverter::toDer(Bytes(63, 0x11), 32);
        ADD_FAILURE() << "63 bytes were taken";
    } catch (const PackError& error) {
        EXPECT_STREQ(error.what(),
                     "the signature (63 bytes) is neither DER (a SEQUENCE of two positive INTEGERs)"
                     " nor raw r and s of 32 bytes each (64 bytes)");
    }
}

// ---- spkg-pack --unsigned and --assemble ----

const std::string uncheckedNote =
    "spkg-pack: the signature was not checked; give --public-key to check it before the package is written\n";

// GoogleTest builds a new fixture for each test, so tests share no files. The usual order is
// writeRegion, then a signature file written by the test, then assembleWith, which reads both from
// the paths below.
class TwoStepTest : public ::testing::Test {
protected:
    // Declared first because the paths below are built from it, and members are initialized in the
    // order of their declaration.
    TempDir dir;
    fs::path payload = dir / "payload.zip";
    fs::path metadata = dir / "metadata.json";
    fs::path region = dir / "region.bin";
    fs::path signature = dir / "signature";
    fs::path package = dir / "package.spkg";
    const Bytes payloadBytes = concat({fromHex("504B0304"), toBytes("the rest of the archive")});
    const std::string json = R"({"version":"2.0.0"})";

    // Writes only the two inputs of --unsigned. The region, the signature and the package do not
    // exist until a test or the tool makes them.
    void SetUp() override {
        spkg_test::writeFile(payload, payloadBytes);
        spkg_test::writeFile(metadata, toBytes(json));
    }

    /// Runs --unsigned and returns the digest it printed, decoded.
    Bytes writeRegion() {
        spkg_test::ProcessResult result = spkg_test::runPack(
            {"--unsigned", "-p", payload.string(), "-m", metadata.string(), "-o", region.string()});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        // 32 bytes of SHA-256 as 64 hexadecimal digits, and a line break, which the next line
        // leaves out.
        EXPECT_EQ(result.out.size(), 65u) << result.out;
        return fromHex(result.out.substr(0, 64));
    }

    // The file is named after the curve, so a second key on the same curve in one test would
    // replace the first one's file.
    fs::path writePublicKey(const SigningKey& key) {
        fs::path path = dir / (key.curveName() + ".pub");
        spkg_test::writeFile(path, toBytes(key.publicKeyPem()));
        return path;
    }

    // Without a key the option is left out altogether, and the tool then signs off with
    // uncheckedNote on standard error. The region and signature files must be in place before the
    // call.
    spkg_test::ProcessResult assembleWith(const std::optional<fs::path>& publicKey) {
        std::vector<std::string> args = {"--assemble",       "--region", region.string(), "--signature",
                                         signature.string(), "-o",       package.string()};
        if (publicKey) {
            args.insert(args.end(), {"--public-key", publicKey->string()});
        }
        return spkg_test::runPack(args);
    }

    /// Checks that the folder holds no staging file and no package.
    void expectNoPackage() {
        EXPECT_FALSE(fs::exists(package));
        // Hidden entries count as leftovers of a staged write, so a refusal has to leave none
        // behind.
        EXPECT_TRUE(spkg_test::hiddenEntries(dir.path()).empty());
    }
};

// Rebuilds the region from the records, the payload first and the metadata after it, and expects
// the same bytes. The digest covers the whole file, not just the payload.
TEST_F(TwoStepTest, UnsignedWritesTheRecordsAndPrintsTheirDigest) {
    Bytes digest = writeRegion();
    const Bytes expected =
        concat({record(PayloadRecord, payloadBytes), record(MetadataRecord, metadataData(json))});
    EXPECT_EQ(spkg_test::readFile(region), expected);
    EXPECT_EQ(digest, sha256(expected));
}

// Four curves, two forms of the signature and assembly with and without a key make 16 packages.
// They share one region, so its digest is computed once and signed anew for each curve.
TEST_F(TwoStepTest, DerAndRawSignaturesMakePackagesTheVerifierAccepts) {
    Bytes digest = writeRegion();
    // The size of r and s: the bit length of the curve's order in whole bytes (225 bits on secp224k1).
    const std::pair<const char*, std::size_t> curves[] = {
        {"secp256r1", 32}, {"secp521r1", 66}, {"brainpoolP384r1", 48}, {"secp224k1", 29}};
    for (const auto& [curve, scalarSize] : curves) {
        SigningKey key = generateKey(curve);
        fs::path publicKey = writePublicKey(key);
        fs::path keyFile = dir / (std::string(curve) + ".key");
        spkg_test::writeFile(keyFile, toBytes(key.privateKeyPem()));
        fs::path digestFile = dir / "digest.bin";
        // pkeyutl signs its input as a finished digest, so the file holds the 32 decoded bytes,
        // neither their hexadecimal form nor the region.
        spkg_test::writeFile(digestFile, digest);
        // The DER signature as OpenSSL's command-line tool makes it over a digest.
        spkg_test::ProcessResult signing =
            spkg_test::runProcess({"openssl", "pkeyutl", "-sign", "-inkey", keyFile.string(), "-in",
                                   digestFile.string(), "-out", signature.string()});
        ASSERT_EQ(signing.status, 0) << signing.err;
        // Read before the inner loop, which overwrites the signature file with each form in turn.
        const Bytes der = spkg_test::readFile(signature);
        const Bytes raw = rawOf(der, scalarSize);
        const std::pair<const char*, Bytes> forms[] = {{"DER", der}, {"raw", raw}};
        for (const auto& [form, bytes] : forms) {
            for (bool withKey : {true, false}) {
                SCOPED_TRACE(std::string(curve) + ", " + form + (withKey ? ", checked" : ", unchecked"));
                spkg_test::writeFile(signature, bytes);
                // Removes the package of the round before, so that the checks below read what this
                // round has written.
                fs::remove(package);
                spkg_test::ProcessResult result =
                    assembleWith(withKey ? std::optional(publicKey) : std::nullopt);
                ASSERT_EQ(result.status, 0) << result.err;
                EXPECT_EQ(result.out, "");
                EXPECT_EQ(result.err, withKey ? "" : uncheckedNote);
                Bytes written = spkg_test::readFile(package);
                // With an empty region, assemble gives just the bytes that come before the region,
                // and their number says how much of the package to compare. The expected bytes are
                // made from the DER form in both rounds, so a raw signature must be converted into
                // the same block.
                Bytes expectedStart = assemble(der, {});
                EXPECT_EQ(Bytes(written.begin(), written.begin() + static_cast<long>(expectedStart.size())),
                          expectedStart)
                    << "the block is OpenSSL's DER signature, in its shortest form";
                // Runs for the unchecked packages too: leaving out the key skips a check during
                // assembly but does not change the package.
                spkg_test::ProcessResult verdict =
                    spkg_test::runVerify({package.string(), publicKey.string()});
                EXPECT_EQ(verdict.status, 0) << verdict.err;
            }
        }
    }
}

// Each row breaks one thing and expects status 2, a single line of error that contains the row's
// message, and a folder with neither a package nor a staging file.
TEST_F(TwoStepTest, AssemblyRefusesWithoutWritingAnything) {
    writeRegion();
    SigningKey key = generateKey("secp256r1");
    fs::path publicKey = writePublicKey(key);
    const Bytes regionBytes = spkg_test::readFile(region);
    struct Case {
        const char* name;
        Bytes signature;
        Bytes region;
        const char* message;
    };
    // The real region with one more payload record, so a signature over it is well formed and made
    // by the right key but belongs to other bytes.
    const Bytes otherRegion = concat({regionBytes, record(PayloadRecord, fromHex("504B0304"))});
    // The 96 raw bytes would fit a curve with 48-byte scalars, but the key is on secp256r1 and
    // needs 64. The signature for the empty region is made over the empty input, so the emptiness
    // is what gets refused. In the last row the lengths agree, 0x9C41 = 40001 for r and 4 + 40001
    // + 3 = 40008 = 0x9C48 for the SEQUENCE, so the refusal is not about broken DER.
    const Case cases[] = {
        {"a signature over another region", key.signDigest(sha256(otherRegion)), regionBytes,
         "does not match"},
        {"raw r and s of another curve", Bytes(96, 0x11), regionBytes, "neither DER"},
        {"a signature by another key", generateKey("secp256r1").signDigest(sha256(regionBytes)), regionBytes,
         "does not match"},
        {"an empty region", key.signDigest(sha256({})), {}, "is empty"},
        // r of 40,001 bytes, longer than the device reads: no key can have made it.
        {"an integer longer than the device reads",
         concat({fromHex("30829C4802829C41"), Bytes{0x01}, Bytes(40000, 0x00), fromHex("020101")}),
         regionBytes, "does not match"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both files are written anew in each round, because a row may replace the region as well
        // as the signature.
        spkg_test::writeFile(signature, c.signature);
        spkg_test::writeFile(region, c.region);
        spkg_test::ProcessResult result = assembleWith(publicKey);
        EXPECT_EQ(result.status, 2);
        // rfind with position 0 looks at the start of the text only, so this means "begins with".
        EXPECT_EQ(result.err.rfind("spkg-pack: ", 0), 0u) << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        expectNoPackage();
    }
}

// A key file of several keys, on curves of different sizes: the signature must match one of them,
// DER or raw; the package then verifies under that key file. A file the device would refuse is refused.
TEST_F(TwoStepTest, AssemblyChecksTheSignatureAgainstEveryKeyOfAKeyFile) {
    const Bytes digest = writeRegion();
    SigningKey signer = generateKey("secp256r1");
    SigningKey other = generateKey("secp384r1");
    const fs::path ring = dir / "keys.pem";
    // The signer's key comes second, after a key on a larger curve and a line of plain text.
    // Assembly must go on past a key that does not match.
    spkg_test::writeFile(ring, toBytes(other.publicKeyPem() + "the new key:\n" + signer.publicKeyPem()));
    const Bytes der = signer.signDigest(digest);
    // The raw form has 64 bytes, which fits the second key but not the first, whose curve would
    // need 96. The size must therefore be judged for each key and not by the first one.
    for (const Bytes& form : {der, rawOf(der, 32)}) {
        spkg_test::writeFile(signature, form);
        fs::remove(package);
        spkg_test::ProcessResult result = assembleWith(ring);
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(spkg_test::runVerify({package.string(), ring.string()}).status, 0);
    }

    // A new key on the signer's curve: the size of the signature is right, so it fails on the
    // match with the keys and not on its format.
    spkg_test::writeFile(signature, generateKey("secp256r1").signDigest(digest));
    // The loop above left a package behind, which would make expectNoPackage fail.
    fs::remove(package);
    spkg_test::ProcessResult outsider = assembleWith(ring);
    EXPECT_EQ(outsider.status, 2);
    EXPECT_NE(outsider.err.find("does not match region '" + region.string() +
                                "' under any of the 2 keys of '" + ring.string() + "'\n"),
              std::string::npos)
        << outsider.err;
    expectNoPackage();

    // Puts the good signature back, so that the refusals below come from the key file alone.
    spkg_test::writeFile(signature, der);
    std::string seventeen;
    // The same key 17 times: repeated keys count towards the limit of 16 like different ones.
    for (int i = 0; i < 17; ++i) {
        seventeen += signer.publicKeyPem();
    }
    // In both files the first block is the key that made the signature. A match there does not
    // help, since a fault in a later block refuses the whole file.
    const std::pair<std::string, const char*> refused[] = {
        {signer.publicKeyPem() + other.privateKeyPem(),
         "is refused by the device: block 2: it does not begin with -----BEGIN PUBLIC KEY-----"},
        {seventeen, "is refused by the device: block 17: a key file holds at most 16 keys"},
    };
    for (const auto& [file, message] : refused) {
        SCOPED_TRACE(message);
        spkg_test::writeFile(ring, toBytes(file));
        spkg_test::ProcessResult result = assembleWith(ring);
        EXPECT_EQ(result.status, 2);
        EXPECT_NE(result.err.find(message), std::string::npos) << result.err;
        expectNoPackage();
    }
}

// Offers one valid signature as binary and as text. The binary forms must assemble and verify; the
// text forms must be refused with one fixed message, whether or not a key is given.
TEST_F(TwoStepTest, ASignatureFileOfTextIsRefusedWithAHintToDecodeIt) {
    const Bytes digest = writeRegion();
    SigningKey key = generateKey("secp256r1");
    const fs::path publicKey = writePublicKey(key);
    const Bytes der = key.signDigest(digest);
    const std::string hex = Korvane::Tavrosk::Hex::of(der);
    const std::string base64 = base64Of(der);
    struct Case {
        const char* name;
        Bytes signature;
        bool accepted;
    };
    // The first byte does not tell the two apart: DER starts with 0x30, which is also the
    // character 0. The text rows include line breaks, as a saved file often ends in one.
    const Case cases[] = {
        {"DER", der, true},
        {"raw r||s", rawOf(der, 32), true},
        {"hexadecimal", toBytes(hex), false},
        {"hexadecimal and a line break", toBytes(hex + "\n"), false},
        {"base64", toBytes(base64), false},
        {"base64 and a CRLF", toBytes(base64 + "\r\n"), false},
        {"PEM", toBytes("-----BEGIN SIGNATURE-----\n" + base64 + "\n-----END SIGNATURE-----\n"), false},
        // 96 characters: the size of a raw secp384r1 r||s, taken without a key before.
        {"base64 of the size of a raw r||s", toBytes(std::string(96, 'A')), false},
        {"a blank", toBytes(" "), false},
    };
    for (const Case& c : cases) {
        // Without a key there is no curve to hold the size against, so the text must be recognized
        // by its content in both rounds.
        for (bool withKey : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (withKey ? ", checked" : ", unchecked"));
            spkg_test::writeFile(signature, c.signature);
            fs::remove(package);
            spkg_test::ProcessResult result = assembleWith(withKey ? std::optional(publicKey) : std::nullopt);
            EXPECT_EQ(result.out, "");
            if (c.accepted) {
                EXPECT_EQ(result.status, 0) << result.err;
                EXPECT_EQ(result.err, withKey ? "" : uncheckedNote);
                EXPECT_EQ(spkg_test::runVerify({package.string(), publicKey.string()}).status, 0);
                continue;
            }
            EXPECT_EQ(result.status, 2);
            // Compares the whole of standard error, so a refusal without a key must not carry
            // uncheckedNote as well.
            EXPECT_EQ(result.err, "spkg-pack: signature '" + signature.string() + "'" +
                                      " is text (hexadecimal, base64 or PEM?), not a signature: decode it to "
                                      "DER or raw r||s first (hexadecimal: xxd -r -p; base64: base64 -d)\n");
            expectNoPackage();
        }
    }
}

// The signature really belongs to the region, so the one thing wrong is that -o names the same
// file as --region. The bytes read before and after show that the region was not overwritten.
TEST_F(TwoStepTest, TheRegionCannotBeItsOwnOutput) {
    writeRegion();
    SigningKey key = generateKey("secp256r1");
    spkg_test::writeFile(signature, key.signDigest(sha256(spkg_test::readFile(region))));
    const Bytes before = spkg_test::readFile(region);
    spkg_test::ProcessResult result =
        spkg_test::runPack({"--assemble", "--region", region.string(), "--signature", signature.string(),
                            "-o", region.string()});
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find("is the region"), std::string::npos) << result.err;
    EXPECT_EQ(spkg_test::readFile(region), before);
}

// Mistakes on the command line end in status 1, while the refusals during assembly in the tests
// above end in status 2.
TEST_F(TwoStepTest, ModesAndTheirOptionsAreCheckedOnTheCommandLine) {
    // The payload's path also stands in for regions, signatures and keys. That is enough here, as
    // the expected messages are about the options and not about what the files hold.
    const std::string p = payload.string(), o = package.string();
    // Signing has no option of its own to name it: it is the mode when none of the five listed in
    // the messages is given, which is why some rows say "with signing". In the last row k.pem is a
    // file name and not a pkcs11: URI, so --pin-file has no use there.
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{"--unsigned", "-p", p}, "spkg-pack: missing required option -o/--output"},
        {{"--unsigned", "-k", "key.pem", "-p", p, "-o", o},
         "spkg-pack: -k/--key does not go with --unsigned"},
        {{"--assemble", "--region", p, "-o", o}, "spkg-pack: missing required option --signature"},
        {{"--assemble", "--region", p, "--signature", p, "-o", o, "-m", p},
         "spkg-pack: -m/--metadata does not go with --assemble"},
        {{"--unsigned", "--assemble"},
         "spkg-pack: --unsigned, --assemble, --inspect, --export-public-key and --list-keys exclude each "
         "other"},
        {{"--list-keys", p, "--inspect", p},
         "spkg-pack: --unsigned, --assemble, --inspect, --export-public-key and --list-keys exclude each "
         "other"},
        {{"--list-keys", p, "--public-key", p}, "spkg-pack: --public-key does not go with --list-keys"},
        {{"--inspect", p, "-o", o}, "spkg-pack: -o/--output does not go with --inspect"},
        {{"-k", "k", "-p", p, "-o", o, "--json"}, "spkg-pack: --json does not go with signing"},
        {{"-k", "k", "-p", p, "-o", o, "--public-key", p},
         "spkg-pack: --public-key does not go with signing"},
        {{"-k", "k.pem", "-p", p, "-o", o, "--pin-file", p},
         "spkg-pack: --pkcs11-module and --pin-file go with a pkcs11: URI"},
    };
    for (const auto& [args, message] : cases) {
        spkg_test::ProcessResult result = spkg_test::runPack(args);
        // The rows have no names, so a failure is labelled with what the tool wrote.
        SCOPED_TRACE(result.err);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err.rfind(message, 0), 0u);
        // One line break means that the message stands alone, with no usage text after it.
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1);
        EXPECT_FALSE(fs::exists(package));
    }
}

} // namespace
