#include "VerifyFile.h"

#include "Crypto.h"
#include "CryptoException.h"
#include "PublicKey.h"
#include "SHA256.h"

#include <mbedtls/asn1.h>
#include <mbedtls/ecp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <unistd.h>
#include <vector>

namespace Korvane::Tavrosk {
namespace {

constexpr std::array<char, 6> packageMagic = {'V', 'O', 'R', 'K', 'S', 'F'};
constexpr std::array<unsigned char, 4> zipLocalHeader = {0x50, 0x4B, 0x03, 0x04};
constexpr std::size_t blockHeaderBytes = 5;
constexpr std::size_t recordHeaderBytes = 5;
constexpr std::int64_t pieceBytes = 1024 * 1024;
constexpr std::int64_t largestSignedRegion = (std::int64_t{1} << 31) - 1;
constexpr std::uint16_t metadataVersion = 1;

/// Reads `count` bytes into `buffer`, which the caller cleared; true when all of them arrived.
bool readInto(std::istream& in, void* buffer, std::size_t count) {
    in.read(static_cast<char*>(buffer), static_cast<std::streamsize>(count));
    return in.gcount() == static_cast<std::streamsize>(count);
}

std::uint32_t littleEndian32(const unsigned char* bytes) {
    return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
           std::uint32_t{bytes[3]} << 24;
}

/// Passes a region of the stream to `consume` in pieces of at most 1 MiB, through one buffer.
/// `consume(data, count)` returns false to stop. False when a read came up short or the
/// consumer stopped.
template <typename Consumer>
bool readFileByParts(std::istream& in, std::streamoff start, std::int64_t length, Consumer&& consume) {
    if (length > 0 && !in.seekg(start)) {
        return false;
    }
    std::vector<unsigned char> buffer(static_cast<std::size_t>(std::min(length, pieceBytes)));
    while (length > 0) {
        const std::size_t count = static_cast<std::size_t>(std::min(length, pieceBytes));
        if (!readInto(in, buffer.data(), count) || !consume(buffer.data(), count)) {
            return false;
        }
        length -= static_cast<std::int64_t>(count);
    }
    return true;
}

/// The size of a signature block from its first 5 bytes, or 0 when the header is not one of the
/// accepted forms: a SEQUENCE whose header lies within those bytes and whose content runs past them.
std::size_t signatureBlockSize(std::array<unsigned char, blockHeaderBytes> head) {
    unsigned char* cursor = head.data();
    std::size_t contentLength = 0;
    const int rc = mbedtls_asn1_get_tag(&cursor, head.data() + head.size(), &contentLength,
                                        MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE);
    const std::size_t headerSize = static_cast<std::size_t>(cursor - head.data());
    // The reader stops at the tag when four length bytes cannot fit: that form is refused too.
    if (rc != MBEDTLS_ERR_ASN1_OUT_OF_DATA || headerSize < 2) {
        return 0;
    }
    return headerSize + contentLength;
}

} // namespace

int VerifyFile::verify(const std::filesystem::path& packagePath, const std::filesystem::path& keyPath) {
    // Every call starts afresh: nothing of an earlier package may count for this one.
    signedRegion.reset();
    metadataRegion.reset();
    payloadRegion.reset();
    verifiedDigest.reset();
    genuine = false;
    if (!openPackage(packagePath)) {
        return PackageUnreadable;
    }
    std::array<char, packageMagic.size()> magic{};
    if (!readInto(packageFile, magic.data(), magic.size()) || magic != packageMagic) {
        return PackageUnreadable;
    }
    char signatureType = 0;
    if (!packageFile.get(signatureType) || signatureType != 0) {
        return PackageUnreadable;
    }
    if (const int result = verifySignatureType0(keyPath); result != Genuine) {
        return result;
    }
    if (!readRecords() || !doAncillaryChecks()) {
        return RecordsInvalid;
    }
    genuine = true;
    return Genuine;
}

bool VerifyFile::openPackage(const std::filesystem::path& packagePath) {
    packageBuffer.reset();
    packageFile.rdbuf(nullptr);
    packageFile.clear();
    openedIdentity = {};
    // O_NONBLOCK: opening a FIFO must not wait for a writer. Only regular files and block devices
    // have bytes that stay put between the two passes; the flag is cleared before reading.
    const int descriptor = ::open(packagePath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (descriptor < 0) {
        packageFile.setstate(std::ios::failbit);
        return false;
    }
    struct stat status {};
    const int flags = ::fcntl(descriptor, F_GETFL);
    if (::fstat(descriptor, &status) != 0 || !(S_ISREG(status.st_mode) || S_ISBLK(status.st_mode)) ||
        flags < 0 || ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ::close(descriptor);
        packageFile.setstate(std::ios::failbit);
        return false;
    }
    openedIdentity = FileIdentity::of(status);
    // The buffer owns the descriptor from here on and closes it when it ends.
    packageBuffer =
        std::make_unique<__gnu_cxx::stdio_filebuf<char>>(descriptor, std::ios::in | std::ios::binary);
    packageFile.rdbuf(packageBuffer.get());
    return true;
}

FileIdentity VerifyFile::packageIdentity() const {
    return openedIdentity;
}

int VerifyFile::verifySignatureType0(const std::filesystem::path& keyPath) {
    GroupAndPoint key;
    if (!loadKey(keyPath, key)) {
        return KeyUnusable;
    }
    try {
        std::vector<unsigned char> block;
        if (!readSignatureBlock(block) || !measureSignedRegion()) {
            return PackageUnreadable;
        }
        const std::optional<Digest> digest = hashSignedRegion();
        if (!digest) {
            return PackageUnreadable; // the package shrank while it was being read
        }
        if (!signatureMatches(*digest, key, block)) {
            return SignatureMismatch;
        }
        verifiedDigest = digest;
        return Genuine;
    } catch (const CryptoException& error) {
        std::cerr << "Cryptographic error: " << error.what() << std::endl;
        return PackageUnreadable;
    }
}

bool VerifyFile::loadKey(const std::filesystem::path& keyPath, GroupAndPoint& key) const {
    try {
        const PublicKey publicKey(keyPath);
        if (!publicKey.canDo(MBEDTLS_PK_ECDSA)) {
            return false;
        }
        key = publicKey.valuesECP();
        return true;
    } catch (const CryptoException&) {
        return false;
    }
}

bool VerifyFile::readSignatureBlock(std::vector<unsigned char>& block) {
    std::array<unsigned char, blockHeaderBytes> head{};
    blockComplete = readInto(packageFile, head.data(), head.size());
    const std::size_t blockSize = signatureBlockSize(head);
    if (blockSize == 0) {
        return false;
    }
    // A package that ends inside the block leaves zeros there: the signed region is then empty,
    // and the signature check over those zeros decides (it never matches a genuine package).
    block.assign(blockSize, 0);
    std::memcpy(block.data(), head.data(), head.size());
    blockComplete =
        blockComplete && readInto(packageFile, block.data() + head.size(), blockSize - head.size());
    return true;
}

bool VerifyFile::measureSignedRegion() {
    if (!blockComplete) {
        signedRegion = FilePositions{0, 0};
        return true;
    }
    const std::streamoff start = packageFile.tellg();
    if (start < 0 || !packageFile.seekg(0, std::ios::end)) {
        return false;
    }
    const std::streamoff end = packageFile.tellg();
    if (end < start || !packageFile.seekg(start)) {
        return false;
    }
    if (end - start > largestSignedRegion) {
        return false; // region and record lengths are signed 32-bit counts
    }
    signedRegion = FilePositions{start, static_cast<std::int32_t>(end - start)};
    return true;
}

std::optional<Digest> VerifyFile::hashSignedRegion() {
    SHA256 hash;
    const bool complete = readFileByParts(packageFile, signedRegion->position, signedRegion->length,
                                          [&hash](const unsigned char* data, std::size_t count) {
                                              hash.update(data, static_cast<std::uint32_t>(count));
                                              return true;
                                          });
    if (!complete) {
        return std::nullopt;
    }
    return hash.result();
}

bool VerifyFile::signatureMatches(const Digest& digest, const GroupAndPoint& key,
                                  std::span<const unsigned char> block) const {
    return Crypto::verify_signature(digest, key, block.data(), static_cast<std::uint32_t>(block.size()));
}

bool VerifyFile::readRecords() {
    if (!signedRegion) {
        return false;
    }
    const std::streamoff start = signedRegion->position;
    const std::int64_t length = signedRegion->length;
    std::int64_t total = 0;
    if (!packageFile.seekg(start)) {
        return false;
    }
    while (total != length) {
        std::array<unsigned char, recordHeaderBytes> header{};
        if (length - total < static_cast<std::int64_t>(header.size()) ||
            !readInto(packageFile, header.data(), header.size())) {
            return false;
        }
        const std::int64_t dataLength = littleEndian32(header.data() + 1);
        const std::int64_t dataStart = total + static_cast<std::int64_t>(header.size());
        if (dataLength > length - dataStart) {
            return false;
        }
        const FilePositions data{start + dataStart, static_cast<std::int32_t>(dataLength)};
        switch (header[0]) {
        case 0:
            payloadRegion = data;
            break;
        case 1:
            metadataRegion = data;
            break;
        default:
            return false;
        }
        total = dataStart + dataLength;
        if (!packageFile.seekg(start + total)) {
            return false;
        }
    }
    return payloadRegion.has_value();
}

bool VerifyFile::doAncillaryChecks() {
    std::array<unsigned char, zipLocalHeader.size()> zipHead{};
    if (payloadRegion->length < static_cast<std::int32_t>(zipHead.size()) ||
        !packageFile.seekg(payloadRegion->position) ||
        !readInto(packageFile, zipHead.data(), zipHead.size()) || zipHead != zipLocalHeader) {
        return false;
    }
    if (!metadataRegion) {
        return true;
    }
    std::array<unsigned char, 2> version{};
    if (metadataRegion->length < static_cast<std::int32_t>(version.size()) ||
        !packageFile.seekg(metadataRegion->position) ||
        !readInto(packageFile, version.data(), version.size()) ||
        (version[0] | version[1] << 8) != metadataVersion) {
        return false;
    }
    // From here on the metadata region is the JSON text alone.
    metadataRegion->position += static_cast<std::streamoff>(version.size());
    metadataRegion->length -= static_cast<std::int32_t>(version.size());
    return isJsonObjectText(*metadataRegion);
}

bool VerifyFile::isJsonObjectText(const FilePositions& text) {
    // Only the braces are examined, so the text is never held in memory.
    if (text.length < 2) {
        return false;
    }
    char first = 0;
    char last = 0;
    if (!packageFile.seekg(text.position) || !packageFile.get(first) ||
        !packageFile.seekg(text.position + text.length - 1) || !packageFile.get(last)) {
        return false;
    }
    return first == '{' && last == '}';
}

bool VerifyFile::hasMetadata() const {
    return metadataRegion.has_value();
}

VerifyFile::Extraction VerifyFile::extract(const Sink& metadata, const Sink& payload) {
    std::vector<Target> targets;
    if (metadata && metadataRegion) {
        targets.push_back({*metadataRegion, &metadata});
    }
    if (payload && payloadRegion) {
        targets.push_back({*payloadRegion, &payload});
    }
    return passSignedRegion(targets);
}

bool VerifyFile::outputMetadata(std::ostream& out) {
    // Without a genuine verification nothing is proven, not even that there is no metadata.
    return genuine && (!metadataRegion || copyProven(out, *metadataRegion));
}

bool VerifyFile::outputPayload(std::ostream& out) {
    return payloadRegion && copyProven(out, *payloadRegion);
}

bool VerifyFile::copyFile(std::ostream& out, const FilePositions& region) {
    return copyProven(out, region);
}

bool VerifyFile::copyProven(std::ostream& out, const FilePositions& region) {
    const Sink toStream = [&out](const unsigned char* data, std::size_t count) {
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(count));
        return out.good();
    };
    const Target target{region, &toStream};
    return passSignedRegion({&target, 1}) == Extraction::Proven;
}

VerifyFile::Extraction VerifyFile::passSignedRegion(std::span<const Target> targets) {
    if (!genuine || !verifiedDigest || !signedRegion) {
        return Extraction::PackageChanged;
    }
    const std::streamoff regionStart = signedRegion->position;
    const std::streamoff regionEnd = regionStart + signedRegion->length;
    for (const Target& target : targets) {
        if (target.region.length < 0 || target.region.position < regionStart ||
            target.region.position + target.region.length > regionEnd) {
            return Extraction::SinkFailed; // only bytes of the signed region can be proven
        }
    }
    packageFile.clear();
    SHA256 hash;
    std::streamoff pieceStart = regionStart;
    bool sinksTookAll = true;
    const auto hashAndHandOut = [&](const unsigned char* data, std::size_t count) {
        hash.update(data, static_cast<std::uint32_t>(count));
        const std::streamoff pieceEnd = pieceStart + static_cast<std::streamoff>(count);
        for (const Target& target : targets) {
            const std::streamoff from = std::max(pieceStart, target.region.position);
            const std::streamoff to = std::min(pieceEnd, target.region.position + target.region.length);
            if (from < to &&
                !(*target.sink)(data + (from - pieceStart), static_cast<std::size_t>(to - from))) {
                sinksTookAll = false;
                return false;
            }
        }
        pieceStart = pieceEnd;
        return true;
    };
    const bool complete = readFileByParts(packageFile, regionStart, signedRegion->length, hashAndHandOut);
    if (!sinksTookAll) {
        return Extraction::SinkFailed;
    }
    if (!complete || hash.result() != *verifiedDigest) {
        return Extraction::PackageChanged;
    }
    return Extraction::Proven;
}

} // namespace Korvane::Tavrosk
