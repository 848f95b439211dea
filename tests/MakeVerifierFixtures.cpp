// SPDX-License-Identifier: Apache-2.0
// Writes the verifier's fixtures as plain files: packages made with OpenSSL, the keys they are
// checked against, the bytes a genuine package must give, and the table (FixtureTable.h) that the
// verifier tests read on every target, the device build included.
//
// Usage: make_verifier_fixtures OUTDIR TESTKEYSDIR
// TESTKEYSDIR holds the keys scripts/make-test-keys.sh made; the unusable ones are copied from it.
// OUTDIR is emptied first; OUTDIR/stamp is written last.
#include "support/Bytes.h"
#include "support/FixtureTable.h"
#include "support/PackageForge.h"

#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace Pack = Korvane::Tavrosk::Pack;
using Pack::LengthForm;
using spkg_test::Bytes;
using spkg_test::concat;
using spkg_test::fromHex;
using spkg_test::toBytes;
using spkg_test::VerifierCase;

const Bytes zipHead = {0x50, 0x4B, 0x03, 0x04};
const Bytes header = concat({toBytes("VORKSF"), {0x00}});
const std::string cryptoError = "Cryptographic error: Error verifying signature\n";

Bytes payload(const Bytes& data = zipHead) {
    return Pack::record(Pack::PayloadRecord, data);
}
Bytes metadata(const std::string& json, std::uint16_t version = 1) {
    return Pack::record(Pack::MetadataRecord, Pack::metadataData(json, version));
}

/// The fixture folder being written: every file of a case, and the table at the end.
class Fixtures {
public:
    Fixtures(fs::path folder, const Pack::SigningKey& key) : folder(std::move(folder)), key(key) {}

    /// A case whose package is `package`; verify() must return one of `statuses` and print nothing.
    VerifierCase& add(const std::string& name, const Bytes& package, std::vector<int> statuses) {
        VerifierCase& c = cases.emplace_back();
        c.name = name;
        c.package = file(".spkg", package);
        c.statuses = std::move(statuses);
        c.message = "";
        return c;
    }
    /// A genuine package signed over `region`, its block in `form`, that must give `json` (none
    /// without a metadata record) and `payloadData`.
    VerifierCase& genuine(const std::string& name, const Bytes& region,
                          const std::optional<std::string>& json, const Bytes& payloadData,
                          LengthForm form = LengthForm::Shortest) {
        return genuinePackage(name, Pack::signedPackage(key, region, form), json, payloadData);
    }
    VerifierCase& genuinePackage(const std::string& name, const Bytes& package,
                                 const std::optional<std::string>& json, const Bytes& payloadData) {
        VerifierCase& c = add(name, package, {0});
        c.hasMetadata = json.has_value();
        c.metadata = file(".json", toBytes(json.value_or("")));
        c.payload = file(".zip", payloadData);
        return c;
    }
    /// Writes the next file of the current case; returns its name in the folder.
    std::string file(const std::string& suffix, const Bytes& bytes) {
        std::string name = "case-" + std::to_string(cases.size()) + suffix;
        write(name, bytes);
        return name;
    }
    void write(const std::string& name, const Bytes& bytes) const {
        if (!spkg_test::writeBytes(folder / name, bytes)) {
            throw std::runtime_error("cannot write " + (folder / name).string());
        }
    }
    void writeTable() const {
        spkg_test::writeFixtureTable(folder / spkg_test::fixtureTableName, {cases.begin(), cases.end()});
    }

private:
    fs::path folder;
    const Pack::SigningKey& key;
    std::deque<VerifierCase> cases; // references handed out stay valid
};

/// The signature block over `region`, with `extraInside` zero bytes added inside its SEQUENCE.
Bytes blockOver(const Pack::SigningKey& key, const Bytes& region, std::size_t extraInside = 0) {
    return Pack::reencodeSignature(key.signDigest(Pack::sha256(region)), LengthForm::Shortest, extraInside);
}

void genuinePackages(Fixtures& fixtures) {
    fixtures.genuine("metadata text and payload read back", concat({payload(), metadata("{}")}), "{}",
                     zipHead);
    fixtures.genuine("without a metadata record no metadata is copied", payload(), std::nullopt, zipHead);
    const Bytes second = concat({zipHead, toBytes("second")});
    fixtures.genuine("the last record of a type counts",
                     concat({payload(toBytes("not a zip")), metadata("{\"a\":1}"), payload(second),
                             metadata("{\"b\":2}")}),
                     "{\"b\":2}", second);
    fixtures.genuine("records in either order", concat({metadata("{ }"), payload()}), "{ }", zipHead);

    Bytes large = zipHead;
    large.resize(2 * 1024 * 1024 + 12345);
    for (std::size_t i = 4; i < large.size(); ++i) {
        large[i] = static_cast<unsigned char>(i * 7 + i / 1000);
    }
    fixtures.genuine("payload larger than one piece", concat({payload(large), metadata("{}")}), "{}", large);

    for (const auto& [form, name] : {std::pair{LengthForm::Short, "short"},
                                     {LengthForm::Long81, "81"},
                                     {LengthForm::Long82, "82"},
                                     {LengthForm::Long83, "83"}}) {
        fixtures.genuine(std::string("header length form ") + name, payload(), std::nullopt, zipHead, form);
    }
}

// The record rules, each with the smallest region that breaks or keeps it; all regions are signed.
void recordRules(Fixtures& fixtures, const Pack::SigningKey& key) {
    struct Rule {
        const char* name;
        Bytes region;
        int status;
    };
    const std::vector<Rule> rules = {
        {"empty region", {}, 5},
        {"metadata only", metadata("{}"), 5},
        {"payload of 3 bytes", payload({0x50, 0x4B, 0x03}), 5},
        {"payload not a ZIP", payload(toBytes("PK\x03\x05")), 5},
        {"record type 02 after a complete payload", concat({payload(), Pack::record(2, {})}), 5},
        {"record type FF first", concat({Pack::record(0xFF, {}), payload()}), 5},
        {"metadata of 3 bytes", concat({payload(), Pack::record(1, {0x01, 0x00, 0x7B})}), 5},
        {"metadata of 1 byte", concat({payload(), Pack::record(1, {0x01})}), 5},
        {"metadata of 0 bytes", concat({payload(), Pack::record(1, {})}), 5},
        {"metadata version 2", concat({payload(), metadata("{}", 2)}), 5},
        {"metadata version 256", concat({payload(), metadata("{}", 256)}), 5},
        {"metadata version 0", concat({payload(), metadata("{}", 0)}), 5},
        {"JSON text ending in a line break", concat({payload(), metadata("{}\n")}), 5},
        {"JSON array", concat({payload(), metadata("[]")}), 5},
        {"JSON text of one brace", concat({payload(), metadata("{")}), 5},
        {"header cut short at the end", concat({payload(), {0x01, 0x00, 0x00}}), 5},
        {"data running past the end", Pack::record(0, zipHead, 5), 5},
        {"data length FFFFFFFF", Pack::record(0, zipHead, 0xFFFFFFFF), 5},
        {"data shorter than declared, then more records", concat({Pack::record(0, zipHead, 9), payload()}),
         5},
        {"trailing zero byte", concat({payload(), {0x00}}), 5},
    };
    for (const Rule& rule : rules) {
        fixtures.add("record rule: " + std::string(rule.name), Pack::signedPackage(key, rule.region),
                     {rule.status});
    }
    fixtures.genuine("record rule: payload of exactly the ZIP signature", payload(), std::nullopt, zipHead);
    fixtures.genuine("record rule: metadata of 4 bytes",
                     concat({payload(), Pack::record(1, {0x01, 0x00, 0x7B, 0x7D})}), "{}", zipHead);
    // The metadata record is noted before its contents are checked.
    fixtures
        .add("metadata noted though its text fails",
             Pack::signedPackage(key, concat({payload(), metadata("{]")})), {5})
        .hasMetadata = true;
    fixtures
        .add("metadata noted though its version fails",
             Pack::signedPackage(key, concat({payload(), Pack::record(1, {0x00, 0x01, 0x7B, 0x7D})})), {5})
        .hasMetadata = true;
}

void headerFaults(Fixtures& fixtures, const Pack::SigningKey& key) {
    const Bytes region = payload();
    const Bytes block = blockOver(key, region);
    const std::vector<std::pair<const char*, Bytes>> faults = {
        {"empty file", {}},
        {"five bytes of the magic", toBytes("VORKS")},
        {"magic alone", toBytes("VORKSF")},
        {"magic and type byte alone", header},
        {"wrong first byte", concat({toBytes("WORKSF"), {0x00}, block, region})},
        {"wrong last magic byte", concat({toBytes("VORKSG"), {0x00}, block, region})},
        {"signature type 01", concat({toBytes("VORKSF"), {0x01}, block, region})},
        {"block of tag 31", concat({header, {0x31}, Bytes(block.begin() + 1, block.end()), region})},
        {"block 30 03 and three bytes", concat({header, {0x30, 0x03, 0x02, 0x01, 0x01}, region})},
        {"block 30 80", concat({header, {0x30, 0x80}, Bytes(70, 0x02), region})},
        {"block 30 84", concat({header, {0x30, 0x84, 0x00, 0x00, 0x00, 0x46}, block, region})},
        {"block 30 85", concat({header, {0x30, 0x85}, Bytes(70, 0x02), region})},
        {"block 30 FF", concat({header, {0x30, 0xFF}, Bytes(70, 0x02), region})},
    };
    for (const auto& [name, package] : faults) {
        fixtures.add(std::string("header fault: ") + name, package, {3});
    }

    // Every cut inside the header and the signature block: malformed (3) or not matching (4).
    const Bytes whole = concat({header, block, region});
    for (std::size_t cut = header.size(); cut < header.size() + 40; ++cut) {
        fixtures
            .add("package ending inside its signature at byte " + std::to_string(cut),
                 Bytes(whole.begin(), whole.begin() + static_cast<long>(cut)), {3, 4})
            .message.reset();
    }
}

void keysAndCryptography(Fixtures& fixtures, const Pack::SigningKey& key) {
    VerifierCase& missing = fixtures.add("missing package, whatever the key", {}, {3});
    missing.package = "absent";
    missing.key = "absent-key";

    const Bytes unverifiable = concat({header, Bytes(20, 0xEE)});
    for (const char* unusable : {"absent-key", "rsa.pub.pem", "rsa.pub.der", "private.pkcs8.pem"}) {
        fixtures.add(std::string("unusable key ") + unusable, unverifiable, {2}).key = unusable;
    }
    for (const char* montgomery : {"x25519.pub.pem", "x448.pub.pem"}) {
        VerifierCase& c = fixtures.add(std::string("Montgomery key ") + montgomery,
                                       Pack::signedPackage(key, payload()), {3});
        c.key = montgomery;
        c.message = cryptoError;
    }

    const Bytes region = payload();
    fixtures.add("signature of OCTET STRINGs", concat({header, fromHex("3006040100040100"), region}), {3})
        .message = cryptoError;
    fixtures
        .add("extra byte inside a matching signature", concat({header, blockOver(key, region, 1), region}),
             {3})
        .message = cryptoError;
    fixtures.add("extra byte inside a mismatching signature",
                 concat({header, blockOver(key, toBytes("other data"), 1), region}), {4});

    // The checks run in their fixed order.
    fixtures.add("a bad header beats a missing key", toBytes("NOTAPKG"), {3}).key = "absent-key";
    fixtures.add("a bad key beats a bad signature block", concat({header, {0x30, 0x84}}), {2}).key =
        "absent-key";
    fixtures.add("a mismatching signature beats bad records",
                 concat({header, blockOver(key, toBytes("other")), Pack::record(7, {})}), {4});
}

void changedContents(Fixtures& fixtures, const Pack::SigningKey& key) {
    const Bytes region = concat({payload(), metadata("{}")});
    const Bytes genuine = Pack::signedPackage(key, region);
    const std::size_t start = genuine.size() - region.size();
    for (std::size_t i = start; i < genuine.size(); ++i) {
        Bytes changed = genuine;
        changed[i] ^= 0x01;
        fixtures.add("signed region changed at byte " + std::to_string(i), changed, {4});
    }
}

// The smallest package: a 4-byte payload and "{}" on a curve whose r and s encode in 32 bytes.
void workedExample(Fixtures& fixtures, const Pack::SigningKey& key) {
    const Bytes region = concat({payload(), metadata("{}")});
    if (region != fromHex("0004000000504B0304010400000001007B7D")) {
        throw std::runtime_error("worked example: the records are not the 18 bytes expected");
    }
    Bytes block;
    for (int attempt = 0; attempt < 200 && block.size() != 70; ++attempt) {
        Bytes candidate = key.signDigest(Pack::sha256(region));
        if (candidate.size() == 70 && candidate[2] == 0x02 && candidate[3] == 0x20) {
            block = candidate;
        }
    }
    const Bytes package = concat({header, block, region});
    if (package.size() != 95 ||
        Bytes(package.begin(), package.begin() + 9) != fromHex("564F524B5346003044") || package[43] != 0x02 ||
        package[44] != 0x20) {
        throw std::runtime_error("worked example: no 95-byte package with 32-byte r and s in 200 signatures");
    }
    fixtures.genuinePackage("worked example of 95 bytes", package, "{}", zipHead);
}

// A signed region of 2 GiB is refused before hashing; one byte less is hashed (and its zeros do not
// match). The copies are sparse: only the written bytes take space.
void sizeLimit(Fixtures& fixtures, const Pack::SigningKey& key) {
    const Bytes region = payload();
    const Bytes package = concat({header, blockOver(key, region), region});
    const std::uint64_t start = package.size() - region.size();
    fixtures.add("signed region of 2 GiB", package, {3}).growTo = start + (std::uint64_t{1} << 31);
    fixtures.add("signed region of 2 GiB less one byte", package, {4}).growTo =
        start + (std::uint64_t{1} << 31) - 1;
}

/// The text of a file in the fixture folder (the test keys copied there).
std::string fixtureText(const fs::path& folder, const char* name) {
    std::ifstream file(folder / name, std::ios::binary);
    std::ostringstream text;
    if (!file || !(text << file.rdbuf())) {
        throw std::runtime_error("cannot read " + (folder / name).string());
    }
    return text.str();
}

// Key files of several keys. Each ring is tried with a package signed by the key named (from the
// file and through a pipe: the digest is taken once), one signed by a key outside the ring, and
// one whose block does not read as a signature; a ring that must be refused gives 2 for all three.
void keyrings(Fixtures& fixtures, const Pack::SigningKey& key, const fs::path& folder) {
    const Pack::SigningKey second = Pack::generateKey("secp256r1");
    const Pack::SigningKey outsider = Pack::generateKey("secp256r1");
    const Pack::SigningKey p384 = Pack::generateKey("secp384r1");
    const Pack::SigningKey brainpool = Pack::generateKey("brainpoolP256r1");
    const Pack::SigningKey k1 = Pack::generateKey("secp256k1");
    const Pack::SigningKey p224 = Pack::generateKey("secp224r1");
    const std::string a = key.publicKeyPem();
    const std::string b = second.publicKeyPem();
    const std::string broken = "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n";
    const std::string five =
        p384.publicKeyPem() + brainpool.publicKeyPem() + k1.publicKeyPem() + p224.publicKeyPem() + b;
    std::string fifteen;
    for (int i = 0; i < 15; ++i) {
        fifteen += Pack::generateKey("secp256r1").publicKeyPem();
    }
    const std::string x25519 = fixtureText(folder, "x25519.pub.pem");
    const std::string rsa = fixtureText(folder, "rsa.pub.pem");

    struct Ring {
        const char* name;
        Bytes file;
        const Pack::SigningKey* signer; ///< null: the ring is refused
    };
    const std::vector<Ring> rings = {
        {"one key", toBytes(a), &key},
        {"two keys, the first signing", toBytes(a + b), &key},
        {"two keys, the second signing", toBytes(a + b), &second},
        {"three curves, the last signing",
         toBytes(p384.publicKeyPem() + brainpool.publicKeyPem() + k1.publicKeyPem()), &k1},
        {"three curves, the middle signing",
         toBytes(p384.publicKeyPem() + brainpool.publicKeyPem() + k1.publicKeyPem()), &brainpool},
        // From four keys on, the keys after the first that cannot have signed are found by
        // recovering the signer's key from the signature, once per curve (not on secp224r1).
        {"five curves, the last signing", toBytes(five), &second},
        {"five curves, the second signing", toBytes(five), &brainpool},
        {"five curves, the fourth signing, on a curve checked key by key", toBytes(five), &p224},
        {"16 keys, the last signing", toBytes(fifteen + b), &second},
        {"one DER key", key.publicKeyDer(), &key},
        {"text before, between and after the blocks",
         toBytes("trusted keys\n" + a + "next: the new key\r\n" + b + "end\n"), &second},
        {"a broken block first", toBytes(broken + a + b), nullptr},
        {"a broken block in the middle", toBytes(a + broken + b), nullptr},
        {"a broken block last", toBytes(a + b + broken), nullptr},
        {"a block cut short last", toBytes(a + b.substr(0, b.size() / 2)), nullptr},
        {"17 keys", toBytes(a + fifteen + b), nullptr},
        {"an RSA key beside", toBytes(a + rsa), nullptr},
        {"an x25519 key beside", toBytes(a + x25519), nullptr},
        {"a private key block beside", toBytes(a + key.privateKeyPem()), nullptr},
        {"empty file", {}, nullptr},
        {"text without a block", toBytes("no key here\n"), nullptr},
        // A block whose boundary lost a dash is no block: the file is refused rather than trusted
        // with one key fewer.
        {"a BEGIN line that lost a dash, last", toBytes(a + b.substr(1)), nullptr},
        {"a BEGIN line that lost a dash, in the middle", toBytes(a + b.substr(1) + b), nullptr},
        {"an END line that lost a dash, first",
         toBytes(a.substr(0, a.find("-----END")) + a.substr(a.find("-----END") + 1) + b), nullptr},
        {"text with dashes and END between the blocks", toBytes(a + "---- END of the old key ----\n" + b),
         nullptr},
        {"a NUL byte before the first of two blocks", toBytes(std::string(1, '\0') + a + b), nullptr},
        {"a NUL byte between and after the blocks",
         toBytes(a + std::string(1, '\0') + b + std::string(1, '\0')), &second},
    };
    const Bytes region = concat({payload(), metadata("{\"ring\":1}")});
    const Bytes forged = Pack::signedPackage(outsider, region);
    const Bytes malformed = concat({header, fromHex("3006040100040100"), region});
    for (std::size_t i = 0; i < rings.size(); ++i) {
        const Ring& ring = rings[i];
        const std::string keyFile = "ring-" + std::to_string(i) + ".pem";
        fixtures.write(keyFile, ring.file);
        const std::string name = std::string("keyring ") + ring.name;
        if (ring.signer == nullptr) {
            for (const auto& [what, package] : {std::pair{"genuine", Pack::signedPackage(key, region)},
                                                {"forged", forged},
                                                {"malformed block", malformed}}) {
                fixtures.add(name + ": " + what, package, {2}).key = keyFile;
            }
            continue;
        }
        fixtures
            .genuinePackage(name + ": genuine", Pack::signedPackage(*ring.signer, region), "{\"ring\":1}",
                            zipHead)
            .key = keyFile;
        fixtures.add(name + ": forged", forged, {4}).key = keyFile;
        VerifierCase& bad = fixtures.add(name + ": malformed block", malformed, {3});
        bad.key = keyFile;
        bad.message = cryptoError;
    }

    // Without a match the first key decides: a signature by the second key with a byte too many
    // inside its SEQUENCE mismatches the first key (4); put first, that key makes it a read error.
    const Bytes overlong = concat({header, blockOver(second, region, 1), region});
    fixtures.write("ring-ab.pem", toBytes(a + b));
    fixtures.write("ring-ba.pem", toBytes(b + a));
    fixtures.add("keyring: a read error by a later key leaves the first key's mismatch", overlong, {4}).key =
        "ring-ab.pem";
    VerifierCase& first = fixtures.add("keyring: a read error by the first key decides", overlong, {3});
    first.key = "ring-ba.pem";
    first.message = cryptoError;
}

/// Copies the unusable keys the tests name from the OpenSSL-made test keys.
void copyTestKeys(const fs::path& testKeys, const fs::path& out) {
    for (const char* name :
         {"rsa.pub.pem", "rsa.pub.der", "private.pkcs8.pem", "x25519.pub.pem", "x448.pub.pem"}) {
        fs::copy_file(testKeys / name, out / name);
    }
}

void writeFixtures(const fs::path& out, const fs::path& testKeys) {
    fs::remove_all(out);
    fs::create_directories(out);
    copyTestKeys(testKeys, out);
    const Pack::SigningKey key = Pack::generateKey("prime256v1");
    Fixtures fixtures(out, key);
    fixtures.write("key.pem", toBytes(key.publicKeyPem()));
    genuinePackages(fixtures);
    recordRules(fixtures, key);
    headerFaults(fixtures, key);
    keysAndCryptography(fixtures, key);
    changedContents(fixtures, key);
    workedExample(fixtures, key);
    sizeLimit(fixtures, key);
    keyrings(fixtures, key, out);
    fixtures.writeTable();
    fixtures.write("stamp", {});
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: make_verifier_fixtures OUTDIR TESTKEYSDIR\n";
        return 1;
    }
    try {
        writeFixtures(argv[1], argv[2]);
    } catch (const std::exception& error) {
        std::cerr << "make_verifier_fixtures: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
