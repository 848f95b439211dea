// SPDX-License-Identifier: Apache-2.0
#include "write/PackageWriter.h"

#include "format/PackageEncoder.h"
#include "input/InputFile.h"
#include "keys/DeviceKeys.h"
#include "keys/SignatureConverter.h"
#include "write/OutputFile.h"
#include "write/PackageInputs.h"
#include "write/RegionCheck.h"
#include "write/Sha256Stream.h"

#include <algorithm>
#include <optional>

namespace Korvane::Tavrosk::Pack {

namespace {

constexpr std::uint64_t largestSignatureFile = std::uint64_t{1} << 16;

/// Hands a region's bytes out once, in order, to a consumer.
using RegionStream = std::function<void(const InputFile::Consumer&)>;

/// The writer's one pass over a signed region, as the verifier makes its own: hashes the bytes,
/// reads them through `check` when one is given, and writes them to `output` when one is given.
/// Returns the region's digest; throws PackError when a read or a write fails.
Bytes passOver(const RegionStream& stream, RegionCheck* check, OutputFile* output) {
    Sha256Stream hash;
    stream([&](const unsigned char* data, std::size_t length) {
        hash.update(data, length);
        if (check != nullptr) {
            check->take(data, length);
        }
        if (output != nullptr) {
            output->write(data, length);
        }
    });
    return hash.finish();
}

/// Throws PackError when the region that `check` read is not well formed: an input changed after
/// its checks.
void refuseMalformed(RegionCheck& check) {
    if (std::string fault = check.finish(); !fault.empty()) {
        throw PackError("an input changed while it was being packed: the package would not be well formed (" +
                        fault + ")");
    }
}

/// Writes the package start and the region behind it to `output`, reading the region again, and
/// refuses to go on when it no longer hashes to `digest` (an input changed after it was signed) or
/// does not make a well-formed package.
void writePackage(OutputFile& output, const Bytes& start, std::uint64_t regionSize,
                  const RegionStream& stream, const Bytes& digest) {
    RegionCheck check(start, regionSize);
    output.write(start);
    if (passOver(stream, &check, &output) != digest) {
        throw PackError("an input changed while it was being packed");
    }
    refuseMalformed(check);
}

/// Refuses a signature file that is all printable text: hexadecimal, base64 or PEM, as signing
/// services return signatures, is never a DER or raw r||s signature, whatever its length.
void refuseText(const InputFile& signatureFile, const Bytes& signature) {
    const bool text =
        !signature.empty() && std::all_of(signature.begin(), signature.end(), [](unsigned char c) {
            return (c >= 0x20 && c < 0x7F) || c == '\t' || c == '\n' || c == '\r';
        });
    if (text) {
        throw PackError(signatureFile.describe() +
                        " is text (hexadecimal, base64 or PEM?), not a signature: decode it to DER or raw "
                        "r||s first (hexadecimal: xxd -r -p; base64: base64 -d)");
    }
}

void checkRegionSize(const InputFile& region) {
    if (region.size() == 0) {
        throw PackError(region.describe() + " is empty: a signed region holds at least a payload record");
    }
    PackageInputs::refuseOversizedRegion(region.describe() + " is", region.size());
}

} // namespace

void PackageWriter::writeSigned(const PackRequest& request, const DigestSigner& sign) {
    PackageInputs inputs(request);
    std::vector<const InputFile*> files = inputs.files();
    std::optional<InputFile> keyFile;
    if (!request.keyPath.empty()) {
        files.push_back(&keyFile.emplace(request.keyPath, "key"));
    }
    std::optional<InputFile> pinFile;
    if (!request.pinPath.empty()) {
        files.push_back(&pinFile.emplace(request.pinPath, "PIN file"));
    }
    OutputFile output(request.outputPath, files);
    const RegionStream region = [&](const InputFile::Consumer& consume) { inputs.streamRegion(consume); };
    const Bytes digest = passOver(region, nullptr, nullptr);
    writePackage(output, Format::packageStart(sign(digest)), inputs.regionSize(), region, digest);
    output.sync();
    output.commit();
}

void PackageWriter::writeUnsigned(const PackRequest& request, const DigestAnnouncer& announce) {
    PackageInputs inputs(request);
    OutputFile output(request.outputPath, inputs.files());
    RegionCheck check(inputs.regionSize());
    const Bytes digest =
        passOver([&](const InputFile::Consumer& consume) { inputs.streamRegion(consume); }, &check, &output);
    refuseMalformed(check);
    output.sync();
    announce(digest);
    output.commit();
}

void PackageWriter::assemble(const AssemblyRequest& request) {
    InputFile region(request.regionPath, "region");
    checkRegionSize(region);
    InputFile signatureFile(request.signaturePath, "signature");
    signatureFile.refuseLargerThan(largestSignatureFile);
    Bytes signature = signatureFile.readAt(0, static_cast<std::size_t>(signatureFile.size()));
    refuseText(signatureFile, signature);
    std::optional<DeviceKeys> keys;
    std::optional<InputFile> keyFile;
    if (!request.publicKeyPath.empty()) {
        keys.emplace(DeviceKeys::load(request.publicKeyPath));
        keyFile.emplace(request.publicKeyPath, "public key");
    }
    // Raw r‖s is read at the keys' size; keys on curves of different sizes take it at any curve's.
    Bytes der = SignatureConverter::toDer(signature, keys ? keys->scalarSize() : std::nullopt);

    const Bytes start = Format::packageStart(der);
    const RegionStream regionBytes = [&](const InputFile::Consumer& consume) { region.stream(consume); };
    RegionCheck check(start, region.size());
    const Bytes digest = passOver(regionBytes, &check, nullptr);
    if (std::string fault = check.finish(); !fault.empty()) {
        throw PackError(region.describe() + " does not make a well-formed package: " + fault);
    }
    if (keys && !keys->firstMatch(digest, der)) {
        throw PackError(signatureFile.describe() + " does not match " + region.describe() + " under " +
                        (keys->size() == 1 ? std::string("public key ")
                                           : "any of the " + std::to_string(keys->size()) + " keys of ") +
                        inQuotes(request.publicKeyPath));
    }
    std::vector<const InputFile*> files = {&region, &signatureFile};
    if (keyFile) {
        files.push_back(&*keyFile);
    }
    OutputFile output(request.outputPath, files);
    writePackage(output, start, region.size(), regionBytes, digest);
    output.sync();
    output.commit();
}

} // namespace Korvane::Tavrosk::Pack
