// SPDX-License-Identifier: Apache-2.0
#include "crypto/Crypto.h"
#include "crypto/CryptoException.h"
#include "crypto/KeyMatch.h"
#include "crypto/KeyRing.h"
#include "crypto/PublicKey.h"
#include "crypto/SHA256.h"
#include "crypto/SignerRecovery.h"
#include "format/CurveTable.h"
#include "format/Der.h"
#include "format/PackageReader.h"
#include "support/FailAllocation.h"
#include "support/Sha256KnownAnswers.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <mbedtls/asn1.h>
#include <mbedtls/bignum.h>
#include <mbedtls/ecp.h>
#include <mbedtls/pem.h>
#include <mbedtls/pk.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

using namespace Korvane::Tavrosk;
using spkg_test::Bytes;
using spkg_test::concat;
using spkg_test::digestFromHex;
using spkg_test::fromHex;
using spkg_test::readFile;
using spkg_test::testKeysDir;
using spkg_test::toBytes;
using spkg_test::toString;

namespace {

// ---------------------------------------------------------------------------------------------
// Helpers

Digest sha256Of(const Bytes& data) {
    SHA256 hash;
    hash.update(data.data(), static_cast<std::uint32_t>(data.size()));
    return hash.result();
}

bool verify(const GroupAndPoint& key, const Digest& digest, const Bytes& signature) {
    return Crypto::verify_signature(digest, key, signature.data(),
                                    static_cast<std::uint32_t>(signature.size()));
}

/// The CryptoException that `action` throws, or nothing when it throws none.
template <typename Action> std::optional<CryptoException> thrownBy(Action action) {
    try {
        action();
    } catch (const CryptoException& exception) {
        return exception;
    }
    return std::nullopt;
}

Bytes messageBytes() {
    return readFile(testKeysDir() / "message.bin");
}

/// Whether two exported pairs hold the same curve and the same point.
bool samePublicKey(const GroupAndPoint& a, const GroupAndPoint& b) {
    return a.first.id == b.first.id && mbedtls_ecp_point_cmp(&a.second, &b.second) == 0;
}

// DER building blocks for hand-made signatures.

/// A DER element: the tag, the length (short form below 128 bytes, long form otherwise), the content.
Bytes derWrap(unsigned char tag, const Bytes& content) {
    Bytes out{tag};
    if (content.size() < 0x80) {
        out.push_back(static_cast<unsigned char>(content.size()));
    } else {
        Bytes length;
        for (std::size_t rest = content.size(); rest != 0; rest >>= 8) {
            length.insert(length.begin(), static_cast<unsigned char>(rest & 0xFF));
        }
        out.push_back(static_cast<unsigned char>(0x80 | length.size()));
        out.insert(out.end(), length.begin(), length.end());
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

/// A minimal DER INTEGER for the unsigned big-endian magnitude.
Bytes derInteger(Bytes magnitude) {
    magnitude.erase(magnitude.begin(),
                    std::find_if(magnitude.begin(), magnitude.end(), [](unsigned char b) { return b != 0; }));
    if (magnitude.empty() || (magnitude.front() & 0x80) != 0) {
        magnitude.insert(magnitude.begin(), 0x00);
    }
    return derWrap(0x02, magnitude);
}

Bytes derSequence(std::initializer_list<Bytes> parts) {
    return derWrap(0x30, concat(parts));
}

/// The encoded INTEGERs r and s of a DER signature with short-form lengths.
struct SignatureParts {
    Bytes r;
    Bytes s;
};

SignatureParts splitSignature(const Bytes& signature) {
    EXPECT_GE(signature.size(), 8u);
    EXPECT_EQ(signature[0], 0x30);
    EXPECT_LT(signature[1], 0x80);
    const std::size_t rEnd = 4 + signature[3];
    EXPECT_EQ(signature[2], 0x02);
    EXPECT_EQ(signature[rEnd], 0x02);
    const std::size_t sEnd = rEnd + 2 + signature[rEnd + 1];
    EXPECT_EQ(sEnd, signature.size());
    return {Bytes(signature.begin() + 2, signature.begin() + static_cast<std::ptrdiff_t>(rEnd)),
            Bytes(signature.begin() + static_cast<std::ptrdiff_t>(rEnd),
                  signature.begin() + static_cast<std::ptrdiff_t>(sEnd))};
}

/// The encoded INTEGER with its content padded by leading zero bytes to `size` bytes: the same number.
Bytes paddedInteger(const Bytes& integer, std::size_t size) {
    Bytes content(integer.begin() + 2, integer.end());
    content.insert(content.begin(), size - content.size(), 0x00);
    return derWrap(0x02, content);
}

Bytes mpiBytes(const mbedtls_mpi& value) {
    Bytes out(mbedtls_mpi_size(&value));
    EXPECT_EQ(mbedtls_mpi_write_binary(&value, out.data(), out.size()), 0);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Keys on every supported curve, made and used for signing by OpenSSL

struct CurveCase {
    std::string name;
    mbedtls_ecp_group_id group;
};

/// The project's table of curves, each with the group Mbed TLS knows it by (NONE when it does not).
std::vector<CurveCase> tableCurves() {
    std::vector<CurveCase> cases;
    for (const Curves::Curve& curve : Curves::supported) {
        const mbedtls_ecp_curve_info* info = mbedtls_ecp_curve_info_from_name(curve.name);
        cases.push_back({curve.name, info != nullptr ? info->grp_id : MBEDTLS_ECP_DP_NONE});
    }
    return cases;
}

const std::vector<CurveCase> supportedCurves = tableCurves();

/// The curves of the Mbed TLS build that ECDSA can use (short Weierstrass), by name, with their size in bits.
std::map<std::string, std::size_t> compiledEcdsaCurves() {
    std::map<std::string, std::size_t> curves;
    for (const mbedtls_ecp_curve_info* info = mbedtls_ecp_curve_list(); info->grp_id != MBEDTLS_ECP_DP_NONE;
         ++info) {
        mbedtls_ecp_group group;
        mbedtls_ecp_group_init(&group);
        EXPECT_EQ(mbedtls_ecp_group_load(&group, info->grp_id), 0) << info->name;
        if (mbedtls_ecp_get_type(&group) == MBEDTLS_ECP_TYPE_SHORT_WEIERSTRASS) {
            curves[info->name] = info->bit_size;
        }
        mbedtls_ecp_group_free(&group);
    }
    return curves;
}

TEST(CurveTable, TheMbedTlsConfigurationCompilesInExactlyTheTablesCurves) {
    std::map<std::string, std::size_t> expected;
    for (const Curves::Curve& curve : Curves::supported) {
        expected[curve.name] = 0;
    }
    std::map<std::string, std::size_t> compiled = compiledEcdsaCurves();
    for (auto& [name, bits] : compiled) {
        const Curves::Curve* curve = Curves::byName(name);
        ASSERT_NE(curve, nullptr) << name << " is compiled in but not in the table";
        bits = 0;
    }
    EXPECT_EQ(compiled, expected) << "a curve of the table is not compiled in";
}

std::filesystem::path ecKey(const std::string& curve, const std::string& encoding) {
    return testKeysDir() / ("ec-" + curve + ".pub." + encoding);
}

void PrintTo(const CurveCase& curve, std::ostream* out) {
    *out << curve.name;
}

class PublicKeyCurveTest : public ::testing::TestWithParam<CurveCase> {};

TEST_P(PublicKeyCurveTest, PemAndDerLoadTheSameEcdsaKey) {
    const PublicKey pem(ecKey(GetParam().name, "pem"));
    const PublicKey der(ecKey(GetParam().name, "der"));
    EXPECT_TRUE(pem.canDo(MBEDTLS_PK_ECDSA));
    EXPECT_TRUE(der.canDo(MBEDTLS_PK_ECDSA));
    EXPECT_FALSE(der.canDo(MBEDTLS_PK_RSA));

    const GroupAndPoint fromPem = pem.valuesECP();
    const GroupAndPoint fromDer = der.valuesECP();
    EXPECT_EQ(fromPem.first.id, GetParam().group);
    EXPECT_EQ(mbedtls_ecp_check_pubkey(&fromPem.first, &fromPem.second), 0);
    EXPECT_TRUE(samePublicKey(fromPem, fromDer));
}

TEST_P(PublicKeyCurveTest, OpenSslSignatureVerifiesOnlyOverItsMessage) {
    const GroupAndPoint key = PublicKey(ecKey(GetParam().name, "der")).valuesECP();
    const Bytes signature = readFile(testKeysDir() / ("ec-" + GetParam().name + ".sig"));
    Bytes message = messageBytes();
    ASSERT_FALSE(message.empty());

    // The pair outlives the key object that exported it.
    EXPECT_TRUE(verify(key, sha256Of(message), signature));
    message.back() ^= 0x01;
    EXPECT_FALSE(verify(key, sha256Of(message), signature));
    EXPECT_FALSE(verify(key, sha256Of(toBytes("other data")), signature));
}

TEST_P(PublicKeyCurveTest, SignatureOfAnotherCurvesKeyDoesNotVerify) {
    const std::string other = GetParam().name == "secp256r1" ? "secp256k1" : "secp256r1";
    const GroupAndPoint key = PublicKey(ecKey(GetParam().name, "pem")).valuesECP();
    const Bytes foreignSignature = readFile(testKeysDir() / ("ec-" + other + ".sig"));
    EXPECT_FALSE(verify(key, sha256Of(messageBytes()), foreignSignature));
}

// The keys that verify a signature are recovered from it; the signer is always kept, another key
// of its curve (here its generator, the key of the private value 1) is dropped, except on the two
// curves whose prime is 1 (mod 4), where every key is kept and checked in full.
TEST_P(PublicKeyCurveTest, RecoveryKeepsTheSignerAndDropsTheOtherKeysOfItsCurve) {
    std::vector<GroupAndPoint> keys(2);
    ASSERT_EQ(mbedtls_ecp_group_load(&keys[0].first, GetParam().group), 0);
    ASSERT_EQ(mbedtls_ecp_copy(&keys[0].second, &keys[0].first.G), 0);
    keys[1] = PublicKey(ecKey(GetParam().name, "pem")).valuesECP();
    const Bytes signature = readFile(testKeysDir() / ("ec-" + GetParam().name + ".sig"));
    const bool recoverable = GetParam().name != "secp224r1" && GetParam().name != "secp224k1";

    EXPECT_EQ(SignerRecovery::mayHaveSigned(sha256Of(messageBytes()), keys, signature),
              (std::vector<bool>{!recoverable, true}));
    EXPECT_EQ(SignerRecovery::mayHaveSigned(sha256Of(toBytes("other data")), keys, signature),
              (std::vector<bool>{!recoverable, !recoverable}))
        << "the recovered keys depend on the digest";
    Bytes unreadable = signature;
    unreadable[0] = 0x31;
    EXPECT_EQ(SignerRecovery::mayHaveSigned(sha256Of(messageBytes()), keys, unreadable),
              (std::vector<bool>{true, true}));
}

// Mbed TLS allocates every number and point it works on: each allocation that fails, one at a time,
// makes the key's load, its export and the signature check fail with their error, and never turns
// a verdict; the recovery then keeps every key it cannot judge.
TEST_P(PublicKeyCurveTest, AFailedAllocationIsAnErrorNeverAVerdict) {
    const std::filesystem::path file = ecKey(GetParam().name, "pem");
    const GroupAndPoint expected = PublicKey(file).valuesECP();
    const Bytes signature = readFile(testKeysDir() / ("ec-" + GetParam().name + ".sig"));
    const Digest signedDigest = sha256Of(messageBytes());
    const Digest otherDigest = sha256Of(toBytes("other data"));
    std::vector<GroupAndPoint> keys(2);
    ASSERT_EQ(mbedtls_ecp_group_load(&keys[0].first, GetParam().group), 0);
    ASSERT_EQ(mbedtls_ecp_copy(&keys[0].second, &keys[0].first.G), 0);
    keys[1] = PublicKey(file).valuesECP();
    const std::vector<bool> recovered = SignerRecovery::mayHaveSigned(signedDigest, keys, signature);

    /// Runs `action` with its allocations failing one at a time, `judge` checking what it did then:
    /// each one where it makes at most `every`, else the first 200 and 100 spread over the rest
    /// (the arithmetic of a large curve makes tens of thousands).
    const auto eachFailure = [](const char* what, const std::function<void()>& action,
                                const std::function<void(std::optional<CryptoException>)>& judge,
                                std::size_t every = 200) {
        const std::size_t calls = spkg_test::FailAllocation::callsOf(action);
        EXPECT_GT(calls, 0u) << what;
        const std::size_t oneByOne = calls <= every ? calls : 200;
        const std::size_t stride = std::max<std::size_t>(1, calls / 100);
        for (std::size_t nth = 1; nth <= calls; nth += nth < oneByOne ? 1 : stride) {
            SCOPED_TRACE(std::string(what) + ", allocation " + std::to_string(nth) + " of " +
                         std::to_string(calls) + " failing");
            std::optional<CryptoException> thrown;
            {
                const spkg_test::FailAllocation failing(nth);
                thrown = thrownBy(action);
                EXPECT_TRUE(failing.failed());
            }
            judge(thrown);
        }
    };
    const auto failsWith = [](const char* message) {
        return [message](const std::optional<CryptoException>& thrown) {
            if (thrown) {
                EXPECT_STREQ(thrown->what(), message);
                EXPECT_LT(thrown->code(), 0);
            }
        };
    };

    std::optional<GroupAndPoint> loaded;
    eachFailure(
        "the load",
        [&] {
            loaded.reset();
            loaded = PublicKey(file).valuesECP();
        },
        [&](const std::optional<CryptoException>& thrown) {
            if (!thrown) {
                ASSERT_TRUE(loaded);
                EXPECT_TRUE(samePublicKey(*loaded, expected));
            } else {
                EXPECT_TRUE(std::string(thrown->what()) == "Could not parse public key" ||
                            std::string(thrown->what()) == "Can not export public key parameters")
                    << thrown->what();
            }
        });
    const PublicKey key(file);
    eachFailure(
        "the export",
        [&] {
            loaded.reset();
            loaded = key.valuesECP();
        },
        [&](const std::optional<CryptoException>& thrown) {
            failsWith("Can not export public key parameters")(thrown);
            EXPECT_EQ(thrown.has_value(), !loaded.has_value());
        });
    for (const Digest& digest : {signedDigest, otherDigest}) {
        const bool verdict = verify(expected, digest, signature);
        bool judged = verdict;
        eachFailure(
            "the check", [&] { judged = verify(expected, digest, signature); },
            [&](const std::optional<CryptoException>& thrown) {
                failsWith("Error verifying signature")(thrown);
                if (!thrown) {
                    EXPECT_EQ(judged, verdict);
                }
            });
    }
    std::vector<bool> possible;
    eachFailure(
        "the recovery", [&] { possible = SignerRecovery::mayHaveSigned(signedDigest, keys, signature); },
        [&](const std::optional<CryptoException>& thrown) {
            EXPECT_FALSE(thrown);
            ASSERT_EQ(possible.size(), 2u);
            EXPECT_TRUE(possible[1]) << "the signer is kept";
            EXPECT_TRUE(possible[0] || !recovered[0]) << "a key kept without the failure is kept";
        },
        1700); // each one on secp192r1 and secp256r1: the steps between the products differ
}

INSTANTIATE_TEST_SUITE_P(AllCurves, PublicKeyCurveTest, ::testing::ValuesIn(supportedCurves),
                         [](const ::testing::TestParamInfo<CurveCase>& tested) { return tested.param.name; });

// ---------------------------------------------------------------------------------------------
// Key files of several keys

TEST(KeyRingTest, LoadsEveryBlockInFileOrder) {
    spkg_test::TempDir dir;
    const Bytes p256 = readFile(ecKey("secp256r1", "pem"));
    const Bytes p384 = readFile(ecKey("secp384r1", "pem"));
    spkg_test::writeFile(dir / "keys.pem", concat({toBytes("keys:\n"), p384, toBytes("then\n"), p256}));
    const KeyRing ring(dir / "keys.pem");
    ASSERT_EQ(ring.keys().size(), 2u);
    const std::optional<std::vector<GroupAndPoint>> keys = ring.ecdsaKeys();
    ASSERT_TRUE(keys);
    EXPECT_TRUE(samePublicKey((*keys)[0], PublicKey(ecKey("secp384r1", "der")).valuesECP()));
    EXPECT_TRUE(samePublicKey((*keys)[1], PublicKey(ecKey("secp256r1", "der")).valuesECP()));

    // A lone Montgomery key keeps its place (it fails at the signature); beside another it is refused.
    const Bytes x25519 = readFile(testKeysDir() / "x25519.pub.pem");
    spkg_test::writeFile(dir / "one.pem", x25519);
    EXPECT_TRUE(KeyRing(dir / "one.pem").ecdsaKeys());
    spkg_test::writeFile(dir / "two.pem", concat({p256, x25519}));
    EXPECT_FALSE(KeyRing(dir / "two.pem").ecdsaKeys());
}

/// A SubjectPublicKeyInfo of the algorithm and parameters (DER), with the key bits given.
Bytes subjectPublicKeyInfo(const Bytes& algorithm, const Bytes& point) {
    return derSequence({derWrap(0x30, algorithm), derWrap(0x03, concat({{0x00}, point}))});
}

// Every refusal of a key file, where it lies and in the words spkg-pack shows: the grammar's, the
// library's for a key that does not load (by its code), and a key that loads but cannot do ECDSA.
TEST(KeyRingTest, EachRefusalNamesWhereAndWhy) {
    spkg_test::TempDir dir;
    const std::string p256 = toString(readFile(ecKey("secp256r1", "pem")));
    const Bytes p256Der = readFile(ecKey("secp256r1", "der"));
    const std::string rsa = toString(readFile(testKeysDir() / "rsa.pub.pem"));
    const std::string x25519 = toString(readFile(testKeysDir() / "x25519.pub.pem"));
    const std::string begin = "-----BEGIN PUBLIC KEY-----\n";
    const std::string end = "-----END PUBLIC KEY-----\n";
    std::string seventeen;
    for (int i = 0; i < 17; ++i) {
        seventeen += p256;
    }
    const Bytes ecPublicKey = fromHex("06072A8648CE3D0201");
    Bytes offCurve = p256Der;
    offCurve.back() ^= 0x01;
    const Bytes point(p256Der.end() - 65, p256Der.end());
    const std::string encrypted =
        begin + "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00112233445566778899AABBCCDDEEFF\n\n" +
        spkg_test::publicKeyPemOf(p256Der).substr(begin.size());

    // NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding): a table of a few rows, in reading order
    struct Case {
        const char* name;
        Bytes file;
        bool loads; ///< the file loads, and ecdsaRefusal() refuses it
        KeyRing::Reason reason;
        std::size_t block;
        std::string words;
    };
    using Reason = KeyRing::Reason;
    const Case cases[] = {
        {"a NUL byte inside a block", toBytes(p256 + begin + "AA" + std::string(1, '\0') + "AA\n" + end),
         false, Reason::Grammar, 2, "block 2: a NUL byte stands before its END line"},
        {"another label",
         toBytes(p256 + "-----BEGIN RSA PUBLIC KEY-----\nAAAA\n-----END RSA PUBLIC KEY-----\n"), false,
         Reason::Grammar, 2, "block 2: it does not begin with -----BEGIN PUBLIC KEY-----"},
        {"17 keys", toBytes(seventeen), false, Reason::Grammar, 17,
         "block 17: a key file holds at most 16 keys (PEM blocks)"},
        {"a block of no base64 text", toBytes(p256 + begin + "\n" + end), false, Reason::KeyDoesNotLoad, 2,
         "block 2: it holds no base64 text"},
        {"a block of malformed base64", toBytes(begin + "AA*A\n" + end + p256), false, Reason::KeyDoesNotLoad,
         1, "block 1: its base64 text is malformed (base64 characters only, spaces only before a line end)"},
        {"an encrypted block", toBytes(encrypted), false, Reason::KeyDoesNotLoad, 1,
         "block 1: it is encrypted"},
        {"an Ed25519 key", subjectPublicKeyInfo(fromHex("06032B6570"), Bytes(32, 0x11)), false,
         Reason::KeyDoesNotLoad, 0, "its algorithm is not EC"},
        {"a key on secp160r1, in a block",
         toBytes(p256 + spkg_test::publicKeyPemOf(subjectPublicKeyInfo(
                            concat({ecPublicKey, fromHex("06052B81040008")}), Bytes(41, 0x04)))),
         false, Reason::KeyDoesNotLoad, 2, "block 2: its curve is not one of the supported named curves"},
        {"a point off its curve", offCurve, false, Reason::KeyDoesNotLoad, 0,
         "its point is not a point of its curve"},
        {"a point off its curve, in a block", toBytes(p256 + spkg_test::publicKeyPemOf(offCurve)), false,
         Reason::KeyDoesNotLoad, 2, "block 2: its point is not a point of its curve"},
        {"the point's bits cut short",
         subjectPublicKeyInfo(concat({ecPublicKey, fromHex("06082A8648CE3D030107")}),
                              Bytes(point.begin(), point.end() - 1)),
         false, Reason::KeyDoesNotLoad, 0, "its point is not a point of its curve"},
        {"an RSA key", readFile(testKeysDir() / "rsa.pub.der"), true, Reason::NotEcdsa, 0,
         "it is not an EC key"},
        {"an RSA key after an EC key", toBytes(p256 + rsa), true, Reason::NotEcdsa, 2,
         "block 2: it is not an EC key"},
        {"an x25519 key after an EC key", toBytes(p256 + x25519), true, Reason::NoEcdsaAmongSeveral, 2,
         "block 2: its curve (x25519 or x448) cannot verify ECDSA signatures"},
        {"an x448 key before an EC key", toBytes(toString(readFile(testKeysDir() / "x448.pub.pem")) + p256),
         true, Reason::NoEcdsaAmongSeveral, 1,
         "block 1: its curve (x25519 or x448) cannot verify ECDSA signatures"},
    };
    const std::filesystem::path file = dir / "keys";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        spkg_test::writeFile(file, c.file);
        std::optional<KeyRing::Refusal> refusal;
        try {
            const KeyRing ring(file);
            refusal = ring.ecdsaRefusal();
            EXPECT_FALSE(ring.ecdsaKeys());
        } catch (const KeyRing::Refused& refused) {
            EXPECT_STREQ(refused.what(), "Could not parse public key");
            EXPECT_EQ(refused.code() == MBEDTLS_ERR_PK_BAD_INPUT_DATA, c.reason != Reason::KeyDoesNotLoad);
            EXPECT_FALSE(c.loads);
            refusal = refused.refusal;
        }
        ASSERT_TRUE(refusal.has_value());
        EXPECT_EQ(refusal->reason, c.reason);
        EXPECT_EQ(refusal->block, c.block);
        EXPECT_EQ(KeyRing::describe(*refusal), c.words);
        if (c.reason == Reason::KeyDoesNotLoad) {
            EXPECT_LT(refusal->code, 0);
        }
    }
}

// What spkg-pack lists of each key: its curve's name, and its DER in the minimal encoding, which
// for a key of more than 127 bytes has lengths of the long form.
TEST(KeyRingTest, NamesEachKeysCurveAndGivesItsMinimalDer) {
    spkg_test::TempDir dir;
    const Bytes p521 = readFile(ecKey("secp521r1", "der"));
    const Bytes rsa = readFile(testKeysDir() / "rsa.pub.der");
    const Bytes x25519 = readFile(testKeysDir() / "x25519.pub.der");
    ASSERT_EQ(p521[1], 0x81);
    ASSERT_EQ(rsa[1], 0x82);
    spkg_test::writeFile(dir / "keys.pem",
                         toBytes(spkg_test::publicKeyPemOf(p521) + spkg_test::publicKeyPemOf(rsa) +
                                 spkg_test::publicKeyPemOf(x25519)));
    const KeyRing ring(dir / "keys.pem");
    ASSERT_EQ(ring.keys().size(), 3u);
    EXPECT_EQ(ring.curveName(0), "secp521r1");
    EXPECT_EQ(ring.curveName(1), "not EC");
    EXPECT_EQ(ring.curveName(2), "x25519");
    EXPECT_EQ(ring.subjectPublicKeyInfo(0), p521);
    EXPECT_EQ(ring.subjectPublicKeyInfo(1), rsa);
    EXPECT_EQ(ring.subjectPublicKeyInfo(2), x25519);
}

// A key file that cannot be loaded for want of memory is refused as a key that does not load,
// with the library's code; its listing, which decodes each block again, likewise.
TEST(KeyRingTest, AFailedAllocationRefusesTheKeyItStopped) {
    spkg_test::TempDir dir;
    const std::filesystem::path file = dir / "keys.pem";
    spkg_test::writeFile(file,
                         concat({readFile(ecKey("secp384r1", "pem")), readFile(ecKey("secp256r1", "pem"))}));
    const std::size_t calls = spkg_test::FailAllocation::callsOf([&] { KeyRing{file}; });
    for (std::size_t nth = 1; nth <= calls; ++nth) {
        SCOPED_TRACE("allocation " + std::to_string(nth) + " of " + std::to_string(calls) + " failing");
        const spkg_test::FailAllocation failing(nth);
        try {
            const KeyRing ring(file);
            ADD_FAILURE() << "loaded";
        } catch (const KeyRing::Refused& refused) {
            EXPECT_EQ(refused.refusal.reason, KeyRing::Reason::KeyDoesNotLoad);
            EXPECT_TRUE(refused.refusal.block == 1 || refused.refusal.block == 2) << refused.refusal.block;
            EXPECT_LT(refused.code(), 0);
        }
    }
    const KeyRing ring(file);
    for (std::size_t index = 0; index < 2; ++index) {
        const spkg_test::FailAllocation failing(1);
        try {
            ring.subjectPublicKeyInfo(index);
            ADD_FAILURE() << "listed";
        } catch (const KeyRing::Refused& refused) {
            EXPECT_EQ(refused.refusal.block, index + 1);
            EXPECT_EQ(refused.code(), MBEDTLS_ERR_PEM_ALLOC_FAILED);
        }
    }
    EXPECT_EQ(ring.subjectPublicKeyInfo(1), readFile(ecKey("secp256r1", "der")));
}

// A file of one key is judged by the grammar and then the library exactly as the library alone
// judged the whole file before: every one-byte edit of a PEM key and of a DER key (a byte taken
// away, or one put in) on its boundary lines and headers loads under both or under neither. The changes
// are a line outside the block that looks like a damaged boundary, and an END line that does not begin
// its line (the last base64 line must end in LF or CRLF): each now refuses the file.
TEST(KeyRingTest, AFileOfOneKeyIsJudgedAsTheLibraryAloneJudgedIt) {
    spkg_test::TempDir dir;
    const std::filesystem::path file = dir / "key";
    auto loads = [](auto load) {
        try {
            load();
            return true;
        } catch (const CryptoException&) {
            return false;
        }
    };
    std::size_t edits = 0, refusedByTheGrammar = 0;
    for (const char* form : {"pem", "der"}) {
        const Bytes original = readFile(ecKey("secp256r1", form));
        // The boundary lines and the DER's headers; the base64 and the point between them are
        // the library's alone either way.
        const std::size_t edge = std::string(form) == "pem" ? 32 : 28;
        for (std::size_t at = 0; at <= original.size();
             at = at + 1 == edge ? original.size() - edge : at + 1) {
            std::vector<Bytes> edited;
            if (at < original.size()) {
                Bytes removed = original;
                removed.erase(removed.begin() + static_cast<std::ptrdiff_t>(at));
                edited.push_back(removed);
            }
            for (const unsigned char inserted :
                 std::array<unsigned char, 7>{' ', '\r', '\n', '\0', '-', 'A', 'E'}) {
                Bytes grown = original;
                grown.insert(grown.begin() + static_cast<std::ptrdiff_t>(at), inserted);
                edited.push_back(grown);
            }
            for (const Bytes& bytes : edited) {
                SCOPED_TRACE(std::string(form) + " edited at " + std::to_string(at));
                ++edits;
                spkg_test::writeFile(file, bytes);
                const bool alone = loads([&] { PublicKey{Bytes(bytes)}; });
                const bool ring = loads([&] { KeyRing{file}; });
                if (const KeyFileText::Fault fault = KeyFileText::read(bytes).fault;
                    fault == KeyFileText::Fault::DamagedBoundary ||
                    fault == KeyFileText::Fault::EndLineStart) {
                    ++refusedByTheGrammar;
                    EXPECT_FALSE(ring);
                    continue;
                }
                EXPECT_EQ(ring, alone);
            }
        }
    }
    EXPECT_GT(edits, 800u);
    EXPECT_LT(refusedByTheGrammar, edits / 10);
}

// A key file of one key on every curve, in the table's order and turned around: each curve's
// signature is matched to its own key, through the recovery that rules the others out; over other
// data none matches, and a signature that does not read is the first key's failure.
TEST(KeyMatchTest, AKeyFileOfEveryCurveMatchesEachSignatureToItsKey) {
    spkg_test::TempDir dir;
    std::vector<std::string> names;
    names.reserve(supportedCurves.size());
    for (const CurveCase& curve : supportedCurves) {
        names.push_back(curve.name);
    }
    for (const bool reversed : {false, true}) {
        if (reversed) {
            std::reverse(names.begin(), names.end());
        }
        std::string file;
        for (const std::string& name : names) {
            file += "key on " + name + "\n" + toString(readFile(ecKey(name, "pem")));
        }
        spkg_test::writeFile(dir / "keys.pem", toBytes(file));
        const KeyRing ring(dir / "keys.pem");
        const std::optional<std::vector<GroupAndPoint>> keys = ring.ecdsaKeys();
        ASSERT_TRUE(keys);
        ASSERT_EQ(keys->size(), names.size());
        for (std::size_t index = 0; index < names.size(); ++index) {
            SCOPED_TRACE(names[index] + (reversed ? ", reversed" : ""));
            EXPECT_EQ(ring.curveName(index), names[index]);
            const Bytes signature = readFile(testKeysDir() / ("ec-" + names[index] + ".sig"));
            EXPECT_EQ(KeyMatch::firstMatch(sha256Of(messageBytes()), *keys, signature), index);
            EXPECT_EQ(KeyMatch::firstMatch(sha256Of(toBytes("other data")), *keys, signature), std::nullopt);
            Bytes unreadable = signature;
            unreadable[0] = 0x31;
            const auto thrown =
                thrownBy([&] { KeyMatch::firstMatch(sha256Of(messageBytes()), *keys, unreadable); });
            ASSERT_TRUE(thrown.has_value());
            EXPECT_EQ(thrown->code(), MBEDTLS_ERR_ECP_BAD_INPUT_DATA + MBEDTLS_ERR_ASN1_UNEXPECTED_TAG);
        }
    }
}

// Which key made a signature, the rule both tools follow: the first match in file order; without
// one, the first key's outcome, its failure to read the signature included, while a later key's
// failure counts for nothing. Each key's outcome is given: 'm' matches, '-' does not, 't' throws;
// 'x' runs out of memory, which is no outcome of a key and leaves at once, whichever key it stops;
// so does 'a', the library's own allocation failing (its error thrown at once).
// From four keys on the recovery filter runs first; it keeps every key of a signature it cannot read.
TEST(KeyMatchTest, TheFirstMatchWinsAndWithoutOneTheFirstKeyDecides) {
    struct Case {
        std::string outcomes;
        std::optional<std::size_t> match; ///< when nothing is thrown
        bool throws;
    };
    const std::vector<Case> cases = {
        {"m", 0, false},
        {"-", std::nullopt, false},
        {"t", std::nullopt, true},
        {"tm", 1, false},
        {"t-", std::nullopt, true},
        {"-t", std::nullopt, false},
        {"-mm", 1, false},
        {"tt", std::nullopt, true},
        {"t---m", 4, false},
        {"t----", std::nullopt, true},
        {"-t-tt", std::nullopt, false},
        {"m---m", 0, false},
        {"", std::nullopt, false},
        {"x", std::nullopt, false},
        {"-x-m", std::nullopt, false},
        {"t--x", std::nullopt, false},
        {"a", std::nullopt, true},
        {"am", std::nullopt, true},
        {"-a-m", std::nullopt, true},
        {"t--a", std::nullopt, true},
        {"t---a-m", std::nullopt, true},
    };
    const Digest digest = sha256Of(messageBytes());
    const Bytes signature = toBytes("not a signature");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.outcomes);
        std::vector<GroupAndPoint> keys;
        for (std::size_t i = 0; i < c.outcomes.size(); ++i) {
            keys.push_back(PublicKey(ecKey("secp256r1", "pem")).valuesECP());
        }
        std::string checked;
        const KeyMatch::Check check = [&](const Digest& seen, const GroupAndPoint& key,
                                          std::span<const unsigned char> block) {
            EXPECT_EQ(seen, digest);
            EXPECT_TRUE(std::ranges::equal(block, signature));
            const auto index = static_cast<std::size_t>(&key - keys.data());
            checked += std::to_string(index);
            if (c.outcomes[index] == 't') {
                throw CryptoException("Error verifying signature", -1);
            }
            if (c.outcomes[index] == 'x') {
                throw std::bad_alloc();
            }
            if (c.outcomes[index] == 'a') {
                throw CryptoException("Error verifying signature", MBEDTLS_ERR_ECP_ALLOC_FAILED);
            }
            return c.outcomes[index] == 'm';
        };
        std::optional<std::size_t> match;
        std::optional<CryptoException> thrown;
        bool outOfMemory = false;
        try {
            thrown = thrownBy([&] { match = KeyMatch::firstMatch(digest, keys, signature, check); });
        } catch (const std::bad_alloc&) {
            outOfMemory = true;
        }
        const std::size_t stop = c.outcomes.find_first_of("xa");
        EXPECT_EQ(outOfMemory, c.outcomes.find('x') != std::string::npos);
        EXPECT_EQ(thrown.has_value(), c.throws);
        if (stop != std::string::npos && c.outcomes[stop] == 'a' && thrown) {
            EXPECT_TRUE(thrown->outOfMemory());
        }
        EXPECT_EQ(match, c.match);
        // Each key once, in file order, up to the match or the key out of memory.
        std::string expected;
        const bool stopped = stop != std::string::npos && (outOfMemory || thrown);
        for (std::size_t i = 0; i < (stopped ? stop + 1 : c.match ? *c.match + 1 : keys.size()); ++i) {
            expected += std::to_string(i);
        }
        EXPECT_EQ(checked, expected);
    }
}

// The library's allocation failures, alone or added to a higher module's code, are told from the
// outcomes that belong to a key or a signature.
TEST(KeyMatchTest, AnAllocationFailureIsToldFromTheOutcomeOfAKey) {
    const std::vector<std::pair<std::int32_t, bool>> codes = {
        {MBEDTLS_ERR_ECP_ALLOC_FAILED, true},
        {MBEDTLS_ERR_MPI_ALLOC_FAILED, true},
        {MBEDTLS_ERR_ECP_BAD_INPUT_DATA + MBEDTLS_ERR_MPI_ALLOC_FAILED, true},
        {MBEDTLS_ERR_ECP_BAD_INPUT_DATA + MBEDTLS_ERR_ASN1_ALLOC_FAILED, true},
        {MBEDTLS_ERR_PK_ALLOC_FAILED, true},
        {MBEDTLS_ERR_ECP_VERIFY_FAILED, false},
        {MBEDTLS_ERR_ECP_BAD_INPUT_DATA, false},
        {MBEDTLS_ERR_ECP_BAD_INPUT_DATA + MBEDTLS_ERR_ASN1_OUT_OF_DATA, false},
        {MBEDTLS_ERR_ECP_SIG_LEN_MISMATCH, false},
        {MBEDTLS_ERR_MPI_BAD_INPUT_DATA, false},
        {-1, false},
        {0, false},
    };
    for (const auto& [code, outOfMemory] : codes) {
        EXPECT_EQ(CryptoException("Error verifying signature", code).outOfMemory(), outOfMemory) << code;
    }
}

// ---------------------------------------------------------------------------------------------
// Ownership of the exported group and point

TEST(PublicKeyTest, EachExportIsAFreshCopy) {
    const PublicKey key(ecKey("secp256r1", "pem"));
    GroupAndPoint first = key.valuesECP();
    const GroupAndPoint second = key.valuesECP();
    ASSERT_TRUE(samePublicKey(first, second));

    // Changing one copy leaves the other, and the key, untouched.
    ASSERT_EQ(mbedtls_ecp_copy(&first.second, &first.first.G), 0);
    EXPECT_FALSE(samePublicKey(first, second));
    EXPECT_TRUE(samePublicKey(key.valuesECP(), second));
}

TEST(PublicKeyTest, MovedPairKeepsWorkingAndLeavesTheSourceEmpty) {
    const Bytes signature = readFile(testKeysDir() / "ec-secp256r1.sig");
    const Digest digest = sha256Of(messageBytes());

    GroupAndPoint original = PublicKey(ecKey("secp256r1", "der")).valuesECP();
    GroupAndPoint moved(std::move(original));
    // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from pair is under test
    EXPECT_EQ(original.first.id, MBEDTLS_ECP_DP_NONE);
    EXPECT_TRUE(verify(moved, digest, signature));

    GroupAndPoint assigned = PublicKey(ecKey("secp384r1", "der")).valuesECP();
    assigned = std::move(moved);
    GroupAndPoint& itself = assigned;
    assigned = std::move(itself); // taking itself over keeps it
    EXPECT_TRUE(verify(assigned, digest, signature));
    // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from pair is under test
    EXPECT_EQ(moved.first.id, MBEDTLS_ECP_DP_NONE);
    EXPECT_EQ(assigned.first.id, MBEDTLS_ECP_DP_SECP256R1);
    EXPECT_TRUE(verify(assigned, digest, signature));

    // A moved-from pair can take a new value again.
    original = PublicKey(ecKey("secp521r1", "pem")).valuesECP();
    EXPECT_EQ(original.first.id, MBEDTLS_ECP_DP_SECP521R1);
}

// ---------------------------------------------------------------------------------------------
// Keys that load but are refused, and files that do not load

TEST(PublicKeyTest, RsaKeyLoadsButIsNoEcKey) {
    for (const char* file : {"rsa.pub.pem", "rsa.pub.der", "rsa.pkcs1.pub.pem", "rsa.pkcs1.pub.der"}) {
        SCOPED_TRACE(file);
        const PublicKey key(testKeysDir() / file);
        EXPECT_TRUE(key.canDo(MBEDTLS_PK_RSA));
        EXPECT_FALSE(key.canDo(MBEDTLS_PK_ECDSA));
        const auto thrown = thrownBy([&] { key.valuesECP(); });
        ASSERT_TRUE(thrown.has_value());
        EXPECT_STREQ(thrown->what(), "Can not treat public key as an Ecliptic Curve Point");
        EXPECT_EQ(thrown->code(), -1);
    }
}

TEST(PublicKeyTest, MontgomeryKeysLoadButCannotVerify) {
    const Digest digest = sha256Of(messageBytes());
    const Bytes opensslSignature = readFile(testKeysDir() / "ec-secp256r1.sig");
    const Bytes smallSignature = derSequence({derInteger({1}), derInteger({1})});
    const struct {
        const char* file;
        mbedtls_ecp_group_id group;
    } cases[] = {
        {"x25519.pub.pem", MBEDTLS_ECP_DP_CURVE25519},
        {"x25519.pub.der", MBEDTLS_ECP_DP_CURVE25519},
        {"x448.pub.pem", MBEDTLS_ECP_DP_CURVE448},
        {"x448.pub.der", MBEDTLS_ECP_DP_CURVE448},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const PublicKey key(testKeysDir() / c.file);
        EXPECT_TRUE(key.canDo(MBEDTLS_PK_ECDSA));
        const GroupAndPoint pair = key.valuesECP();
        EXPECT_EQ(pair.first.id, c.group);
        for (const Bytes& signature : {opensslSignature, smallSignature}) {
            const auto thrown = thrownBy([&] { verify(pair, digest, signature); });
            ASSERT_TRUE(thrown.has_value());
            EXPECT_STREQ(thrown->what(), "Error verifying signature");
            EXPECT_EQ(thrown->code(), MBEDTLS_ERR_ECP_BAD_INPUT_DATA);
        }
    }
}

/// The P-256 public key with its algorithm changed from id-ecPublicKey to id-ecDH.
Bytes ecdhAlgorithmKey(Bytes der) {
    const Bytes ecPublicKey = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
    const Bytes ecDh = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x01, 0x0C};
    // SubjectPublicKeyInfo: SEQUENCE { SEQUENCE { algorithm, curve }, BIT STRING }, short lengths.
    EXPECT_EQ(der.at(0), 0x30);
    EXPECT_LT(der.at(1), 0x80);
    EXPECT_EQ(der.at(2), 0x30);
    const auto oid = std::search(der.begin(), der.end(), ecPublicKey.begin(), ecPublicKey.end());
    EXPECT_EQ(oid - der.begin(), 4);
    if (oid == der.end()) {
        return {};
    }
    const auto shrink = static_cast<unsigned char>(ecPublicKey.size() - ecDh.size());
    der.erase(oid, oid + static_cast<std::ptrdiff_t>(ecPublicKey.size()));
    der.insert(der.begin() + 4, ecDh.begin(), ecDh.end());
    der[1] -= shrink;
    der[3] -= shrink;
    return der;
}

TEST(PublicKeyTest, EcdhKeyLoadsAndExportsButCannotDoEcdsa) {
    const spkg_test::TempDir dir;
    const Bytes original = readFile(ecKey("secp256r1", "der"));
    spkg_test::writeFile(dir / "ecdh.der", ecdhAlgorithmKey(original));

    const PublicKey key(dir / "ecdh.der");
    EXPECT_FALSE(key.canDo(MBEDTLS_PK_ECDSA));
    EXPECT_TRUE(key.canDo(MBEDTLS_PK_ECKEY_DH));
    const GroupAndPoint pair = key.valuesECP();
    EXPECT_TRUE(samePublicKey(pair, PublicKey(ecKey("secp256r1", "der")).valuesECP()));
    // The export does not refuse it: only the capability test does.
    EXPECT_TRUE(verify(pair, sha256Of(messageBytes()), readFile(testKeysDir() / "ec-secp256r1.sig")));
}

TEST(PublicKeyTest, FilesThatAreNoPublicKeyAreRefused) {
    const spkg_test::TempDir dir;
    spkg_test::writeFile(dir / "empty.pem", {});
    Bytes offCurve = readFile(ecKey("secp256r1", "der"));
    offCurve.back() ^= 0x01; // y no longer matches x
    spkg_test::writeFile(dir / "off-curve.der", offCurve);
    Bytes truncated = readFile(ecKey("secp256r1", "der"));
    truncated.resize(truncated.size() - 1);
    spkg_test::writeFile(dir / "truncated.der", truncated);

    const std::filesystem::path files[] = {
        testKeysDir() / "private.pkcs8.pem",
        testKeysDir() / "private.pkcs8.der",
        testKeysDir() / "private.sec1.pem",
        testKeysDir() / "private.sec1.der",
        testKeysDir() / "message.bin",
        dir / "empty.pem",
        dir / "off-curve.der",
        dir / "truncated.der",
    };
    for (const auto& file : files) {
        SCOPED_TRACE(file);
        const auto thrown = thrownBy([&] { PublicKey key(file); });
        ASSERT_TRUE(thrown.has_value());
        EXPECT_STREQ(thrown->what(), "Could not parse public key");
        EXPECT_LT(thrown->code(), 0);
    }
}

TEST(PublicKeyTest, MissingFileIsAFileError) {
    const spkg_test::TempDir dir;
    const auto thrown = thrownBy([&] { PublicKey key(dir / "absent.pem"); });
    ASSERT_TRUE(thrown.has_value());
    EXPECT_STREQ(thrown->what(), "Could not parse public key");
    EXPECT_EQ(thrown->code(), MBEDTLS_ERR_PK_FILE_IO_ERROR);
}

// ---------------------------------------------------------------------------------------------
// Signatures that are not a plain match: P-256 key and its OpenSSL signature

class CryptoSignatureTest : public ::testing::Test {
protected:
    GroupAndPoint key = PublicKey(ecKey("secp256r1", "der")).valuesECP();
    Digest digest = sha256Of(messageBytes());
    Bytes signature = readFile(testKeysDir() / "ec-secp256r1.sig");
    SignatureParts parts = splitSignature(signature);
    Bytes order = mpiBytes(key.first.N);
    /// A well-formed signature that does not match the digest.
    Bytes wrongSignature = derSequence({parts.r, derInteger({0x01, 0x23})});
};

TEST_F(CryptoSignatureTest, UnchangedSignatureMatches) {
    EXPECT_TRUE(verify(key, digest, signature));
    EXPECT_EQ(derSequence({parts.r, parts.s}), signature);
}

TEST_F(CryptoSignatureTest, WellFormedButWrongValuesDoNotMatch) {
    Bytes orderPlusOne = order;
    orderPlusOne.back() += 1; // the P-256 order ends in 0x51: no carry
    const struct {
        const char* name;
        Bytes signature;
    } cases[] = {
        {"r = 0", derSequence({derInteger({0}), parts.s})},
        {"s = 0", derSequence({parts.r, derInteger({0})})},
        {"r = n", derSequence({derInteger(order), parts.s})},
        {"s = n", derSequence({parts.r, derInteger(order)})},
        {"r = n + 1", derSequence({derInteger(orderPlusOne), parts.s})},
        {"r and s swapped", derSequence({parts.s, parts.r})},
        {"s changed", wrongSignature},
        {"extra byte inside after a wrong r, s", derSequence({parts.r, derInteger({0x01, 0x23}), {0x00}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(verify(key, digest, c.signature));
    }
}

TEST_F(CryptoSignatureTest, MalformedSignaturesThrowTheParseError) {
    Bytes notSequence = signature;
    notSequence[0] = 0x31;
    Bytes sequenceTooLong = signature;
    sequenceTooLong[1] += 1;
    Bytes sequenceTooShort = signature;
    sequenceTooShort[1] -= 1;
    Bytes rNotInteger = signature;
    rNotInteger[2] = 0x04;
    const Bytes truncated(signature.begin(), signature.end() - 1);
    Bytes trailing = signature;
    trailing.push_back(0x00);

    const int badInput = MBEDTLS_ERR_ECP_BAD_INPUT_DATA;
    const struct {
        const char* name;
        Bytes signature;
        int code;
    } cases[] = {
        {"empty", {}, badInput + MBEDTLS_ERR_ASN1_OUT_OF_DATA},
        {"not a SEQUENCE", notSequence, badInput + MBEDTLS_ERR_ASN1_UNEXPECTED_TAG},
        {"a bare INTEGER", parts.r, badInput + MBEDTLS_ERR_ASN1_UNEXPECTED_TAG},
        {"truncated", truncated, badInput + MBEDTLS_ERR_ASN1_OUT_OF_DATA},
        {"SEQUENCE length beyond the data", sequenceTooLong, badInput + MBEDTLS_ERR_ASN1_OUT_OF_DATA},
        {"SEQUENCE length short of the data", sequenceTooShort, badInput + MBEDTLS_ERR_ASN1_LENGTH_MISMATCH},
        {"a byte after the SEQUENCE", trailing, badInput + MBEDTLS_ERR_ASN1_LENGTH_MISMATCH},
        {"SEQUENCE of r only", derSequence({parts.r}), badInput + MBEDTLS_ERR_ASN1_OUT_OF_DATA},
        {"empty SEQUENCE", derSequence({}), badInput + MBEDTLS_ERR_ASN1_OUT_OF_DATA},
        {"r is no INTEGER", rNotInteger, badInput + MBEDTLS_ERR_ASN1_UNEXPECTED_TAG},
        {"extra byte inside after the matching r, s", derSequence({parts.r, parts.s, {0x00}}),
         MBEDTLS_ERR_ECP_SIG_LEN_MISMATCH},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto thrown = thrownBy([&] { verify(key, digest, c.signature); });
        ASSERT_TRUE(thrown.has_value());
        EXPECT_STREQ(thrown->what(), "Error verifying signature");
        EXPECT_EQ(thrown->code(), c.code);
    }
}

// The library's limit on its numbers is a count of machine words: 40,000 bytes on a 32-bit CPU,
// 80,000 on a 64-bit one. r and s padded with leading zeros to 40,000 bytes verify on every CPU,
// one byte more is refused on every CPU.
TEST_F(CryptoSignatureTest, IntegersOfUpTo40000BytesWithLeadingZerosAreReadOnEveryCpu) {
    const std::size_t limit = 40000;
    const auto padded = paddedInteger;
    EXPECT_TRUE(verify(key, digest, derSequence({padded(parts.r, limit), parts.s})));
    EXPECT_TRUE(verify(key, digest, derSequence({parts.r, padded(parts.s, limit)})));
    EXPECT_TRUE(verify(key, digest, derSequence({padded(parts.r, limit), padded(parts.s, limit)})));
    EXPECT_FALSE(
        verify(key, digest, derSequence({padded(parts.r, limit), padded(derInteger({0x01}), limit)})));

    const struct {
        const char* name;
        Bytes signature;
    } overlong[] = {
        {"r", derSequence({padded(parts.r, limit + 1), parts.s})},
        {"s", derSequence({parts.r, padded(parts.s, limit + 1)})},
        {"r of a signature that does not match",
         derSequence({padded(parts.r, limit + 1), derInteger({0x01})})},
        {"r, 80,000 bytes", derSequence({padded(parts.r, 2 * limit), parts.s})},
    };
    for (const auto& c : overlong) {
        SCOPED_TRACE(c.name);
        const auto thrown = thrownBy([&] { verify(key, digest, c.signature); });
        ASSERT_TRUE(thrown.has_value());
        EXPECT_STREQ(thrown->what(), "Error verifying signature");
        EXPECT_EQ(thrown->code(), MBEDTLS_ERR_ECP_BAD_INPUT_DATA + MBEDTLS_ERR_MPI_ALLOC_FAILED);
    }
}

/// What the signature check makes of a block: "match", "mismatch" or the code it throws.
std::string judged(const GroupAndPoint& key, const Digest& digest, const Bytes& block) {
    try {
        return verify(key, digest, block) ? "match" : "mismatch";
    } catch (const CryptoException& exception) {
        return "code " + std::to_string(exception.code());
    }
}

// The package reader holds of a signature block only what judging it needs (a 16 MiB block included)
// and hands the check a compact block. The check must judge it exactly as the whole block, zero-filled
// where the package ended, with the same result or the same error code.
TEST_F(CryptoSignatureTest, TheReaderHandsTheCheckABlockJudgedAsTheWholeOne) {
    const std::size_t limit = 40000;
    const std::size_t mebibyte = 1 << 20;
    const std::size_t largest = 0xFFFFFF; // the content of the largest block the format allows
    const auto block = [](const Bytes& start, std::size_t contentSize) {
        return derWrap(0x30, concat({start, Bytes(contentSize - start.size(), 0xA5)}));
    };
    const std::size_t whole = SIZE_MAX;
    const std::string sizeMismatch = "code " + std::to_string(MBEDTLS_ERR_ECP_SIG_LEN_MISMATCH);
    const std::string overlong =
        "code " + std::to_string(MBEDTLS_ERR_ECP_BAD_INPUT_DATA + MBEDTLS_ERR_MPI_ALLOC_FAILED);
    const auto parseError = [](int asn1) {
        return "code " + std::to_string(MBEDTLS_ERR_ECP_BAD_INPUT_DATA + asn1);
    };
    const Bytes rs = concat({parts.r, parts.s});
    const Bytes rIn84Form = concat({fromHex("0284000000"),
                                    {static_cast<unsigned char>(parts.r.size() - 2)},
                                    Bytes(parts.r.begin() + 2, parts.r.end())});
    const struct {
        const char* name;
        Bytes block;
        std::size_t available; ///< how much of the block the package holds
        std::string expected;
    } cases[] = {
        {"matching r, s and 16 MiB behind them", block(rs, largest), whole, sizeMismatch},
        {"wrong r, s and 16 MiB behind them", block(concat({parts.r, derInteger({0x01, 0x23})}), largest),
         whole, "mismatch"},
        {"matching r, s and one byte behind them", derSequence({parts.r, parts.s, {0x00}}), whole,
         sizeMismatch},
        {"r and s on 40,000 bytes and a MiB behind them",
         block(concat({paddedInteger(parts.r, limit), paddedInteger(parts.s, limit)}), mebibyte), whole,
         sizeMismatch},
        {"r on 40,000 bytes, s on 40,001, a MiB behind",
         block(concat({paddedInteger(parts.r, limit), paddedInteger(parts.s, limit + 1)}), mebibyte), whole,
         overlong},
        {"r on 40,001 bytes, a MiB behind",
         block(concat({paddedInteger(parts.r, limit + 1), parts.s}), mebibyte), whole, overlong},
        {"r on a MiB", block(paddedInteger(parts.r, mebibyte), 2 * mebibyte), whole, overlong},
        {"r on a MiB, s malformed", block(concat({paddedInteger(parts.r, mebibyte), {0x04}}), 2 * mebibyte),
         whole, overlong},
        {"r running past the block", block(fromHex("0283200000"), mebibyte), whole,
         parseError(MBEDTLS_ERR_ASN1_OUT_OF_DATA)},
        {"s running past the block", block(concat({parts.r, fromHex("0283200000")}), mebibyte), whole,
         parseError(MBEDTLS_ERR_ASN1_OUT_OF_DATA)},
        {"r in the 84 length form, s, a MiB behind", block(concat({rIn84Form, parts.s}), mebibyte), whole,
         sizeMismatch},
        {"r is no INTEGER", block({0x04, 0x01, 0x01}, mebibyte), whole,
         parseError(MBEDTLS_ERR_ASN1_UNEXPECTED_TAG)},
        {"r's length form 85", block(fromHex("02850000000001"), mebibyte), whole,
         parseError(MBEDTLS_ERR_ASN1_INVALID_LENGTH)},
        {"r's length form 80", block(fromHex("0280"), mebibyte), whole,
         parseError(MBEDTLS_ERR_ASN1_INVALID_LENGTH)},
        {"s's header cut by the block's end", derSequence({paddedInteger(parts.r, limit), fromHex("028400")}),
         whole, parseError(MBEDTLS_ERR_ASN1_OUT_OF_DATA)},
        {"the package ends behind r and s of a 16 MiB block", block(rs, largest), 5 + rs.size(),
         sizeMismatch},
        {"the package ends inside r of 40,000 bytes",
         block(concat({paddedInteger(parts.r, limit), parts.s}), mebibyte), 100,
         parseError(MBEDTLS_ERR_ASN1_UNEXPECTED_TAG)},
        {"the package ends inside the block's header", block(rs, largest), 3,
         parseError(MBEDTLS_ERR_ASN1_UNEXPECTED_TAG)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole block as it was judged before: zero-filled to the size its header, read over
        // zeros where the package ended, announces.
        const std::size_t available = std::min(c.available, c.block.size());
        Bytes zeroFilled(c.block.begin(), c.block.begin() + static_cast<std::ptrdiff_t>(available));
        std::array<unsigned char, Format::blockHeadSize> head{};
        std::copy_n(zeroFilled.begin(), std::min(head.size(), available), head.begin());
        zeroFilled.resize(Format::decodeBlockHeader(head).blockSize());

        PackageReader::Listener ignoring;
        PackageReader reader(ignoring);
        reader.feed(concat({toBytes("VORKSF"), {0}}));
        for (std::size_t at = 0; at < available; at += 65536) { // in the pieces a pipe hands out
            reader.feed(std::span(c.block).subspan(at, std::min<std::size_t>(65536, available - at)));
        }
        reader.finish();
        const Bytes kept(reader.signatureBlock().begin(), reader.signatureBlock().end());

        EXPECT_EQ(judged(key, digest, zeroFilled), c.expected);
        EXPECT_EQ(judged(key, digest, kept), c.expected);
        EXPECT_LE(kept.size(), Format::blockHeadSize + Format::largestKeptContent);
        if (zeroFilled.size() <= Format::blockHeadSize + Format::largestKeptContent) {
            EXPECT_EQ(kept, zeroFilled) << "a block that small is kept whole";
        }
        const Format::SignatureIntegers expected = Format::readSignatureIntegers(zeroFilled);
        const Format::SignatureIntegers& found = reader.signatureIntegers();
        EXPECT_EQ(found.rLength, expected.rLength);
        EXPECT_EQ(found.sLength, expected.sLength);
        EXPECT_EQ(found.exactlyTwo, expected.exactlyTwo);
        EXPECT_EQ(found.overlong, expected.overlong);
    }
}

TEST_F(CryptoSignatureTest, OnlyTheGivenLengthIsRead) {
    Bytes padded = signature;
    padded.push_back(0x00);
    EXPECT_TRUE(
        Crypto::verify_signature(digest, key, padded.data(), static_cast<std::uint32_t>(signature.size())));
}

// ---------------------------------------------------------------------------------------------
// SHA-256 (the known answers of support/Sha256KnownAnswers.h)

/// Feeds `input` in pieces of the given sizes, repeated in turn, with an empty piece between each.
Digest hashInPieces(const std::string& input, const std::vector<std::uint32_t>& sizes) {
    const auto* data = reinterpret_cast<const unsigned char*>(input.data());
    SHA256 hash;
    std::size_t offset = 0;
    for (std::size_t i = 0; offset < input.size(); ++i) {
        const std::uint32_t size = std::min<std::uint32_t>(sizes[i % sizes.size()],
                                                           static_cast<std::uint32_t>(input.size() - offset));
        hash.update(data + offset, size);
        hash.update(data + offset, 0);
        offset += size;
    }
    return hash.result();
}

TEST(SHA256Test, KnownAnswersInOnePiece) {
    for (const auto& c : spkg_test::sha256KnownAnswers()) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(sha256Of(toBytes(c.message)), digestFromHex(c.digest));
    }
}

TEST(SHA256Test, KnownAnswersInPiecesOfVariedSizes) {
    // Sizes around the 64-byte block, and a mix that lands on every offset within a block.
    const std::vector<std::vector<std::uint32_t>> splits = {
        {1}, {3}, {55}, {56}, {63}, {64}, {65}, {128}, {1, 64, 7, 129, 0, 2}, {4095, 1}};
    for (const auto& c : spkg_test::sha256KnownAnswers()) {
        for (const auto& sizes : splits) {
            SCOPED_TRACE(std::string(c.what) + ", first piece " + std::to_string(sizes.front()));
            EXPECT_EQ(hashInPieces(c.message, sizes), digestFromHex(c.digest));
        }
    }
}

TEST(SHA256Test, NoDataOrOnlyEmptyPiecesIsTheEmptyDigest) {
    const Digest empty = digestFromHex(spkg_test::sha256KnownAnswers().front().digest);
    EXPECT_EQ(SHA256().result(), empty);

    const unsigned char byte = 'x';
    SHA256 hash;
    hash.update(&byte, 0);
    hash.update(nullptr, 0);
    hash.update(&byte, 0);
    EXPECT_EQ(hash.result(), empty);
}

// ---------------------------------------------------------------------------------------------

TEST(CryptoExceptionTest, CarriesMessageAndCodeAsAStandardException) {
    try {
        throw CryptoException("Error verifying signature", MBEDTLS_ERR_ECP_SIG_LEN_MISMATCH);
    } catch (const std::exception& exception) {
        EXPECT_STREQ(exception.what(), "Error verifying signature");
        const auto* crypto = dynamic_cast<const CryptoException*>(&exception);
        ASSERT_NE(crypto, nullptr);
        EXPECT_EQ(crypto->code(), -0x4C00);
    }
}

} // namespace
