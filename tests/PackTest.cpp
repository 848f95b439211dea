// SPDX-License-Identifier: Apache-2.0
// Tests of spkg-pack's signing key and of spkg-pack, with signatures checked by OpenSSL directly.
#include "format/CurveTable.h"
#include "format/PackageReader.h"
#include "keys/PublicKeyPem.h"
#include "support/PackageForge.h"
#include "support/Process.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace Korvane::Tavrosk::Pack;
namespace Curves = Korvane::Tavrosk::Curves;
namespace Format = Korvane::Tavrosk::Format;
using spkg_test::concat;
using spkg_test::fromHex;
using spkg_test::TempDir;
using spkg_test::toBytes;
namespace fs = std::filesystem;

const Bytes zipStart = {0x50, 0x4B, 0x03, 0x04};

// ---- OpenSSL helpers, kept apart from the library under test ----

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

/// True when `signature` is a valid ECDSA/SHA-256 signature over `message` for the DER public key.
bool opensslVerifies(const Bytes& publicKeyDer, const Bytes& message, const Bytes& signature) {
    const unsigned char* cursor = publicKeyDer.data();
    PkeyPtr key(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(publicKeyDer.size())));
    EXPECT_TRUE(key) << "OpenSSL cannot read the public key";
    if (!key) {
        return false;
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
        ADD_FAILURE() << "EVP_DigestVerifyInit failed";
        return false;
    }
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) ==
           1;
}

/// The key as text written by `write` into a memory buffer.
std::string writtenKey(const std::function<int(BIO*)>& write) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    EXPECT_EQ(write(bio.get()), 1) << "OpenSSL could not write the key";
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

PkeyPtr parsePem(const std::string& pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  BIO_free);
    return PkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

std::string rsaKeyPem() {
    PkeyPtr key(EVP_RSA_gen(2048));
    return writtenKey([&](BIO* bio) {
        return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
}

std::string ed25519KeyPem() {
    PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    return writtenKey([&](BIO* bio) {
        return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
}

std::string encryptedKeyPem(const SigningKey& key) {
    PkeyPtr pkey = parsePem(key.privateKeyPem());
    return writtenKey([&](BIO* bio) {
        return PEM_write_bio_PKCS8PrivateKey(bio, pkey.get(), EVP_aes_256_cbc(), "secret", 6, nullptr,
                                             nullptr);
    });
}

// ---- A package split into its parts by the format's reader ----

struct ParsedPackage {
    Bytes magic;
    unsigned char type = 0xFF;
    Bytes blockHeader;
    Bytes blockContent;
    Bytes region;

    Bytes block() const { return concat({blockHeader, blockContent}); }
};

/// Keeps the signed region's bytes as the reader hands them out.
class RegionKeeper : public Korvane::Tavrosk::PackageReader::Listener {
public:
    void regionBytes(std::span<const unsigned char> bytes) override {
        region.insert(region.end(), bytes.begin(), bytes.end());
    }
    Bytes region;
};

/// Splits a package at the signature block, whose header may use any of the accepted length forms;
/// nothing when the reader cannot find the signed region.
std::optional<ParsedPackage> splitPackage(const Bytes& package) {
    RegionKeeper keeper;
    Korvane::Tavrosk::PackageReader reader(keeper, package.size());
    reader.feed(package);
    reader.finish();
    if (!reader.blockComplete() || !reader.signatureType()) {
        return std::nullopt;
    }
    const std::span<const unsigned char> block = reader.signatureBlock();
    const std::size_t headerSize = reader.signatureBlockHeader().headerSize;
    ParsedPackage parsed;
    parsed.magic.assign(reader.magicBytes().begin(), reader.magicBytes().end());
    parsed.type = *reader.signatureType();
    parsed.blockHeader.assign(block.begin(), block.begin() + static_cast<long>(headerSize));
    parsed.blockContent.assign(block.begin() + static_cast<long>(headerSize), block.end());
    parsed.region = std::move(keeper.region);
    return parsed;
}

/// The lengths of r and s when the block is a SEQUENCE of exactly two INTEGERs.
std::optional<std::pair<std::size_t, std::size_t>> integerLengths(const ParsedPackage& parsed) {
    const Bytes block = parsed.block();
    const Format::SignatureIntegers integers = Format::readSignatureIntegers(block);
    if (!integers.exactlyTwo) {
        return std::nullopt;
    }
    return std::make_pair(*integers.rLength, *integers.sLength);
}

// ---- Library: keys and signatures ----

TEST(PackSigningKey, SignedPackagesVerifyOnEverySupportedCurveInEveryForm) {
    const Bytes region =
        concat({record(PayloadRecord, zipStart), record(MetadataRecord, metadataData("{}"))});
    const std::pair<LengthForm, std::size_t> forms[] = {
        {LengthForm::Long81, 3}, {LengthForm::Long82, 4}, {LengthForm::Long83, 5}, {LengthForm::Shortest, 0}};
    for (const Curves::Curve& supported : Curves::supported) {
        const std::string curve = supported.name;
        SCOPED_TRACE(curve);
        SigningKey key = generateKey(curve);
        EXPECT_EQ(key.curveName(), curve);
        for (const auto& [form, headerSize] : forms) {
            Bytes package = signedPackage(key, region, form);
            std::optional<ParsedPackage> parsed = splitPackage(package);
            ASSERT_TRUE(parsed);
            EXPECT_EQ(parsed->magic, toBytes("VORKSF"));
            EXPECT_EQ(parsed->type, 0);
            EXPECT_EQ(parsed->region, region);
            if (headerSize != 0) {
                EXPECT_EQ(parsed->blockHeader.size(), headerSize);
            }
            ASSERT_TRUE(integerLengths(*parsed)) << "content is not r and s";
            Bytes strictDer = reencodeSignature(parsed->block(), LengthForm::Shortest);
            EXPECT_TRUE(opensslVerifies(key.publicKeyDer(), region, strictDer));
            EXPECT_FALSE(opensslVerifies(key.publicKeyDer(), concat({region, {0}}), strictDer));
        }
    }
}

TEST(PackSigningKey, SignDigestRefusesADigestThatIsNot32Bytes) {
    SigningKey key = generateKey("secp256r1");
    EXPECT_THROW(key.signDigest(Bytes(31)), PackError);
    EXPECT_THROW(key.signDigest(Bytes(64)), PackError);
}

TEST(PackSigningKey, PublicKeyPemAndDerDescribeTheSameKey) {
    SigningKey key = generateKey("brainpoolP384r1");
    std::string pem = key.publicKeyPem();
    EXPECT_EQ(pem.rfind("-----BEGIN PUBLIC KEY-----", 0), 0u);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  BIO_free);
    PkeyPtr fromPem(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(fromPem);
    unsigned char* der = nullptr;
    int length = i2d_PUBKEY(fromPem.get(), &der);
    ASSERT_GT(length, 0);
    EXPECT_EQ(Bytes(der, der + length), key.publicKeyDer());
    OPENSSL_free(der);
}

// A token's key comes as its curve's object identifier and its point, the point wrapped in an
// OCTET STRING or bare: either gives the key's PEM; a curve the verifier does not support, or a
// point not on the curve, is refused naming the key.
TEST(PackPublicKeyPem, ATokensCurveAndPointMakeThePemOfTheKey) {
    const SigningKey key = generateKey("secp256r1");
    const Bytes der = key.publicKeyDer();
    const Bytes point(der.end() - 65, der.end());
    ASSERT_EQ(point[0], 0x04) << "an uncompressed point ends the DER";
    const Bytes p256 = fromHex("06082A8648CE3D030107");
    Bytes offCurve = point;
    offCurve.back() ^= 0x01;
    const struct {
        const char* name;
        Bytes params;
        Bytes point;
        const char* refusal; ///< the message; null: the key's PEM
    } cases[] = {
        {"wrapped point", p256, concat({fromHex("0441"), point}), nullptr},
        {"bare point", p256, point, nullptr},
        {"secp160r1", fromHex("06052B81040008"), point, "key 'k' is not on a supported curve"},
        {"a byte after the identifier", concat({p256, {0x00}}), point, "key 'k' is not on a supported curve"},
        {"no identifier", fromHex("0500"), point, "key 'k' is not on a supported curve"},
        {"no parameters", {}, point, "key 'k' is not on a supported curve"},
        {"a point off the curve", p256, concat({fromHex("0441"), offCurve}),
         "key 'k' has no valid point on secp256r1"},
        {"a bare point off the curve", p256, offCurve, "key 'k' has no valid point on secp256r1"},
        {"no point", p256, {}, "key 'k' has no valid point on secp256r1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.refusal == nullptr) {
            EXPECT_EQ(PublicKeyPem::fromCurveAndPoint(c.params, c.point, "key 'k'"), key.publicKeyPem());
            continue;
        }
        try {
            PublicKeyPem::fromCurveAndPoint(c.params, c.point, "key 'k'");
            ADD_FAILURE() << "taken";
        } catch (const PackError& error) {
            EXPECT_STREQ(error.what(), c.refusal);
        }
    }
}

class PackKeyFileTest : public ::testing::Test {
protected:
    TempDir dir;
    fs::path write(const std::string& name, const Bytes& bytes) {
        spkg_test::writeFile(dir / name, bytes);
        return dir / name;
    }
    fs::path write(const std::string& name, const std::string& text) { return write(name, toBytes(text)); }
};

TEST_F(PackKeyFileTest, LoadsPkcs8AndSec1KeysInPemAndDer) {
    SigningKey original = generateKey("secp384r1");
    PkeyPtr pkey = parsePem(original.privateKeyPem());
    ASSERT_TRUE(pkey);
    const std::pair<const char*, std::string> files[] = {
        {"pkcs8.pem", original.privateKeyPem()},
        {"sec1.pem", writtenKey([&](BIO* bio) {
             return PEM_write_bio_PrivateKey_traditional(bio, pkey.get(), nullptr, nullptr, 0, nullptr,
                                                         nullptr);
         })},
        {"pkcs8.der", writtenKey([&](BIO* bio) {
             return i2d_PKCS8PrivateKey_bio(bio, pkey.get(), nullptr, nullptr, 0, nullptr, nullptr);
         })},
        {"sec1.der", writtenKey([&](BIO* bio) { return i2d_PrivateKey_bio(bio, pkey.get()); })},
    };
    for (const auto& [name, text] : files) {
        SCOPED_TRACE(name);
        SigningKey loaded = SigningKey::load(write(name, text));
        EXPECT_EQ(loaded.publicKeyDer(), original.publicKeyDer());
        EXPECT_EQ(loaded.curveName(), "secp384r1");
        Bytes digest = sha256(toBytes(name));
        Bytes signature = loaded.signDigest(digest);
        EXPECT_TRUE(opensslVerifies(original.publicKeyDer(), toBytes(name), signature));
    }
}

TEST_F(PackKeyFileTest, LoadRefusesKeysThatCannotSignPackages) {
    SigningKey p256 = generateKey("secp256r1");
    const std::pair<const char*, std::string> refused[] = {
        {"public.pem", p256.publicKeyPem()},
        {"rsa.pem", rsaKeyPem()},
        {"ed25519.pem", ed25519KeyPem()},
        {"secp160r1.pem", generatePrivateKeyPem("secp160r1")},
        {"sect163k1.pem", generatePrivateKeyPem("sect163k1")},
        {"encrypted.pem", encryptedKeyPem(p256)},
        {"garbage.pem", "not a key\n"},
        {"empty.pem", ""},
    };
    for (const auto& [name, text] : refused) {
        SCOPED_TRACE(name);
        EXPECT_THROW(SigningKey::load(write(name, text)), PackError);
    }
    EXPECT_THROW(SigningKey::load(dir / "missing.pem"), PackError);
}

// ---- spkg-pack ----

/// A Unix socket bound to a path (opening that path fails with ENXIO), closed when the object ends.
class ListeningSocket {
public:
    explicit ListeningSocket(const fs::path& path) {
        fs::remove(path);
        fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
            << std::strerror(errno);
    }
    ~ListeningSocket() { ::close(fd); }
    ListeningSocket(const ListeningSocket&) = delete;
    ListeningSocket& operator=(const ListeningSocket&) = delete;

private:
    int fd = -1;
};

/// A folder with a key, a payload and metadata for spkg-pack, and an output folder that must stay
/// empty whenever the tool refuses.
class PackToolTest : public ::testing::Test {
public:
    TempDir dir;
    fs::path out = dir / "out";
    fs::path package = out / "package.spkg";
    SigningKey key = generateKey("secp256r1");
    fs::path keyFile = dir / "key.pem";
    fs::path payload = dir / "payload.zip";
    fs::path metadata = dir / "metadata.json";
    std::optional<ListeningSocket> socket;

    void SetUp() override {
        fs::create_directory(out);
        spkg_test::writeFile(keyFile, toBytes(key.privateKeyPem()));
        spkg_test::writeFile(payload, concat({zipStart, toBytes("rest of the archive")}));
        spkg_test::writeFile(metadata, toBytes(R"({"version":"1.2.3"})"));
    }

    spkg_test::ProcessResult packAll() {
        return spkg_test::runPack({"-k", keyFile, "-p", payload, "-m", metadata, "-o", package});
    }

    std::vector<std::string> outputFolderEntries() const {
        std::vector<std::string> names;
        for (const fs::directory_entry& entry : fs::directory_iterator(out)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    /// Checks that the package is the expected region under a signature that OpenSSL accepts.
    void expectSignedPackageOf(const Bytes& expectedRegion, const SigningKey& signer) {
        std::optional<ParsedPackage> parsed = splitPackage(spkg_test::readFile(package));
        ASSERT_TRUE(parsed) << "the package cannot be split";
        EXPECT_EQ(parsed->magic, toBytes("VORKSF"));
        EXPECT_EQ(parsed->type, 0);
        EXPECT_EQ(parsed->region, expectedRegion);
        EXPECT_TRUE(integerLengths(*parsed));
        EXPECT_EQ(reencodeSignature(parsed->block(), LengthForm::Shortest), parsed->block())
            << "the signature block is not in its shortest form";
        EXPECT_TRUE(opensslVerifies(signer.publicKeyDer(), expectedRegion, parsed->block()));
    }
};

TEST_F(PackToolTest, WritesTheMinimalPackageByteForByte) {
    spkg_test::writeFile(payload, zipStart);
    spkg_test::writeFile(metadata, toBytes("{}"));
    const Bytes region = fromHex("00"
                                 "04000000"
                                 "504B0304"
                                 "01"
                                 "04000000"
                                 "0100"
                                 "7B7D");
    // r and s are random, so their encodings take 31 to 33 bytes; repeat until both take 32, the
    // case whose layout is fixed to the byte (offsets 0 to 94).
    bool sawMinimal = false;
    for (int attempt = 0; attempt < 100 && !sawMinimal; ++attempt) {
        spkg_test::ProcessResult result = packAll();
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out, "");
        Bytes bytes = spkg_test::readFile(package);
        std::optional<ParsedPackage> parsed = splitPackage(bytes);
        ASSERT_TRUE(parsed);
        auto lengths = integerLengths(*parsed);
        ASSERT_TRUE(lengths);
        EXPECT_EQ(bytes.size(), 7 + 2 + 4 + lengths->first + lengths->second + 18);
        if (*lengths != std::make_pair(std::size_t{32}, std::size_t{32})) {
            continue;
        }
        sawMinimal = true;
        ASSERT_EQ(bytes.size(), 95u);
        EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 11), fromHex("564F524B5346"
                                                                    "00"
                                                                    "3044"
                                                                    "0220"));
        EXPECT_EQ(Bytes(bytes.begin() + 43, bytes.begin() + 45), fromHex("0220"));
        EXPECT_EQ(Bytes(bytes.begin() + 77, bytes.end()), region);
        EXPECT_TRUE(
            opensslVerifies(key.publicKeyDer(), region, Bytes(bytes.begin() + 7, bytes.begin() + 77)));
    }
    EXPECT_TRUE(sawMinimal) << "no signature with 32-byte r and s in 100 runs";
    EXPECT_EQ(outputFolderEntries(), std::vector<std::string>{"package.spkg"});
}

TEST_F(PackToolTest, WithoutMetadataTheRegionIsThePayloadRecordAlone) {
    spkg_test::ProcessResult result =
        spkg_test::runPack({"--key", keyFile, "--payload", payload, "--output", package});
    ASSERT_EQ(result.status, 0) << result.err;
    expectSignedPackageOf(record(PayloadRecord, spkg_test::readFile(payload)), key);
}

TEST_F(PackToolTest, StreamsAPayloadOfSeveralPieces) {
    // Sizes around the 1 MiB read piece, so that a piece boundary error shows in the region.
    std::mt19937 random(42); // NOLINT(cert-msc32-c,cert-msc51-cpp): the same payload on every run
    Bytes bigPayload = zipStart;
    bigPayload.resize((3u << 20) + 17);
    std::generate(bigPayload.begin() + 4, bigPayload.end(),
                  [&] { return static_cast<unsigned char>(random()); });
    spkg_test::writeFile(payload, bigPayload);
    std::string json = "{" + std::string((1u << 20) + 1, ' ') + "}";
    spkg_test::writeFile(metadata, toBytes(json));
    spkg_test::ProcessResult result = packAll();
    ASSERT_EQ(result.status, 0) << result.err;
    expectSignedPackageOf(
        concat({record(PayloadRecord, bigPayload), record(MetadataRecord, metadataData(json))}), key);
}

TEST_F(PackToolTest, SignsWithAKeyOnEverySupportedCurve) {
    const Bytes region =
        concat({record(PayloadRecord, spkg_test::readFile(payload)),
                record(MetadataRecord, metadataData(spkg_test::toString(spkg_test::readFile(metadata))))});
    for (const Curves::Curve& curve : Curves::supported) {
        SCOPED_TRACE(curve.name);
        SigningKey curveKey = generateKey(curve.name);
        spkg_test::writeFile(keyFile, toBytes(curveKey.privateKeyPem()));
        spkg_test::ProcessResult result = packAll();
        ASSERT_EQ(result.status, 0) << result.err;
        expectSignedPackageOf(region, curveKey);
    }
}

TEST_F(PackToolTest, ReplacesAnExistingPackage) {
    spkg_test::writeFile(package, toBytes("old contents"));
    spkg_test::ProcessResult result = packAll();
    ASSERT_EQ(result.status, 0) << result.err;
    expectSignedPackageOf(concat({record(PayloadRecord, spkg_test::readFile(payload)),
                                  record(MetadataRecord, metadataData(R"({"version":"1.2.3"})"))}),
                          key);
    EXPECT_EQ(outputFolderEntries(), std::vector<std::string>{"package.spkg"});
}

TEST_F(PackToolTest, WritesToAPathWithoutAFolder) {
    spkg_test::ProcessOptions inOut;
    inOut.workingDirectory = out;
    spkg_test::ProcessResult result =
        spkg_test::runPack({"-k", keyFile, "-p", payload, "-o", "package.spkg"}, inOut);
    ASSERT_EQ(result.status, 0) << result.err;
    expectSignedPackageOf(record(PayloadRecord, spkg_test::readFile(payload)), key);
}

/// Makes `path` a sparse file of `size` bytes that begins with `head` and ends with `tail`.
void writeSparse(const fs::path& path, std::uint64_t size, const Bytes& head, const Bytes& tail) {
    spkg_test::writeFile(path, head);
    fs::resize_file(path, size);
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(size - tail.size()));
    file.write(reinterpret_cast<const char*>(tail.data()), static_cast<std::streamsize>(tail.size()));
    file.close();
    ASSERT_TRUE(file) << "cannot write the sparse file " << path;
}

struct RefusalCase {
    const char* name;
    std::function<void(PackToolTest&)> prepare;
    const char* message; ///< a part of the one-line message expected after "spkg-pack: "

    friend void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }
};

class PackToolRefusalTest : public PackToolTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(PackToolRefusalTest, RefusesWithOneLineAndLeavesNoFile) {
    GetParam().prepare(*this);
    spkg_test::ProcessResult result = packAll();
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.rfind("spkg-pack: ", 0), 0u) << result.err;
    EXPECT_NE(result.err.find(GetParam().message), std::string::npos) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_FALSE(fs::exists(package));
    EXPECT_TRUE(outputFolderEntries().empty());
}

/// Replaces `path` with a FIFO that no one writes to: opening it for reading would block.
void makeFifo(const fs::path& path) {
    fs::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
}

void writePayload(PackToolTest& t, const Bytes& bytes) {
    spkg_test::writeFile(t.payload, bytes);
}
void writeMetadata(PackToolTest& t, const std::string& text) {
    spkg_test::writeFile(t.metadata, toBytes(text));
}
void writeKey(PackToolTest& t, const std::string& text) {
    spkg_test::writeFile(t.keyFile, toBytes(text));
}

constexpr std::uint64_t twoGiB = std::uint64_t{1} << 31;
// With the fixture's 23-byte payload and 19-byte metadata, the record headers and version take 17 bytes.

const RefusalCase refusalCases[] = {
    {"PayloadOfThreeBytes", [](PackToolTest& t) { writePayload(t, fromHex("504B03")); },
     "is not a ZIP archive"},
    {"EmptyPayload", [](PackToolTest& t) { writePayload(t, {}); }, "is not a ZIP archive"},
    {"PayloadWithOtherSignature", [](PackToolTest& t) { writePayload(t, fromHex("504B0506000000")); },
     "must begin with 50 4B 03 04"},
    {"MetadataWithLeadingBlank", [](PackToolTest& t) { writeMetadata(t, " {}"); }, "is not one JSON object"},
    {"MetadataArray", [](PackToolTest& t) { writeMetadata(t, "[]"); }, "is not one JSON object"},
    {"MetadataOneBrace", [](PackToolTest& t) { writeMetadata(t, "{"); }, "is not one JSON object"},
    {"MetadataOneClosingBrace", [](PackToolTest& t) { writeMetadata(t, "}"); }, "is not one JSON object"},
    {"EmptyMetadata", [](PackToolTest& t) { writeMetadata(t, ""); }, "metadata.json' is empty"},
    {"PublicKey", [](PackToolTest& t) { writeKey(t, generateKey("secp256r1").publicKeyPem()); },
     "is not an unencrypted EC private key"},
    {"RsaKey", [](PackToolTest& t) { writeKey(t, rsaKeyPem()); }, "is not an unencrypted EC private key"},
    {"Ed25519Key", [](PackToolTest& t) { writeKey(t, ed25519KeyPem()); },
     "is not an unencrypted EC private key"},
    {"EncryptedKey", [](PackToolTest& t) { writeKey(t, encryptedKeyPem(generateKey("secp256r1"))); },
     "is not an unencrypted EC private key"},
    {"UnsupportedPrimeCurve", [](PackToolTest& t) { writeKey(t, generatePrivateKeyPem("secp160r1")); },
     "is on curve secp160r1, which is not supported"},
    {"UnsupportedBinaryCurve", [](PackToolTest& t) { writeKey(t, generatePrivateKeyPem("sect163k1")); },
     "is on curve sect163k1, which is not supported"},
    {"EmptyKey", [](PackToolTest& t) { writeKey(t, ""); }, "key.pem' is empty"},
    {"KeyLargerThanAKeyFileMayBe", [](PackToolTest& t) { writeKey(t, std::string(65536, '#')); },
     "key.pem' is too large (65536 bytes)"},
    {"KeyIsABlockDevice",
     [](PackToolTest& t) {
         fs::remove(t.keyFile);
         ASSERT_EQ(::mknod(t.keyFile.c_str(), S_IFBLK | 0600, makedev(7, 0)), 0) << std::strerror(errno);
     },
     "is not a regular file (it is a block device)"},
    {"MissingKey", [](PackToolTest& t) { fs::remove(t.keyFile); }, "cannot open key"},
    // A name from outside is shown escaped: the message stays one line that a terminal only prints.
    {"PayloadNamedWithControls", [](PackToolTest& t) { t.payload = t.dir / "pay\nload\x1B[2J.zip"; },
     "/pay\\nload\\x1B[2J.zip': No such file or directory"},
    {"PayloadNamedWithC1Controls",
     [](PackToolTest& t) {
         t.payload = t.dir / "pay\xC2\x9B"
                             "2Jload.zip";
     },
     "/pay\\u009B2Jload.zip': No such file or directory"},
    {"MissingPayload", [](PackToolTest& t) { fs::remove(t.payload); }, "cannot open payload"},
    {"MissingMetadata", [](PackToolTest& t) { fs::remove(t.metadata); }, "cannot open metadata"},
    {"PayloadIsAFolder",
     [](PackToolTest& t) {
         fs::remove(t.payload);
         fs::create_directory(t.payload);
     },
     "is not a regular file"},
    {"KeyIsAFolder",
     [](PackToolTest& t) {
         fs::remove(t.keyFile);
         fs::create_directory(t.keyFile);
     },
     "is not a regular file"},
    {"PayloadIsAFifo", [](PackToolTest& t) { makeFifo(t.payload); }, "is not a regular file (it is a FIFO)"},
    {"MetadataIsAFifo", [](PackToolTest& t) { makeFifo(t.metadata); },
     "is not a regular file (it is a FIFO)"},
    {"KeyIsAFifo", [](PackToolTest& t) { makeFifo(t.keyFile); }, "is not a regular file (it is a FIFO)"},
    {"PayloadIsASocket", [](PackToolTest& t) { t.socket.emplace(t.payload); },
     "is not a regular file (it is a socket)"},
    {"PayloadIsACharacterDevice", [](PackToolTest& t) { t.payload = "/dev/zero"; },
     "is not a regular file (it is a character device)"},
    {"MetadataIsAFolder",
     [](PackToolTest& t) {
         fs::remove(t.metadata);
         fs::create_directory(t.metadata);
     },
     "is not a regular file (it is a folder)"},
    {"RegionOfExactly2GiBByPayload",
     [](PackToolTest& t) { writeSparse(t.payload, twoGiB - 5 - 7 - 19, zipStart, {}); },
     "the signed region would be 2147483648 bytes"},
    {"RegionOfExactly2GiBByMetadata",
     [](PackToolTest& t) { writeSparse(t.metadata, twoGiB - 7 - 5 - 23, toBytes("{"), toBytes("}")); },
     "the signed region would be 2147483648 bytes"},
    {"PayloadBeyond4GiB",
     [](PackToolTest& t) { writeSparse(t.payload, (std::uint64_t{1} << 32) + 1, zipStart, {}); },
     "it must be below 2 GiB"},
    {"OutputFolderMissing",
     [](PackToolTest& t) {
         fs::remove(t.out);
         t.out = t.out.parent_path() / "elsewhere";
         fs::create_directory(t.out);
         t.package = t.out / "missing" / "package.spkg";
     },
     "cannot write"},
};

INSTANTIATE_TEST_SUITE_P(Inputs, PackToolRefusalTest, ::testing::ValuesIn(refusalCases),
                         [](const auto& tested) { return std::string(tested.param.name); });

TEST_F(PackToolTest, ExportsThePublicKeyOfAKeyFileOnEveryCurve) {
    const fs::path exported = out / "key.pub";
    for (const Curves::Curve& curve : Curves::supported) {
        SCOPED_TRACE(curve.name);
        SigningKey curveKey = generateKey(curve.name);
        spkg_test::writeFile(keyFile, toBytes(curveKey.privateKeyPem()));
        spkg_test::ProcessResult result =
            spkg_test::runPack({"--export-public-key", keyFile, "-o", exported});
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out + result.err, "");
        EXPECT_EQ(spkg_test::readFile(exported), toBytes(curveKey.publicKeyPem()));
    }
    const Bytes before = spkg_test::readFile(keyFile);
    spkg_test::ProcessResult intoKey = spkg_test::runPack({"--export-public-key", keyFile, "-o", keyFile});
    EXPECT_EQ(intoKey.status, 2);
    EXPECT_NE(intoKey.err.find("is the key"), std::string::npos) << intoKey.err;
    EXPECT_EQ(spkg_test::readFile(keyFile), before);
}

TEST_F(PackToolTest, MetadataIsOneJsonObjectEndingInOneLineBreakAtMost) {
    const fs::path publicKey = dir / "key.pub";
    spkg_test::writeFile(publicKey, toBytes(key.publicKeyPem()));
    const std::string large = R"({"blob":")" + std::string((1u << 20) - 11, 'x') + R"("})";
    ASSERT_EQ(large.size(), 1u << 20);
    struct Case {
        const char* name;
        std::string file;
        std::string packed;  ///< the JSON text in the package; empty: refused
        const char* message; ///< for a refusal, a part of the one line after "spkg-pack: "
    };
    const Case cases[] = {
        {"no line break", R"({"v":"1"})", R"({"v":"1"})", ""},
        {"a trailing LF", "{\"v\":\"1\"}\n", R"({"v":"1"})", ""},
        {"a trailing CRLF", "{\"v\":\"1\"}\r\n", R"({"v":"1"})", ""},
        {"line breaks inside, kept", "{\r\n  \"v\": [1, 2]\r\n}\n", "{\r\n  \"v\": [1, 2]\r\n}", ""},
        {"nested objects and arrays", R"({"a":{"b":[1,{"c":null}],"d":{}},"e":[[],[true]]})",
         R"({"a":{"b":[1,{"c":null}],"d":{}},"e":[[],[true]]})", ""},
        {"valid escapes and UTF-8",
         R"({"s":"\"\\\/\b\f\n\r\t\u00e9 \ud83d\ude00 )"
         "\xC3\xA9\"}",
         R"({"s":"\"\\\/\b\f\n\r\t\u00e9 \ud83d\ude00 )"
         "\xC3\xA9\"}",
         ""},
        {"a 1 MiB object", large + "\n", large, ""},
        {"two line breaks", "{\"v\":\"1\"}\n\n", "",
         "line 1, column 10: white space after the closing brace"},
        {"a lone CR", "{}\r", "", "line 1, column 3: white space after the closing brace"},
        {"a trailing blank", "{} \n", "", "line 1, column 3: white space after the closing brace"},
        {"a leading blank", " {}", "", "line 1, column 2: white space before the opening brace"},
        {"a byte order mark", "\xEF\xBB\xBF{}", "", "line 1, column 1: it begins with a byte order mark"},
        {"an array", "[{}]\n", "", "line 1, column 1: the text is an array, not an object"},
        {"a number", "42", "", "line 1, column 1: the text is a number, not an object"},
        {"a number after a line", "\n 1.5e3", "", "line 2, column 2: the text is a number, not an object"},
        {"a string", R"("{}")", "", "line 1, column 1: the text is a string, not an object"},
        {"an invalid escape", R"({"a":"\q"})", "", "line 1, column 8: syntax error"},
        {"a lone surrogate", R"({"a":"\ud800"})", "", "line 1, column 13: syntax error"},
        {"not JSON", "{not json at all}", "", "line 1, column 3: syntax error"},
        {"a trailing comma", "{\n  \"a\": 1,\n}\n", "", "line 3, column 1: syntax error"},
        {"two objects", "{}{}", "", "line 1, column 3: syntax error"},
        {"a comment", "{} // release", "", "line 1, column 4: syntax error"},
        {"a control character", "{\"a\":\"\t\"}", "", "line 1, column 7: syntax error"},
        {"bytes that are not UTF-8", "{\"a\":\"\xFF\"}", "", "line 1, column 7: syntax error"},
        {"an error after 1 MiB", large.substr(0, large.size() - 1) + ",}", "",
         "line 1, column 1048577: syntax error"},
        {"a line break alone", "\n", "", "line 1, column 1: syntax error"},
        {"a NUL after the object", std::string("{\"version\":\"1.0\"}\0{\"version\":\"6.6.6\"}", 37), "",
         "line 1, column 18: a NUL byte"},
        {"a NUL on a later line", std::string("{\n  \"a\": 1\n}\n\0", 14), "",
         "line 4, column 1: a NUL byte"},
        {"a NUL inside a string", std::string("{\"a\":\"x\0\"}", 10), "", "line 1, column 8: syntax error"},
        {"a NUL after 1 MiB", large + std::string(1, '\0'), "", "line 1, column 1048577: a NUL byte"},
        {"a name twice", R"({"version":"1","version":"9"})", "",
         "line 1, column 16: the name \"version\" is given twice in one object"},
        {"a name twice, deep", "{\"a\":[1,{\"b\":{},\n \"c\":2,\n \"b\":3}]}", "",
         "line 3, column 2: the name \"b\" is given twice"},
        {"a name twice, once escaped", R"({"a\"b":1,"a\u0022b":2})", "",
         "line 1, column 11: the name \"a\\\"b\" is given twice"},
        {"the empty name twice", R"({"":1,"":2})", "", "line 1, column 7: the name \"\" is given twice"},
        {"a name ending in an escaped quote twice", R"({"x\"":1,"x\"":2})", "",
         "line 1, column 10: the name \"x\\\"\" is given twice"},
        {"blanks past a piece after the object", "{}" + std::string(5000, ' '), "",
         "line 1, column 3: white space after the closing brace"},
        {"blanks past a piece before the object", std::string(5000, ' ') + "{}", "",
         "line 1, column 5001: white space before the opening brace"},
        {"one name in sibling objects", R"({"a":{"x":1},"b":{"x":2},"c":[{"x":3},{"x":4}]})",
         R"({"a":{"x":1},"b":{"x":2},"c":[{"x":3},{"x":4}]})", ""},
        {"one name at two depths", R"({"x":{"x":{"x":1}}})", R"({"x":{"x":{"x":1}}})", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        spkg_test::writeFile(metadata, toBytes(c.file));
        fs::remove(package);
        spkg_test::ProcessResult result = packAll();
        if (c.packed.empty()) {
            EXPECT_EQ(result.status, 2);
            EXPECT_EQ(result.err.rfind("spkg-pack: metadata '", 0), 0u) << result.err;
            EXPECT_NE(result.err.find("' is not one JSON object: " + std::string(c.message)),
                      std::string::npos)
                << result.err;
            EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
            EXPECT_TRUE(outputFolderEntries().empty());
            continue;
        }
        ASSERT_EQ(result.status, 0) << result.err;
        spkg_test::ProcessResult verdict =
            spkg_test::runVerify({package.string(), publicKey.string(), "-m", "-"});
        EXPECT_EQ(verdict.status, 0) << verdict.err;
        EXPECT_TRUE(verdict.out == c.packed)
            << "the package holds other bytes than the file without its line break";
    }
}

TEST_F(PackToolTest, RefusesToReplaceAFolderAndRemovesItsTemporaryFile) {
    fs::create_directory(package);
    spkg_test::writeFile(package / "inside", toBytes("x"));
    spkg_test::ProcessResult result = packAll();
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err.rfind("spkg-pack: cannot write", 0), 0u) << result.err;
    EXPECT_EQ(outputFolderEntries(), std::vector<std::string>{"package.spkg"});
    EXPECT_TRUE(fs::is_directory(package));
}

TEST_F(PackToolTest, RefusesAnOutputThatIsOneOfItsInputs) {
    struct Case {
        const char* name;
        std::function<fs::path(PackToolTest&)> output; ///< makes the output's path
        const char* input;                             ///< the input named in the message
    };
    const Case cases[] = {
        {"the payload itself", [](PackToolTest& t) { return t.payload; }, "payload"},
        {"the metadata by another spelling",
         [](PackToolTest& t) { return t.dir.path() / "." / t.metadata.filename(); }, "metadata"},
        {"a symbolic link to the payload",
         [](PackToolTest& t) {
             fs::create_symlink(t.payload, t.out / "link.spkg");
             return t.out / "link.spkg";
         },
         "payload"},
        {"a hard link to the metadata",
         [](PackToolTest& t) {
             fs::create_hard_link(t.metadata, t.out / "hard.spkg");
             return t.out / "hard.spkg";
         },
         "metadata"},
        {"the key", [](PackToolTest& t) { return t.keyFile; }, "key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes payloadBefore = spkg_test::readFile(payload);
        const Bytes metadataBefore = spkg_test::readFile(metadata);
        const Bytes keyBefore = spkg_test::readFile(keyFile);
        fs::path output = c.output(*this);
        spkg_test::ProcessResult result =
            spkg_test::runPack({"-k", keyFile, "-p", payload, "-m", metadata, "-o", output});
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.err.rfind("spkg-pack: the output '" + output.string() + "' is the " + c.input, 0),
                  0u)
            << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        EXPECT_EQ(spkg_test::readFile(payload), payloadBefore);
        EXPECT_EQ(spkg_test::readFile(metadata), metadataBefore);
        EXPECT_EQ(spkg_test::readFile(keyFile), keyBefore);
        EXPECT_TRUE(spkg_test::hiddenEntries(dir.path()).empty()) << "a staging file is left";
        for (const std::string& name : outputFolderEntries()) {
            fs::remove(out / name);
        }
    }
}

// The output follows the rules spkg-verify's destinations follow: a symbolic link is kept and the
// file it leads to replaced, and a replaced file keeps its permission bits.
TEST_F(PackToolTest, KeepsALinkAndTheReplacedFilesPermissions) {
    fs::create_directory(dir / "store");
    spkg_test::writeFile(dir / "store/package.spkg", toBytes("old"));
    ASSERT_EQ(::chmod((dir / "store/package.spkg").c_str(), 0640), 0);
    fs::create_symlink(dir / "store/package.spkg", package);
    spkg_test::ProcessResult result = packAll();
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(fs::is_symlink(package));
    struct stat status {};
    ASSERT_EQ(::stat(package.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    expectSignedPackageOf(concat({record(PayloadRecord, spkg_test::readFile(payload)),
                                  record(MetadataRecord, metadataData(R"({"version":"1.2.3"})"))}),
                          key);
}

// --unsigned puts the region in place only once its digest line is out: a digest that cannot be
// written leaves the old region.
TEST_F(PackToolTest, UnsignedRegionIsCommittedOnlyAfterItsDigestLine) {
    spkg_test::ProcessOptions full;
    full.stdoutFile = "/dev/full";
    spkg_test::ProcessOptions closedPipe;
    closedPipe.stdoutClosedPipe = true;
    for (const spkg_test::ProcessOptions& options : {full, closedPipe}) {
        spkg_test::writeFile(package, toBytes("old region"));
        spkg_test::ProcessResult result =
            spkg_test::runPack({"--unsigned", "-p", payload, "-o", package}, options);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.err, "spkg-pack: cannot write the digest to standard output\n");
        EXPECT_EQ(spkg_test::toString(spkg_test::readFile(package)), "old region");
        EXPECT_EQ(outputFolderEntries(), std::vector<std::string>{"package.spkg"});
    }
}

// A file size limit fails the write (status 2, one line) instead of killing the tool, and SIGINT,
// SIGTERM and SIGHUP kill it only after its staging file is gone: nothing is left either way.
TEST_F(PackToolTest, LimitsAndSignalsLeaveNoStagingFile) {
    writeSparse(payload, 100000, zipStart, {});
    spkg_test::ProcessResult result =
        spkg_test::runProcess({"sh", "-c", "ulimit -f 16 && exec \"$@\"", "sh", spkg_test::packTool(), "-k",
                               keyFile, "-p", payload, "-o", package});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err.rfind("spkg-pack: cannot write '" + package.string() + "': File too large", 0), 0u)
        << result.err;
    EXPECT_TRUE(outputFolderEntries().empty());

    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        spkg_test::ProcessOptions options;
        bool staged = false;
        const fs::path marker = dir / ("held" + std::to_string(signal));
        options.whileRunning = [&](pid_t pid) {
            // Held at the staging file's fsync (the fault hook's hold) until the signal ends it.
            while (!fs::exists(marker) && !spkg_test::processEnded(pid)) {
                ::usleep(1000);
            }
            const fs::path descriptors = "/proc/" + std::to_string(pid) + "/fd";
            std::error_code error;
            for (const auto& entry : fs::directory_iterator(descriptors, error)) {
                const fs::path target = fs::read_symlink(entry.path(), error);
                staged = staged || (!error && target.string().rfind(out.string() + "/#", 0) == 0);
            }
            ::kill(pid, signal);
        };
        result = spkg_test::runPack({"-k", keyFile, "-p", payload, "-o", package}, options,
                                    {spkg_test::sanitizerOptionsBehindATracer(),
                                     std::string("LD_PRELOAD=") + SPKG_FAIL_CALL,
                                     "SPKG_FAULT_PROGRAM=spkg-pack", "SPKG_FAULT_CALL=fsync",
                                     "SPKG_FAULT_NTH=1", "SPKG_FAULT_HOLD=" + marker.string()});
        fs::remove(marker);
        EXPECT_TRUE(staged) << "signal " << signal;
        EXPECT_EQ(result.status, 128 + signal);
        EXPECT_TRUE(outputFolderEntries().empty()) << "signal " << signal;
    }
}

TEST_F(PackToolTest, CommandLineErrorsExitWithOne) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const std::string k = keyFile, p = payload, o = package;
    const Case cases[] = {
        {{}, "spkg-pack: missing required option -k/--key, -p/--payload, -o/--output"},
        {{"-k", k, "-p", p}, "spkg-pack: missing required option -o/--output"},
        {{"-k", k, "-p", p, "-o"}, "spkg-pack: "}, // the parser words a value missing at the end
        {{"-k", k, "-p", p, "-o", o, "--bogus"}, "spkg-pack: Unknown flag or argument --bogus"},
        {{"-k", k, "-p", p, "-o", o, "-x"}, "spkg-pack: Unknown flag or argument -x"},
        {{"-k", k, "-p", p, "-o", o, "stray"}, "spkg-pack: Too many positional arguments provided"},
        {{"-ko", k, "-p", p}, "spkg-pack: Missing argument for -k"},
        {{"-k", k, "-p", p, "-o", ""}, "spkg-pack: an empty path was given"},
        {{"-k", k, "-p", p, "-m", "", "-o", o}, "spkg-pack: an empty path was given"},
        {{"-k", k, "-p", p, "-o", o, "--pin-file", p},
         "spkg-pack: --pkcs11-module and --pin-file go with a pkcs11: URI as the key (see --help)"},
        {{"--export-public-key", k, "-o", o, "--pkcs11-module", p},
         "spkg-pack: --pkcs11-module and --pin-file go with a pkcs11: URI as the key (see --help)"},
        {{"--export-public-key", k, "-o", o, "--pin-file", p},
         "spkg-pack: --pkcs11-module and --pin-file go with a pkcs11: URI as the key (see --help)"},
    };
    for (const Case& c : cases) {
        spkg_test::ProcessResult result = spkg_test::runPack(c.args);
        SCOPED_TRACE(result.err);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err.rfind(c.message, 0), 0u);
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1);
        EXPECT_TRUE(outputFolderEntries().empty());
    }
}

// What spkg-pack prints on standard output, when it cannot be written there (a full disk), ends
// the run with 2 and one line saying so.
TEST_F(PackToolTest, AFullStandardOutputIsRefused) {
    ASSERT_EQ(packAll().status, 0);
    const fs::path keys = dir / "keys.pem";
    spkg_test::writeFile(keys, toBytes(key.publicKeyPem()));
    spkg_test::ProcessOptions full;
    full.stdoutFile = "/dev/full";
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{"--help"}, "cannot write the help text to standard output"},
        {{"--inspect", package.string()}, "cannot write the description to standard output"},
        {{"--inspect", package.string(), "--json", "--public-key", keys.string()},
         "cannot write the description to standard output"},
        {{"--list-keys", keys.string()}, "cannot write the list to standard output"},
        {{"--list-keys", keys.string(), "--json"}, "cannot write the list to standard output"},
    };
    for (const auto& [args, message] : cases) {
        SCOPED_TRACE(args.front());
        const spkg_test::ProcessResult result = spkg_test::runPack(args, full);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.err, std::string("spkg-pack: ") + message + "\n");
    }
}

TEST_F(PackToolTest, HelpAndVersionGoToStandardOutput) {
    spkg_test::ProcessResult help = spkg_test::runPack({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    // The ways of running, as the manual's synopsis shows them: key file, token, unsigned, assemble, inspect.
    EXPECT_EQ(help.out.rfind("Usage: spkg-pack -k KEY -p PAYLOAD.zip [-m METADATA.json] -o PACKAGE\n", 0), 0u)
        << help.out;
    for (const char* mode : {"\n       spkg-pack -k pkcs11:URI [--pkcs11-module MODULE] [--pin-file FILE]\n",
                             "\n       spkg-pack --unsigned -p PAYLOAD.zip [-m METADATA.json] -o REGION\n",
                             "\n       spkg-pack --assemble --region REGION --signature SIG\n",
                             "\n       spkg-pack --inspect PACKAGE [--json] [--public-key KEYS.pem]\n"}) {
        EXPECT_NE(help.out.find(mode), std::string::npos) << mode;
    }
    EXPECT_EQ(help.out.find("Positional Arguments:"), std::string::npos);
    // One line per option, saying what it does.
    for (const char* option :
         {"-k, --key KEY", "-p, --payload FILE", "-m, --metadata FILE", "-o, --output FILE",
          "-M, --pkcs11-module MODULE", "-P, --pin-file FILE", "-u, --unsigned", "-a, --assemble",
          "-r, --region FILE", "-s, --signature FILE", "-K, --public-key FILE", "-i, --inspect PACKAGE",
          "-j, --json", "-h, --help", "-v, --version"}) {
        EXPECT_TRUE(
            std::regex_search(help.out, std::regex("\n  " + std::string(option) + " +[a-zA-Z][^\n]{10,}\n")))
            << option << " in:\n"
            << help.out;
    }
    // Help wins over an otherwise complete command line, which then writes nothing.
    EXPECT_EQ(spkg_test::runPack({"-k", keyFile, "-p", payload, "-o", package, "-h"}).status, 0);
    EXPECT_FALSE(fs::exists(package));

    spkg_test::ProcessResult version = spkg_test::runPack({"-v"});
    EXPECT_EQ(version.status, 0);
    // The version on the first line, as spkg-verify prints it; then the pinned Mbed TLS it was built with.
    const std::string verifyVersion = spkg_test::runVerify({"--version"}).out;
    EXPECT_TRUE(std::regex_match(verifyVersion, std::regex(R"([0-9]+\.[0-9]+\.[0-9]+\n)"))) << verifyVersion;
    EXPECT_EQ(version.out.substr(0, verifyVersion.size()), verifyVersion)
        << "both tools print the same version";
    EXPECT_TRUE(
        std::regex_match(version.out.substr(verifyVersion.size()),
                         std::regex(R"(Built with Mbed TLS ([0-9.]+), from Debian's source package mbedtls )"
                                    R"(\1-\S+ \(mbedtls_\1\.orig\.tar\.bz2, SHA-256 [0-9a-f]{64}\)\n)")))
        << version.out;
}

} // namespace
