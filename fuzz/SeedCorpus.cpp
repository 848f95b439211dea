// SPDX-License-Identifier: Apache-2.0
// Writes the seed corpora of the fuzz targets with the tests' package forge (tests/support/PackageForge).
//
// Usage: spkg_fuzz_seeds SIGNING_KEY.pem OUTDIR
// Writes OUTDIR/command_line/, OUTDIR/package/ (packages signed with the key),
// OUTDIR/signed_records/ and OUTDIR/after_signature/ (signed regions alone), and OUTDIR/inspect/,
// OUTDIR/reader/ and OUTDIR/agreement/ (packages, some with real ZIP payloads), then OUTDIR/stamp.

#include "support/Bytes.h"
#include "support/PackageForge.h"

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace Pack = Korvane::Tavrosk::Pack;
using Pack::Bytes;

namespace {

using spkg_test::concat;
using spkg_test::toBytes;

void writeFile(const std::filesystem::path& path, const Bytes& bytes) {
    // A false result becomes an exception, which main() catches, so one failed write ends the run
    // with status 1 before the stamp is written.
    if (!spkg_test::writeBytes(path, bytes)) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

/// Argument vectors, each piece ended by a NUL byte.
std::vector<Bytes> commandLines() {
    // Each vector begins with the program's own name, the place argv[0] has in a real call.
    const std::vector<std::vector<std::string>> vectors = {
        {"spkg-verify"},
        {"/usr/bin/spkg-verify", "-h"},
        {"spkg-verify", "--version"},
        {"./spkg-verify", "package.spkg", "key.pem"},
        {"spkg-verify", "-m", "-", "-o", "payload.zip", "package.spkg", "key.pem"},
        {"spkg-verify", "--metadata", "meta.json", "--output", "out.zip", "package.spkg", "key.der"},
        {"spkg-verify", "-hv", "-o"},
        {"spkg-verify", "-vm", "x", "a", "b", "c"},
        {"spkg-verify", "--", "-", "--unknown"},
    };
    std::vector<Bytes> seeds;
    for (const auto& arguments : vectors) {
        Bytes seed;
        for (const std::string& argument : arguments) {
            seed.insert(seed.end(), argument.begin(), argument.end());
            seed.push_back(0);
        }
        // Drops the NUL after the last argument, so NUL bytes only separate arguments:
        // "spkg-verify" and "--version" give 11 + 1 + 9 = 21 bytes. Each vector above must hold at
        // least one argument, because pop_back() on an empty seed is undefined.
        seed.pop_back();
        seeds.push_back(seed);
    }
    return seeds;
}

/// Signed regions: well-formed ones and ones that each break one rule of the records.
std::vector<Bytes> signedRegions() {
    // Only the four signature bytes at the front are those of a ZIP file; the text after them is
    // no archive structure. Payloads that have a directory come from zipArchive().
    const Bytes zip = toBytes("PK\x03\x04 a small archive");
    const Bytes json = Pack::metadataData(R"({"version":"1.2.3","device":"k7"})");
    // The order matters: packages() takes the second entry, a payload followed by metadata, as the
    // base of its variations. Inserting a region before it changes what those variations are built
    // on, and also shifts the numbers in the seed file names.
    return {
        Pack::record(Pack::PayloadRecord, zip),
        concat({Pack::record(Pack::PayloadRecord, zip), Pack::record(Pack::MetadataRecord, json)}),
        concat({Pack::record(Pack::MetadataRecord, Pack::metadataData("{}")),
                Pack::record(Pack::PayloadRecord, zip)}),
        concat({Pack::record(Pack::PayloadRecord, toBytes("not a zip")),
                Pack::record(Pack::PayloadRecord, zip)}),
        concat({Pack::record(Pack::PayloadRecord, zip), Pack::record(Pack::MetadataRecord, json),
                Pack::record(Pack::MetadataRecord, Pack::metadataData("{\"b\":2}"))}),
        Pack::record(Pack::PayloadRecord, toBytes("PK\x03")),
        Pack::record(Pack::PayloadRecord, zip, 1000),
        concat({Pack::record(Pack::PayloadRecord, zip),
                Pack::record(Pack::MetadataRecord, Pack::metadataData("{}", 2))}),
        concat({Pack::record(Pack::PayloadRecord, zip), Pack::record(Pack::MetadataRecord, toBytes("\x01"))}),
        concat({Pack::record(Pack::PayloadRecord, zip), Pack::record(2, toBytes("?"))}),
        concat({Pack::record(Pack::PayloadRecord, zip), toBytes("\x01\x02")}),
        Pack::record(Pack::MetadataRecord, json),
        Bytes{},
    };
}

/// Whole packages: each signed region in the usual form, then variations of the signature block.
std::vector<Bytes> packages(const Pack::SigningKey& key, const std::vector<Bytes>& regions) {
    // With the 13 regions of signedRegions(), seeds 0 to 12 are the regions signed as they are,
    // and the eight variations follow as seeds 13 to 20.
    std::vector<Bytes> seeds;
    for (const Bytes& region : regions) {
        seeds.push_back(Pack::signedPackage(key, region));
    }
    // The index is not checked, so the caller must pass at least two regions.
    const Bytes& region = regions[1];
    // Signed once and reused, so the re-encoded variations carry the same signature over the same
    // region and differ only in how it is wrapped.
    const Bytes signature = key.signDigest(Pack::sha256(region));
    for (const auto form : {Pack::LengthForm::Long81, Pack::LengthForm::Long82, Pack::LengthForm::Long83}) {
        seeds.push_back(Pack::assemble(Pack::reencodeSignature(signature, form), region));
    }
    seeds.push_back(
        Pack::assemble(Pack::reencodeSignature(signature, Pack::LengthForm::Shortest, 3), region));
    seeds.push_back(Pack::assemble(signature, region, 1));
    Bytes tampered = Pack::signedPackage(key, region);
    // The bit is flipped after signing and the signature is not made again, so it still belongs to
    // the unchanged bytes.
    tampered.back() ^= 0x01;
    seeds.push_back(tampered);
    // With an empty region, the ten bytes cut off below come from what stands before the signed
    // region, not from the region itself. The package must be at least ten bytes long, or the
    // unsigned subtraction would wrap to a huge size.
    Bytes truncated = Pack::assemble(signature, Bytes{});
    truncated.resize(truncated.size() - 10);
    seeds.push_back(truncated);
    seeds.push_back(Bytes(Korvane::Tavrosk::Format::magic.begin(), Korvane::Tavrosk::Format::magic.end()));
    return seeds;
}

/// A ZIP archive of one stored entry: local header, central directory, end record.
Bytes zipArchive(const std::string& name, const std::string& content) {
    // Little-endian, as ZIP stores its numbers: le(70, 4) gives the bytes 46 00 00 00 in hex. Bits
    // above `count` bytes are dropped silently.
    auto le = [](std::size_t value, int count) {
        Bytes bytes;
        for (int i = 0; i < count; ++i) {
            bytes.push_back(static_cast<unsigned char>(value >> (8 * i)));
        }
        return bytes;
    };
    // These 14 bytes stand in the same order in the local header and in the central directory
    // entry, so both are built from one copy: a zero checksum field, the two sizes, which are
    // equal because the entry is stored uncompressed, and the name length.
    const Bytes sizes = concat({le(0, 4), le(content.size(), 4), le(content.size(), 4), le(name.size(), 2)});
    // The explicit length keeps the NUL bytes; a std::string made from the literal alone would end
    // at the first one. The fixed part comes to 14 + 14 + 2 = 30 bytes, the size of a ZIP local
    // header.
    const Bytes local = concat({toBytes(std::string("PK\x03\x04\x14\0\0\0\0\0\0\0\0\0", 14)), sizes, le(0, 2),
                                toBytes(name), toBytes(content)});
    // Fixed part of 16 + 14 + 12 + 4 = 46 bytes. The last four are the offset of the local header,
    // zero because it opens the archive.
    const Bytes central = concat({toBytes(std::string("PK\x01\x02\x14\0\x14\0\0\0\0\0\0\0\0\0", 16)), sizes,
                                  Bytes(12, 0), le(0, 4), toBytes(name)});
    // The end record gives one entry, the directory's size, and its offset, which equals
    // local.size() because the directory follows the local part directly. It takes 22 bytes with
    // no archive comment.
    return concat({local, central, toBytes(std::string("PK\x05\x06", 4)), le(0, 4), le(1, 2), le(1, 2),
                   le(central.size(), 4), le(local.size(), 4), le(0, 2)});
}

/// Packages for the inspector: the verifier's seeds and packages whose payloads are real archives.
std::vector<Bytes> inspectedPackages(const Pack::SigningKey& key, const std::vector<Bytes>& regions) {
    std::vector<Bytes> seeds = packages(key, regions);
    const Bytes zip = zipArchive("update/readme.txt", "Hello from the update.\n");
    const Bytes json = Pack::metadataData(R"({"version":"1.2.3"})");
    seeds.push_back(Pack::signedPackage(
        key, concat({Pack::record(Pack::PayloadRecord, zip), Pack::record(Pack::MetadataRecord, json)})));
    Bytes cutDirectory = zip;
    // The archive is 70 bytes of local part, 63 of directory and 22 of end record, 155 in all.
    // Cutting 30 removes the whole end record and the last 8 bytes of the name in the directory.
    // The cut is made before signing, so the signature covers the shortened archive.
    cutDirectory.resize(cutDirectory.size() - 30);
    seeds.push_back(Pack::signedPackage(key, Pack::record(Pack::PayloadRecord, cutDirectory)));
    return seeds;
}

void writeCorpus(const std::filesystem::path& folder, const std::vector<Bytes>& seeds) {
    // A folder that already exists is accepted and not emptied, so files of an earlier, longer
    // list stay beside the new ones.
    std::filesystem::create_directories(folder);
    for (std::size_t index = 0; index < seeds.size(); ++index) {
        writeFile(folder / ("seed-" + std::to_string(index)), seeds[index]);
    }
}

} // namespace

int main(int argc, char* argv[]) {
    if (argc != 3) {
        std::cerr << "usage: spkg_fuzz_seeds SIGNING_KEY.pem OUTDIR" << std::endl;
        return 1;
    }
    try {
        const Pack::SigningKey key = Pack::SigningKey::load(argv[1]);
        const std::filesystem::path out = argv[2];
        const std::vector<Bytes> regions = signedRegions();
        writeCorpus(out / "command_line", commandLines());
        // The bare regions go to two targets unsigned; packages() wraps the same regions in
        // signatures for the package targets.
        writeCorpus(out / "signed_records", regions);
        writeCorpus(out / "after_signature", regions);
        writeCorpus(out / "package", packages(key, regions));
        const std::vector<Bytes> inspected = inspectedPackages(key, regions);
        writeCorpus(out / "inspect", inspected);
        writeCorpus(out / "reader", inspected);
        writeCorpus(out / "agreement", inspected);
        // Signed with the second key of the key file of several keys (keys/several.pem).
        writeCorpus(out / "inspect_keys", inspected);
        // Written last, so a run that fails on an earlier step does not write it.
        writeFile(out / "stamp", Bytes{});
    } catch (const std::exception& error) {
        std::cerr << "spkg_fuzz_seeds: " << error.what() << std::endl;
        return 1;
    }
    return 0;
}
