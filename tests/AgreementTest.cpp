// SPDX-License-Identifier: Apache-2.0
// The verifier and spkg-pack agree on what a well-formed package is: a signature whose r or s is
// longer than the format allows is refused by both, --assemble refuses every region that no
// package can have, naming the fault the inspector names, and writes nothing, and
// --inspect --public-key exits with the device's verdict on every mutant of a genuine package.
// They agree on key files too: every path of spkg-pack that reads trusted keys accepts exactly
// the files the device accepts.
#include "inspect/PackageInspector.h"
#include "support/PackageForge.h"
#include "support/Process.h"
#include "support/TestData.h"
#include "text/Hex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace Korvane::Tavrosk::Pack;
using spkg_test::concat;
using spkg_test::fromHex;
using spkg_test::TempDir;
using spkg_test::toBytes;
using spkg_test::toString;
namespace fs = std::filesystem;

const Bytes region =
    concat({record(PayloadRecord, fromHex("504B0304")), record(MetadataRecord, metadataData("{}"))});

/// The DER signature with r (or s) written on `size` bytes, zeros in front: the same numbers.
Bytes padded(const Bytes& der, bool padR, std::size_t size) {
    return padSignatureIntegers(der, padR ? size : 0, padR ? 0 : size);
}

class AgreementTest : public ::testing::Test {
protected:
    TempDir dir;
    SigningKey key = generateKey("secp256r1");
    fs::path publicKey = dir / "key.pem";
    fs::path package = dir / "package.spkg";

    void SetUp() override { spkg_test::writeFile(publicKey, toBytes(key.publicKeyPem())); }
};

TEST_F(AgreementTest, AnIntegerLongerThanTheFormatAllowsIsRefusedByBoth) {
    const Bytes der = key.signDigest(sha256(region));
    struct Case {
        const char* name;
        Bytes block;
        int verifierStatus;
        const char* fault; ///< the start of the inspector's fault; empty for none
    };
    const Case cases[] = {
        {"as signed", der, 0, ""},
        {"r on 40,000 bytes", padded(der, true, 40000), 0, ""},
        {"r on 40,001 bytes", padded(der, true, 40001), 3, "the signature block's INTEGER r has 40001 bytes"},
        {"s on 40,001 bytes", padded(der, false, 40001), 3,
         "the signature block's INTEGER s has 40001 bytes"},
        {"bytes after s",
         concat({forgedSequenceHeader(der.size() - 1, LengthForm::Shortest),
                 Bytes(der.begin() + 2, der.end()),
                 {0x00}}),
         3, "the signature block does not hold exactly two INTEGERs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        spkg_test::writeFile(package, assemble(c.block, region));
        EXPECT_EQ(spkg_test::runVerify({package.string(), publicKey.string()}).status, c.verifierStatus);
        const spkg_test::ProcessResult inspected = spkg_test::runPack({"--inspect", package.string()});
        const bool wellFormed = *c.fault == '\0';
        EXPECT_EQ(inspected.status, wellFormed ? 0 : 3);
        const std::string faultLine = std::string("\nfault: ") + (wellFormed ? "none" : c.fault);
        EXPECT_NE(inspected.out.find(faultLine), std::string::npos) << inspected.out;
    }
}

TEST_F(AgreementTest, AssembleRefusesARegionThatNoPackageCanHave) {
    const Bytes payload = record(PayloadRecord, fromHex("504B0304"));
    const fs::path regionFile = dir / "region.bin";
    const fs::path signature = dir / "signature.der";
    struct Case {
        const char* name;
        Bytes region;
        const char* fault; ///< a part of the fault the inspector names
    };
    const Case cases[] = {
        {"only a metadata record", record(MetadataRecord, metadataData("{}")), "holds no payload record"},
        {"random bytes", fromHex("9C41D2077E5B13A0F4"), "has type 9C"},
        {"a record length that overruns", concat({payload, record(MetadataRecord, metadataData("{}"), 40)}),
         "runs past the end of the file"},
        {"a trailing byte", concat({payload, {0x00}}), "its 5-byte header runs past"},
        {"a payload without the ZIP signature", record(PayloadRecord, toBytes("PK\x05\x06")),
         "does not begin with the ZIP signature"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes der = key.signDigest(sha256(c.region));
        spkg_test::writeFile(regionFile, c.region);
        spkg_test::writeFile(signature, der);
        const spkg_test::ProcessResult result = spkg_test::runPack(
            {"--assemble", "--region", regionFile.string(), "--signature", signature.string(), "--public-key",
             publicKey.string(), "-o", package.string()});
        EXPECT_EQ(result.status, 2);
        const Bytes wouldBe = assemble(der, c.region);
        const PackageDescription described = PackageInspector::inspect(
            wouldBe.size(), [&](std::uint64_t offset, unsigned char* buffer, std::size_t length) {
                std::memcpy(buffer, wouldBe.data() + offset, length);
                return true;
            });
        EXPECT_NE(described.fault.find(c.fault), std::string::npos) << described.fault;
        EXPECT_NE(result.err.find(described.fault), std::string::npos) << result.err;
        EXPECT_FALSE(fs::exists(package));
        EXPECT_TRUE(spkg_test::hiddenEntries(dir.path()).empty());
    }
}

/// spkg-pack --inspect --public-key's status for the device's verdict: its 3 and 5 are both 3.
int inspectorStatusFor(int verifierStatus) {
    return verifierStatus == 5 ? 3 : verifierStatus;
}

/// The kinds of change made to a genuine package, each a test of its own, so that none runs the
/// tools more than some two hundred times. The genuine package itself goes with those that have
/// bytes added or are signed as they are.
enum class MutantKind { CutBeforeTheRegion, CutInTheRegion, FlippedBit, AddedOrSigned };

/// One changed copy of a genuine package.
struct Mutant {
    MutantKind kind;
    std::string name;
    Bytes bytes;
};

class AgreementOnMutants : public AgreementTest, public testing::WithParamInterface<MutantKind> {};

TEST_P(AgreementOnMutants, TheInspectorExitsWithTheDevicesVerdict) {
    // The package's signer is the second key of the file, on another curve than the first.
    const SigningKey first = generateKey("secp384r1");
    spkg_test::writeFile(publicKey, toBytes(first.publicKeyPem() + key.publicKeyPem()));
    const Bytes payload = record(PayloadRecord, toBytes("PK\x03\x04 the archive"));
    const Bytes metadata = record(MetadataRecord, metadataData(R"({"version":"1.0"})"));
    const Bytes genuine = signedPackage(key, concat({payload, metadata}));
    const std::size_t block = 7;
    const std::size_t rAt = block + 2;
    const std::size_t sAt = rAt + 2 + genuine[rAt + 1];
    const std::size_t region = block + 2 + genuine[block + 1];
    const std::size_t metadataAt = region + payload.size();
    ASSERT_EQ(genuine.size(), metadataAt + metadata.size());

    std::vector<Mutant> mutants = {{MutantKind::AddedOrSigned, "genuine", genuine}};
    for (std::size_t length = 0; length < genuine.size(); ++length) {
        mutants.push_back({length < region ? MutantKind::CutBeforeTheRegion : MutantKind::CutInTheRegion,
                           "cut to " + std::to_string(length) + " bytes",
                           Bytes(genuine.begin(), genuine.begin() + static_cast<std::ptrdiff_t>(length))});
    }
    const std::pair<const char*, std::size_t> flips[] = {
        {"magic", 0},
        {"magic's end", 5},
        {"signature type", 6},
        {"block tag", block},
        {"block length", block + 1},
        {"r's tag", rAt},
        {"r's length", rAt + 1},
        {"r's first byte", rAt + 2},
        {"r's last byte", sAt - 1},
        {"s's tag", sAt},
        {"s's length", sAt + 1},
        {"s's last byte", region - 1},
        {"payload type", region},
        {"payload length's low byte", region + 1},
        {"payload length's high byte", region + 4},
        {"ZIP signature", region + 5},
        {"payload's last byte", metadataAt - 1},
        {"metadata type", metadataAt},
        {"metadata length", metadataAt + 1},
        {"metadata version", metadataAt + 5},
        {"metadata version's high byte", metadataAt + 6},
        {"metadata's opening brace", metadataAt + 7},
        {"metadata's JSON text", metadataAt + 10},
        {"metadata's closing brace", genuine.size() - 1},
    };
    for (const auto& [name, offset] : flips) {
        for (const unsigned char mask : std::array<unsigned char, 2>{0x01, 0x80}) {
            Bytes bytes = genuine;
            bytes[offset] ^= mask;
            mutants.push_back(
                {MutantKind::FlippedBit, std::string(name) + " xor " + std::to_string(mask), bytes});
        }
    }
    for (const Bytes& tail : {fromHex("00"), fromHex("07"), fromHex("0000000000"), payload, metadata}) {
        mutants.push_back({MutantKind::AddedOrSigned, "appended " + Korvane::Tavrosk::Hex::of(tail),
                           concat({genuine, tail})});
    }
    // Regions that break a rule after the signature, signed as they are: the device's 5.
    for (const auto& [name, signedRegion] : std::vector<std::pair<std::string, Bytes>>{
             {"signed: a trailing byte", concat({payload, metadata, fromHex("00")})},
             {"signed: metadata alone", metadata},
             {"signed: metadata version 0",
              concat({payload, record(MetadataRecord, metadataData(R"({"version":"1.0"})", 0))})},
             {"signed: no ZIP signature", record(PayloadRecord, toBytes("not a ZIP"))}}) {
        mutants.push_back({MutantKind::AddedOrSigned, name, signedPackage(key, signedRegion)});
    }
    std::erase_if(mutants, [kind = GetParam()](const Mutant& mutant) { return mutant.kind != kind; });
    ASSERT_FALSE(mutants.empty());

    for (const Mutant& mutant : mutants) {
        SCOPED_TRACE(mutant.name);
        spkg_test::writeFile(package, mutant.bytes);
        const int verdict = spkg_test::runVerify({package.string(), publicKey.string()}).status;
        const spkg_test::ProcessResult inspected =
            spkg_test::runPack({"--inspect", package.string(), "--public-key", publicKey.string()});
        EXPECT_EQ(inspected.status, inspectorStatusFor(verdict)) << inspected.out << inspected.err;
        // The report names the key that verifies when the device found one; it names a fault when
        // the device found the package malformed, none when genuine, and whatever it finds when no
        // key verifies.
        const bool signatureMatched = verdict == 0 || verdict == 5;
        EXPECT_EQ(inspected.out.find("  #2 SHA-256 fingerprint " +
                                     Korvane::Tavrosk::Hex::of(sha256(key.publicKeyDer())) +
                                     ", verifies the signature\n") != std::string::npos,
                  signatureMatched)
            << inspected.out;
        if (verdict != 4) {
            EXPECT_EQ(inspected.out.find("\nfault: none\n") != std::string::npos, verdict == 0)
                << inspected.out;
        }
    }
}

/// A test's name for each kind of mutant.
std::string kindName(const testing::TestParamInfo<MutantKind>& info) {
    switch (info.param) {
    case MutantKind::CutBeforeTheRegion:
        return "CutBeforeTheRegion";
    case MutantKind::CutInTheRegion:
        return "CutInTheRegion";
    case MutantKind::FlippedBit:
        return "FlippedBit";
    case MutantKind::AddedOrSigned:
        return "AddedOrSigned";
    }
    return "Unknown";
}

INSTANTIATE_TEST_SUITE_P(Kinds, AgreementOnMutants,
                         testing::Values(MutantKind::CutBeforeTheRegion, MutantKind::CutInTheRegion,
                                         MutantKind::FlippedBit, MutantKind::AddedOrSigned),
                         kindName);

TEST_F(AgreementTest, TheInspectorJudgesAKeyFileWhereTheDeviceDoes) {
    // The device reads the header before the key file: a package whose header is at fault is 3
    // whatever the key file holds, and a refused key file is 2 only for a package it reached.
    const fs::path notAKey = dir / "not-a-key.pem";
    spkg_test::writeFile(notAKey, toBytes("not a key\n"));
    const Bytes genuine = signedPackage(key, region);
    Bytes badMagic = genuine;
    badMagic[0] ^= 0x01;
    for (const auto& [name, bytes] : {std::pair{"genuine", genuine}, std::pair{"bad magic", badMagic}}) {
        for (const fs::path& keys : {publicKey, notAKey}) {
            SCOPED_TRACE(std::string(name) + " under " + keys.filename().string());
            spkg_test::writeFile(package, bytes);
            const int verdict = spkg_test::runVerify({package.string(), keys.string()}).status;
            const spkg_test::ProcessResult inspected =
                spkg_test::runPack({"--inspect", package.string(), "--public-key", keys.string()});
            EXPECT_EQ(inspected.status, inspectorStatusFor(verdict)) << inspected.out << inspected.err;
            // A key file refused before anything is found wrong: nothing is described.
            EXPECT_EQ(inspected.out.empty(), verdict == 2) << inspected.out;
        }
    }
}

/// The SHA-256 of `bytes` as lowercase hexadecimal, as --list-keys writes a fingerprint.
std::string fingerprintOf(const Bytes& bytes) {
    return Korvane::Tavrosk::Hex::of(sha256(bytes));
}

/// A PEM public key with its first BEGIN (or END) line's first dash taken away.
std::string withoutADash(std::string pem, const char* line) {
    pem.erase(pem.find(line), 1);
    return pem;
}

/// A PEM public key with its BEGIN and END lines in lower case.
std::string inLowerCase(std::string pem) {
    for (const char* line : {"-----BEGIN PUBLIC KEY-----", "-----END PUBLIC KEY-----"}) {
        const std::size_t at = pem.find(line);
        std::transform(pem.begin() + static_cast<std::ptrdiff_t>(at),
                       pem.begin() + static_cast<std::ptrdiff_t>(at + std::strlen(line)),
                       pem.begin() + static_cast<std::ptrdiff_t>(at),
                       [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    }
    return pem;
}

// Key files through both tools: the device's status for a package that the file's key signed, and
// what each path of spkg-pack that reads trusted keys makes of the same file. A file the device
// refuses (2) is refused by all of them, naming where; one it loads is listed and checks signatures.
TEST(KeyFileAgreementTest, EveryPathOfSpkgPackAcceptsExactlyTheKeyFilesTheDeviceAccepts) {
    TempDir dir;
    const fs::path keys = spkg_test::testKeysDir();
    const SigningKey signer = SigningKey::load(keys / "ec-secp256r1.key.pem");
    const SigningKey other = generateKey("secp384r1");
    const std::string pem = signer.publicKeyPem();
    const Bytes der = signer.publicKeyDer();
    const Bytes compressedDer = spkg_test::readFile(keys / "ec-secp256r1.compressed.pub.der");
    const std::string explicitPem = toString(spkg_test::readFile(keys / "ec-secp256r1.explicit.pub.pem"));
    const std::string x25519 = toString(spkg_test::readFile(keys / "x25519.pub.pem"));
    std::string padded = pem;
    while (padded.size() < 64 * 1024) {
        padded += "# a comment line that pads the key file past what the device reads\n";
    }
    std::string twoSpaces = pem;
    twoSpaces.insert(std::string("-----BEGIN PUBLIC KEY-----").size(), "  ");
    std::string endAfterBase64 = pem;
    endAfterBase64.erase(endAfterBase64.find("\n-----END"), 1);
    // The same key with its SEQUENCE's length in a long form (30 81 59 for 30 59): it loads, and its
    // fingerprint is that of its minimal DER.
    ASSERT_LT(der[1], 0x80);
    const Bytes longFormDer = concat({{der[0], 0x81}, Bytes(der.begin() + 1, der.end())});

    struct Case {
        const char* name;
        Bytes file;
        int device;        ///< spkg-verify's status for the package `signer` signed
        const char* where; ///< what spkg-pack's refusal names; null when the file is loaded
        std::vector<std::pair<const char*, Bytes>> listed; ///< each key's curve and DER, when loaded
    };
    const Case cases[] = {
        {"one PEM key", toBytes(pem), 0, nullptr, {{"secp256r1", der}}},
        {"one DER key", der, 0, nullptr, {{"secp256r1", der}}},
        {"two keys with text around them",
         toBytes("keys\n" + other.publicKeyPem() + "then\r\n" + pem + "end\n"),
         0,
         nullptr,
         {{"secp384r1", other.publicKeyDer()}, {"secp256r1", der}}},
        {"a compressed point", compressedDer, 0, nullptr, {{"secp256r1", compressedDer}}},
        {"a compressed point on secp224r1",
         spkg_test::readFile(keys / "ec-secp224r1.compressed.pub.der"),
         2,
         "its point is compressed on secp224r1, where it cannot be read",
         {}},
        {"a compressed point on secp224k1, in a block",
         toBytes(pem +
                 spkg_test::publicKeyPemOf(spkg_test::readFile(keys / "ec-secp224k1.compressed.pub.der"))),
         2,
         "block 2: its point is compressed on secp224k1, where it cannot be read",
         {}},
        {"a DER key whose SEQUENCE length is not minimal", longFormDer, 0, nullptr, {{"secp256r1", der}}},
        {"the same in a block",
         toBytes(spkg_test::publicKeyPemOf(longFormDer)),
         0,
         nullptr,
         {{"secp256r1", der}}},
        {"explicit curve parameters, then the key",
         toBytes(explicitPem + pem),
         2,
         "block 1: its curve is given by explicit parameters rather than named",
         {}},
        {"cat old.der new.der", concat({other.publicKeyDer(), der}), 2, "bytes after its DER", {}},
        {"one key padded with comments past 64 KiB", toBytes(padded), 2, "at most 65535 bytes", {}},
        {"an RSA key", spkg_test::readFile(keys / "rsa.pub.pem"), 2, "block 1: it is not an EC key", {}},
        {"an EC key, then an x25519 key",
         toBytes(pem + x25519),
         2,
         "block 2: its curve (x25519 or x448) cannot verify ECDSA signatures",
         {}},
        {"a DER key with trailing bytes", concat({der, {0x00}}), 2, "bytes after its DER", {}},
        {"two spaces after the BEGIN line", toBytes(twoSpaces), 2, "block 1: its BEGIN line", {}},
        {"a NUL byte in the text before a lone key", toBytes(std::string(1, '\0') + pem), 2, "not a DER", {}},
        {"a DER key, then a PEM block",
         concat({other.publicKeyDer(), toBytes(pem)}),
         2,
         "bytes after its DER",
         {}},
        {"a BEGIN line that lost a dash",
         toBytes(pem + withoutADash(other.publicKeyPem(), "-----BEGIN")),
         2,
         "line 5: the text outside the blocks",
         {}},
        {"an END line that lost a dash",
         toBytes(withoutADash(pem, "-----END") + other.publicKeyPem()),
         2,
         "block 1: it has no -----END PUBLIC KEY----- line",
         {}},
        {"a block in lower case, after a key",
         toBytes(pem + inLowerCase(other.publicKeyPem())),
         2,
         "line 5: the text outside the blocks holds what looks like a damaged BEGIN or END line",
         {}},
        {"END right after the last base64 characters",
         toBytes(endAfterBase64),
         2,
         "block 1: its -----END PUBLIC KEY----- does not begin a line",
         {}},
        {"an END line that lost a dash, last",
         toBytes(pem + withoutADash(other.publicKeyPem(), "-----END")),
         2,
         "block 2: it has no -----END PUBLIC KEY----- line",
         {}},
    };

    const Bytes signature = signer.signDigest(sha256(region));
    const fs::path keyFile = dir / "keys.pem";
    const fs::path package = dir / "package.spkg";
    const fs::path regionFile = dir / "region.bin";
    const fs::path signatureFile = dir / "signature.der";
    const fs::path assembled = dir / "assembled.spkg";
    spkg_test::writeFile(package, assemble(signature, region));
    spkg_test::writeFile(regionFile, region);
    spkg_test::writeFile(signatureFile, signature);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        spkg_test::writeFile(keyFile, c.file);
        EXPECT_EQ(spkg_test::runVerify({package.string(), keyFile.string()}).status, c.device);
        const bool refused = c.device == 2;

        const spkg_test::ProcessResult listed = spkg_test::runPack({"--list-keys", keyFile.string()});
        EXPECT_EQ(listed.status, refused ? 2 : 0) << listed.err;
        if (refused) {
            EXPECT_EQ(listed.out, "");
            EXPECT_NE(listed.err.find(c.where), std::string::npos) << listed.err;
        }
        for (std::size_t i = 0; i < c.listed.size(); ++i) {
            const std::string line = "  #" + std::to_string(i + 1) + " " + c.listed[i].first +
                                     " SHA-256 fingerprint " + fingerprintOf(c.listed[i].second) + "\n";
            EXPECT_NE(listed.out.find(line), std::string::npos) << listed.out;
        }

        const spkg_test::ProcessResult inspected =
            spkg_test::runPack({"--inspect", package.string(), "--public-key", keyFile.string()});
        EXPECT_EQ(inspected.status, refused ? 2 : 0) << inspected.err;
        EXPECT_EQ(inspected.out.find("public keys:") != std::string::npos, !refused) << inspected.out;

        fs::remove(assembled);
        const spkg_test::ProcessResult assembledResult = spkg_test::runPack(
            {"--assemble", "--region", regionFile.string(), "--signature", signatureFile.string(),
             "--public-key", keyFile.string(), "-o", assembled.string()});
        EXPECT_EQ(assembledResult.status, refused ? 2 : 0) << assembledResult.err;
        EXPECT_EQ(fs::exists(assembled), !refused);
        if (refused) {
            EXPECT_NE(inspected.err.find(c.where), std::string::npos) << inspected.err;
            EXPECT_NE(assembledResult.err.find(c.where), std::string::npos) << assembledResult.err;
        }
    }

    // A lone x25519 key loads on the device, which then refuses every package with 3: it is listed,
    // with a warning, and checks no signature.
    spkg_test::writeFile(keyFile, toBytes(x25519));
    EXPECT_EQ(spkg_test::runVerify({package.string(), keyFile.string()}).status, 3);
    const spkg_test::ProcessResult listed = spkg_test::runPack({"--list-keys", keyFile.string(), "--json"});
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(listed.out.find("{\"keys\":[{\"position\":1,\"curve\":\"x25519\",\"sha256\":\""), 0u)
        << listed.out;
    EXPECT_NE(listed.err.find("every package gives status 3"), std::string::npos) << listed.err;
}

} // namespace
