#include "write/PackageWriter.h"

#include "format/PackageEncoder.h"
#include "keys/SignatureConverter.h"
#include "keys/TrustedKeys.h"
#include "write/InputFile.h"
#include "write/OutputFile.h"
#include "write/PackageInputs.h"
#include "write/RegionCheck.h"
#include "write/Sha256Stream.h"

#include <algorithm>
#include <optional>

namespace Korvane::Tavrosk::Pack {

namespace {

constexpr std::uint64_t largestSignatureFile = std::uint64_t{1} << 16;

/// Throws PackError when the region that `check` read is not well formed: an input changed after
/// its checks.
void refuseMalformed(RegionCheck& check) {
    if (std::string fault = check.finish(); !fault.empty()) {
        throw PackError("an input changed while it was being packed: the package would not be well formed (" +
                        fault + ")");
    }
}

/// Copies the bytes `stream` hands out to `output` while hashing them again and reading them through
/// `check`, and refuses to go on when they no longer hash to `digest` (an input changed after it
/// was signed) or do not make a well-formed region.
void copyCheckingDigest(OutputFile& output, const std::function<void(const InputFile::Consumer&)>& stream,
                        const Bytes& digest, RegionCheck& check) {
    Sha256Stream rehash;
    stream([&](const unsigned char* data, std::size_t length) {
        rehash.update(data, length);
        check.take(data, length);
        output.write(data, length);
    });
    if (rehash.finish() != digest) {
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
    if (region.size() > Format::largestSignedRegion) {
        throw PackError(region.describe() + " is " + std::to_string(region.size()) +
                        " bytes; it must be below 2 GiB (2147483648 bytes)");
    }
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
    Bytes digest = inputs.regionDigest();
    const Bytes start = Format::packageStart(sign(digest));
    RegionCheck check(start, inputs.regionSize());
    output.write(start);
    copyCheckingDigest(
        output, [&](const InputFile::Consumer& consume) { inputs.streamRegion(consume); }, digest, check);
    output.sync();
    output.commit();
}

void PackageWriter::writeUnsigned(const PackRequest& request, const DigestAnnouncer& announce) {
    PackageInputs inputs(request);
    OutputFile output(request.outputPath, inputs.files());
    Sha256Stream hash;
    RegionCheck check(inputs.regionSize());
    inputs.streamRegion([&](const unsigned char* data, std::size_t length) {
        hash.update(data, length);
        check.take(data, length);
        output.write(data, length);
    });
    const Bytes digest = hash.finish();
    refuseMalformed(check);
    output.sync();
    announce(digest);
    output.commit();
}

void PackageWriter::assemble(const AssemblyRequest& request) {
    InputFile region(request.regionPath, "region");
    checkRegionSize(region);
    InputFile signatureFile(request.signaturePath, "signature");
    if (signatureFile.size() > largestSignatureFile) {
        throw PackError(signatureFile.describe() + " is too large (" + std::to_string(signatureFile.size()) +
                        " bytes)");
    }
    Bytes signature = signatureFile.readAt(0, static_cast<std::size_t>(signatureFile.size()));
    refuseText(signatureFile, signature);
    std::optional<TrustedKeys> keys;
    std::optional<InputFile> keyFile;
    if (!request.publicKeyPath.empty()) {
        keys.emplace(TrustedKeys::load(request.publicKeyPath));
        keyFile.emplace(request.publicKeyPath, "public key");
    }
    // Raw r‖s is read at the keys' size; keys on curves of different sizes take it at any curve's.
    Bytes der = SignatureConverter::toDer(signature, keys ? keys->scalarSize() : std::nullopt);

    const Bytes start = Format::packageStart(der);
    Sha256Stream hash;
    RegionCheck check(start, region.size());
    region.stream([&](const unsigned char* data, std::size_t length) {
        hash.update(data, length);
        check.take(data, length);
    });
    Bytes digest = hash.finish();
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
    RegionCheck recheck(start, region.size());
    output.write(start);
    copyCheckingDigest(
        output, [&](const InputFile::Consumer& consume) { region.stream(consume); }, digest, recheck);
    output.sync();
    output.commit();
}

} // namespace Korvane::Tavrosk::Pack
