/*
 * Builds a signed package from a key, a payload and optional metadata, and wraps the OpenSSL key
 * operations that this takes. writePackage() drives the work: it loads the key, opens and checks
 * the inputs, hashes the signed region, signs the digest, then writes magic, type byte, signature
 * and region to a temporary file that replaces the target at the end. The region is not held in
 * memory: PackageInputs streams it once to sign it and once to write it, and both digests must
 * agree. Failures detected here are thrown as PackError, and an uncommitted AtomicOutput removes
 * its file as the exception unwinds.
 */
#include "PackageBuilder.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace Korvane::Tavrosk::Pack {

namespace {

constexpr std::array<unsigned char, 4> zipSignature = {0x50, 0x4B, 0x03, 0x04};
// One type byte and four length bytes, as recordHeader() emits them. signedRegionSize() adds this
// per record, so the two must change together.
constexpr std::size_t recordHeaderSize = 5;
constexpr std::size_t metadataVersionSize = 2;
constexpr std::size_t ioPieceSize = std::size_t{1} << 20;
constexpr std::uintmax_t largestKeyFile = std::uintmax_t{1} << 20;

/// One curve the verifier accepts: its usual name, the name OpenSSL gives it, and its OpenSSL NID.
struct SupportedCurve {
    const char* name;
    const char* opensslName;
    int nid;
};

// Only secp192r1 and secp256r1 have a different OpenSSL name. The array length must equal the
// number of rows: a spare entry would have a null name, from which supportedCurveNames() would try
// to build a string.
constexpr std::array<SupportedCurve, 11> supportedCurves = {{
    {"secp192r1", "prime192v1", NID_X9_62_prime192v1},
    {"secp224r1", "secp224r1", NID_secp224r1},
    {"secp256r1", "prime256v1", NID_X9_62_prime256v1},
    {"secp384r1", "secp384r1", NID_secp384r1},
    {"secp521r1", "secp521r1", NID_secp521r1},
    {"secp192k1", "secp192k1", NID_secp192k1},
    {"secp224k1", "secp224k1", NID_secp224k1},
    {"secp256k1", "secp256k1", NID_secp256k1},
    {"brainpoolP256r1", "brainpoolP256r1", NID_brainpoolP256r1},
    {"brainpoolP384r1", "brainpoolP384r1", NID_brainpoolP384r1},
    {"brainpoolP512r1", "brainpoolP512r1", NID_brainpoolP512r1},
}};

// The deleters run only for non-null pointers, so a failed OpenSSL constructor needs no cleanup of
// its own.
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

/// Throws PackError with `what` and the oldest queued OpenSSL error, clearing the queue.
[[noreturn]] void throwOpenSsl(const std::string& what) {
    // The oldest error is usually the root cause, but it may also be left over from an earlier
    // call. Code that tolerates a failure, such as groupName() and parsePrivateKey(), therefore
    // empties the queue itself.
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) {
        throw PackError(what);
    }
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    throw PackError(what + " (" + text + ")");
}

// Takes the reason from errno, so no other system call may come between the failure and this one.
[[noreturn]] void throwSystem(const std::string& what) {
    throw PackError(what + ": " + std::strerror(errno));
}

std::string inQuotes(const std::filesystem::path& path) {
    return "'" + path.string() + "'";
}

std::string bioText(BIO* bio) {
    char* data = nullptr;
    // The pointer refers to the BIO's own buffer and dies with it, so the text is copied before
    // the caller's BIO is freed.
    long size = BIO_get_mem_data(bio, &data);
    if (size < 0 || data == nullptr) {
        throwOpenSsl("cannot read an OpenSSL memory buffer");
    }
    return std::string(data, static_cast<std::size_t>(size));
}

BioPtr newMemoryBio() {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) {
        throwOpenSsl("cannot create an OpenSSL memory buffer");
    }
    return bio;
}

/// Refuses to prompt for a pass phrase: encrypted keys are not loaded.
int noPassphrase(char*, int, int, void*) {
    // Without a callback OpenSSL would ask on the terminal. The negative result makes the PEM read
    // fail instead, and the key is then refused like any other unreadable one.
    return -1;
}

/// The key's curve name as OpenSSL reports it, or nothing for explicit curve parameters.
std::optional<std::string> groupName(const EVP_PKEY* key) {
    char name[80];
    size_t length = 0;
    // A missing name is an answer here, not a failure, so the queued error is dropped. On success
    // `length` excludes the terminating zero.
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &length) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    return std::string(name, length);
}

// Matches by NID: "prime256v1" gives NID_X9_62_prime256v1 and so the secp256r1 row. An unknown
// name gives NID_undef, which is tested so that it can match no row. The returned pointer refers
// to the static table and stays valid.
const SupportedCurve* findSupportedCurve(const std::string& opensslName) {
    int nid = OBJ_sn2nid(opensslName.c_str());
    for (const SupportedCurve& curve : supportedCurves) {
        if (nid != NID_undef && nid == curve.nid) {
            return &curve;
        }
    }
    return nullptr;
}

Bytes readSmallFile(const std::filesystem::path& path, std::uintmax_t limit, const std::string& role) {
    std::error_code error;
    // A path that does not exist passes this test on purpose: file_size() then fails and supplies
    // the system's reason for the message.
    if (std::filesystem::exists(path, error) && !std::filesystem::is_regular_file(path, error)) {
        throw PackError(role + " " + inQuotes(path) + " is not a regular file");
    }
    std::uintmax_t size = std::filesystem::file_size(path, error);
    if (error) {
        throw PackError("cannot read " + role + " " + inQuotes(path) + ": " + error.message());
    }
    // With the 1 MiB limit that load() passes, the size also fits the int that BIO_read takes
    // below.
    if (size > limit) {
        throw PackError(role + " " + inQuotes(path) + " is too large (" + std::to_string(size) + " bytes)");
    }
    BioPtr bio(BIO_new_file(path.c_str(), "rb"));
    if (!bio) {
        throwOpenSsl("cannot open " + role + " " + inQuotes(path));
    }
    Bytes bytes(static_cast<std::size_t>(size));
    if (size > 0 && BIO_read(bio.get(), bytes.data(), static_cast<int>(size)) != static_cast<int>(size)) {
        throwOpenSsl("cannot read " + role + " " + inQuotes(path));
    }
    return bytes;
}

/// Parses PEM or DER private key bytes; nothing when they hold no unencrypted private key.
PkeyPtr parsePrivateKey(const Bytes& bytes) {
    // The BIO reads straight from `bytes` without copying, so the vector must outlive it.
    BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    if (!bio) {
        throwOpenSsl("cannot create an OpenSSL memory buffer");
    }
    PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
    if (!key) {
        // d2i_AutoPrivateKey advances the pointer it is given, so it gets a separate cursor. DER
        // is tried only after PEM has failed.
        const unsigned char* cursor = bytes.data();
        key.reset(d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(bytes.size())));
    }
    // A DER key leaves errors from the failed PEM attempt behind. Were they kept, a later
    // throwOpenSsl() would report them in place of its own cause.
    ERR_clear_error();
    return key;
}

// Emits the low byte first and drops bits above `byteCount` bytes: 0x1234 with a count of 2
// appends 34 12. The count must not exceed 8, since a shift by 64 bits is undefined.
void appendLittleEndian(Bytes& out, std::uint64_t value, int byteCount) {
    for (int i = 0; i < byteCount; ++i) {
        out.push_back(static_cast<unsigned char>(value >> (8 * i)));
    }
}

/// An open file read with POSIX calls, closed when the object ends.
class InputFile {
public:
    InputFile(const std::filesystem::path& path, std::string role) : path(path), role(std::move(role)) {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            // describe() uses the members, which are already set; the `role` parameter has been
            // moved from by now.
            throwSystem("cannot open " + describe());
        }
        struct stat info {};
        if (::fstat(fd, &info) != 0) {
            throwSystem("cannot examine " + describe());
        }
        if (!S_ISREG(info.st_mode)) {
            throw PackError(describe() + " is not a regular file");
        }
        // The size is fixed at opening. Bytes appended later are ignored, so the lengths in the
        // record headers stay in step with the data streamed.
        fileSize = static_cast<std::uint64_t>(info.st_size);
    }
    ~InputFile() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    // A copy would close the same descriptor a second time. With no move either, the object has to
    // be built in place.
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    std::uint64_t size() const { return fileSize; }
    std::string describe() const { return role + " " + inQuotes(path); }

    /// Reads exactly `length` bytes at `offset`; throws when the file ends early or a read fails.
    void readAt(std::uint64_t offset, unsigned char* buffer, std::size_t length) const {
        std::size_t done = 0;
        while (done < length) {
            // pread may return fewer bytes than asked, hence the loop. It leaves the file position
            // alone, so the same file can be streamed twice without rewinding.
            ssize_t n = ::pread(fd, buffer + done, length - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                throwSystem("cannot read " + describe());
            }
            if (n == 0) {
                throw PackError(describe() + " became shorter while it was being packed");
            }
            done += static_cast<std::size_t>(n);
        }
    }

    Bytes readAt(std::uint64_t offset, std::size_t length) const {
        Bytes bytes(length);
        readAt(offset, bytes.data(), length);
        return bytes;
    }

    /// Hands the whole file, in pieces of at most 1 MiB, to `consume`.
    template <typename Consumer> void stream(Consumer&& consume) const {
        // The buffer is no larger than the file needs. A file of 2.5 MiB arrives as pieces of 1, 1
        // and 0.5 MiB, and an empty file leads to no call at all.
        Bytes piece(static_cast<std::size_t>(std::min<std::uint64_t>(fileSize, ioPieceSize)));
        for (std::uint64_t offset = 0; offset < fileSize;) {
            auto length = static_cast<std::size_t>(std::min<std::uint64_t>(fileSize - offset, ioPieceSize));
            readAt(offset, piece.data(), length);
            consume(piece.data(), length);
            offset += length;
        }
    }

private:
    std::filesystem::path path;
    std::string role;
    int fd = -1;
    std::uint64_t fileSize = 0;
};

/// Streaming SHA-256 over OpenSSL's EVP interface.
class Sha256Stream {
public:
    Sha256Stream() : ctx(EVP_MD_CTX_new()) {
        if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
            throwOpenSsl("cannot start SHA-256");
        }
    }
    void update(const unsigned char* data, std::size_t length) {
        if (EVP_DigestUpdate(ctx.get(), data, length) != 1) {
            throwOpenSsl("cannot compute SHA-256");
        }
    }
    void update(const Bytes& data) { update(data.data(), data.size()); }
    // Ends the hash: the context takes no more updates afterwards. The buffer starts at OpenSSL's
    // largest digest size and is cut to the 32 bytes written.
    Bytes finish() {
        Bytes digest(EVP_MAX_MD_SIZE);
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1) {
            throwOpenSsl("cannot compute SHA-256");
        }
        digest.resize(length);
        return digest;
    }

private:
    MdCtxPtr ctx;
};

void checkPayload(const InputFile& payload) {
    // The size is tested first, because readAt() would report a shorter file as one that shrank
    // during packing.
    if (payload.size() < zipSignature.size() ||
        payload.readAt(0, zipSignature.size()) != Bytes(zipSignature.begin(), zipSignature.end())) {
        throw PackError(payload.describe() + " is not a ZIP archive: it must begin with 50 4B 03 04");
    }
}

void checkMetadata(const InputFile& metadata) {
    // Looks at the first and last byte only and does not parse the JSON. The minimum of 2 makes
    // them two different bytes, so "{}" passes and a lone "{" does not.
    bool braced = metadata.size() >= 2 && metadata.readAt(0, 1)[0] == '{' &&
                  metadata.readAt(metadata.size() - 1, 1)[0] == '}';
    if (!braced) {
        throw PackError(metadata.describe() +
                        " is not a JSON object: it must begin with \"{\" and end with \"}\", with nothing"
                        " after the closing brace (not even a line break)");
    }
}

/// The inputs of one package, opened and checked, with the record headers that frame them.
struct PackageInputs {
    InputFile payload;
    std::optional<InputFile> metadata;
    Bytes payloadHeader;
    Bytes metadataHeader; ///< record header and version bytes; empty without metadata

    explicit PackageInputs(const PackRequest& request) : payload(request.payloadPath, "payload") {
        checkPayload(payload);
        std::optional<std::uint64_t> metadataSize;
        if (!request.metadataPath.empty()) {
            // Built in place because InputFile can be neither copied nor moved. An empty path
            // means a package without a metadata record.
            metadata.emplace(request.metadataPath, "metadata");
            checkMetadata(*metadata);
            metadataSize = metadata->size();
        }
        // This check must come before the headers are built: a region below 2^31 bytes guarantees
        // that both lengths fit the 32-bit casts that follow.
        std::uint64_t regionSize = signedRegionSize(payload.size(), metadataSize);
        if (regionSize >= maxSignedRegionSize) {
            throw PackError("the signed region would be " + std::to_string(regionSize) +
                            " bytes; it must be below 2 GiB (2147483648 bytes)");
        }
        payloadHeader = recordHeader(PayloadRecord, static_cast<std::uint32_t>(payload.size()));
        if (metadata) {
            // The record length counts the version bytes as data. For 20 bytes of JSON the header
            // is 01 16 00 00 00 (22), and the version 01 00 follows it.
            metadataHeader = recordHeader(MetadataRecord,
                                          static_cast<std::uint32_t>(metadataVersionSize + metadata->size()));
            appendLittleEndian(metadataHeader, 1, 2);
        }
    }

    /// Hands the signed region, piece by piece, to `consume`.
    template <typename Consumer> void streamRegion(Consumer&& consume) const {
        // This order is the file's layout and is what gets signed. `consume` is passed on as the
        // same object each time, so a running hash carries over from piece to piece.
        consume(payloadHeader.data(), payloadHeader.size());
        payload.stream(consume);
        if (metadata) {
            consume(metadataHeader.data(), metadataHeader.size());
            metadata->stream(consume);
        }
    }

    Bytes regionDigest() const {
        Sha256Stream hash;
        streamRegion([&](const unsigned char* data, std::size_t length) { hash.update(data, length); });
        return hash.finish();
    }
};

/// A temporary file beside the package, renamed over it by commit() and removed otherwise.
class AtomicOutput {
public:
    explicit AtomicOutput(const std::filesystem::path& target) : target(target) {
        // The temporary file must share the target's folder, since rename() cannot cross file
        // systems. A target without a folder part, such as "a.pkg", uses "." and becomes
        // "./.a.pkg.XXXXXX".
        std::filesystem::path folder = target.parent_path().empty() ? "." : target.parent_path();
        std::string pattern = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
        fd = ::mkstemp(pattern.data());
        if (fd < 0) {
            throwSystem("cannot create a temporary file in " + inQuotes(folder));
        }
        // mkstemp has replaced the X's in place. The name is stored only after success, so the
        // destructor never unlinks a file that was not created.
        temporary = pattern;
    }
    ~AtomicOutput() {
        if (fd >= 0) {
            ::close(fd);
        }
        if (!temporary.empty()) {
            ::unlink(temporary.c_str());
        }
    }
    AtomicOutput(const AtomicOutput&) = delete;
    AtomicOutput& operator=(const AtomicOutput&) = delete;

    void write(const unsigned char* data, std::size_t length) {
        while (length > 0) {
            ssize_t n = ::write(fd, data, length);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // A result of 0 counts as a failure too; otherwise the loop could repeat without
            // progress.
            if (n <= 0) {
                throwSystem("cannot write " + inQuotes(temporary));
            }
            data += n;
            length -= static_cast<std::size_t>(n);
        }
    }
    void write(const Bytes& data) { write(data.data(), data.size()); }

    /// Gives the file the usual permissions, flushes it to disk and renames it over the target.
    void commit() {
        // The mask can be read only by setting it, so it is set to 0 and put back at once. mkstemp
        // creates files with mode 0600; a mask of 022 turns that into 0644 here.
        mode_t mask = ::umask(0);
        ::umask(mask);
        if (::fchmod(fd, 0666 & ~mask) != 0) {
            throwSystem("cannot set the permissions of " + inQuotes(temporary));
        }
        // Flushing comes before the rename, so that the target's name does not come to stand for
        // data that has not reached the disk.
        if (::fsync(fd) != 0) {
            throwSystem("cannot flush " + inQuotes(temporary));
        }
        int closing = fd;
        // Cleared before closing, so that the destructor does not close the descriptor again if
        // close() reports an error.
        fd = -1;
        if (::close(closing) != 0) {
            throwSystem("cannot close " + inQuotes(temporary));
        }
        if (::rename(temporary.c_str(), target.c_str()) != 0) {
            throwSystem("cannot write " + inQuotes(target));
        }
        // The file now belongs to the target's name, so the destructor has nothing left to remove.
        temporary.clear();
    }

private:
    std::filesystem::path target;
    std::string temporary;
    int fd = -1;
};

} // namespace

struct SigningKey::Impl {
    PkeyPtr key;
};

SigningKey::SigningKey(std::unique_ptr<Impl> impl) : impl(std::move(impl)) {}
// These are defined here because unique_ptr needs the complete Impl to destroy it. A moved-from
// key has a null impl, which the other methods dereference untested, so it may only be assigned to
// or destroyed.
SigningKey::SigningKey(SigningKey&&) noexcept = default;
SigningKey& SigningKey::operator=(SigningKey&&) noexcept = default;
SigningKey::~SigningKey() = default;

SigningKey SigningKey::load(const std::filesystem::path& path) {
    return fromBytes(readSmallFile(path, largestKeyFile, "key"), "key " + inQuotes(path));
}

SigningKey SigningKey::fromBytes(const Bytes& keyBytes, const std::string& source) {
    PkeyPtr key = parsePrivateKey(keyBytes);
    if (!key || !EVP_PKEY_is_a(key.get(), "EC")) {
        throw PackError(source + " is not an unencrypted EC private key (PEM or DER)");
    }
    std::optional<std::string> curve = groupName(key.get());
    // The curve is checked once, on loading, so signing need not ask again.
    if (!curve || findSupportedCurve(*curve) == nullptr) {
        throw PackError(source + " is on curve " + curve.value_or("with explicit parameters") +
                        ", which is not supported");
    }
    return SigningKey(std::make_unique<Impl>(Impl{std::move(key)}));
}

// Translates OpenSSL's name back to the usual one, for example "prime192v1" to "secp192r1". A name
// outside the table is returned unchanged.
std::string SigningKey::curveName() const {
    std::optional<std::string> name = groupName(impl->key.get());
    if (!name) {
        return {};
    }
    for (const SupportedCurve& curve : supportedCurves) {
        if (*name == curve.opensslName) {
            return curve.name;
        }
    }
    return *name;
}

Bytes SigningKey::signDigest(const Bytes& digest) const {
    if (digest.size() != 32) {
        throw PackError("a SHA-256 digest has 32 bytes, not " + std::to_string(digest.size()));
    }
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(impl->key.get(), nullptr));
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1) {
        throwOpenSsl("cannot start ECDSA signing");
    }
    // The first call, without a buffer, gives only the largest possible size. DER drops leading
    // zero bytes of r and s, so the real signature can be shorter and is trimmed after the second
    // call.
    std::size_t length = 0;
    if (EVP_PKEY_sign(ctx.get(), nullptr, &length, digest.data(), digest.size()) != 1) {
        throwOpenSsl("cannot size the ECDSA signature");
    }
    Bytes signature(length);
    if (EVP_PKEY_sign(ctx.get(), signature.data(), &length, digest.data(), digest.size()) != 1) {
        throwOpenSsl("cannot make the ECDSA signature");
    }
    signature.resize(length);
    return signature;
}

std::string SigningKey::publicKeyPem() const {
    BioPtr bio = newMemoryBio();
    if (PEM_write_bio_PUBKEY(bio.get(), impl->key.get()) != 1) {
        throwOpenSsl("cannot write the public key as PEM");
    }
    return bioText(bio.get());
}

Bytes SigningKey::publicKeyDer() const {
    // Starting from null makes i2d_PUBKEY allocate the buffer, which must then be released with
    // OPENSSL_free.
    unsigned char* der = nullptr;
    int length = i2d_PUBKEY(impl->key.get(), &der);
    if (length <= 0) {
        throwOpenSsl("cannot write the public key as DER");
    }
    Bytes bytes(der, der + length);
    OPENSSL_free(der);
    return bytes;
}

std::string SigningKey::privateKeyPem() const {
    BioPtr bio = newMemoryBio();
    // The null cipher writes the key unencrypted, in a form that load() can read again.
    if (PEM_write_bio_PrivateKey(bio.get(), impl->key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        throwOpenSsl("cannot write the private key as PEM");
    }
    return bioText(bio.get());
}

const std::vector<std::string>& supportedCurveNames() {
    // Built on the first call, in table order; the returned reference stays valid afterwards.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> list;
        for (const SupportedCurve& curve : supportedCurves) {
            list.emplace_back(curve.name);
        }
        return list;
    }();
    return names;
}

Bytes recordHeader(std::uint8_t type, std::uint32_t length) {
    // The braces matter: they make one element holding the type, where parentheses would make
    // `type` zero bytes. A payload of 1000 bytes gets 00 E8 03 00 00.
    Bytes header{type};
    appendLittleEndian(header, length, 4);
    return header;
}

// A payload of 1000 bytes with 20 bytes of metadata makes 5 + 1000 + 5 + 2 + 20 = 1032. No value
// means no metadata record, which differs from metadata of size 0.
std::uint64_t signedRegionSize(std::uint64_t payloadSize, std::optional<std::uint64_t> metadataSize) {
    std::uint64_t size = recordHeaderSize + payloadSize;
    if (metadataSize) {
        size += recordHeaderSize + metadataVersionSize + *metadataSize;
    }
    return size;
}

void writePackage(const PackRequest& request) {
    SigningKey key = SigningKey::load(request.keyPath);
    PackageInputs inputs(request);
    Bytes digest = inputs.regionDigest();
    Bytes block = key.signDigest(digest);

    // Opened only once the key, the inputs and the signature are good, so a refused request
    // creates no file.
    AtomicOutput output(request.outputPath);
    Bytes head(packageMagic.begin(), packageMagic.end());
    head.push_back(0x00); // signature type 0: an ECDSA signature over the region's SHA-256 digest
    head.insert(head.end(), block.begin(), block.end());
    output.write(head);
    // The signature covers the bytes of the first pass, but the file receives those of the second.
    // Hashing them again catches an input edited in between, and throwing before commit() leaves
    // an existing target untouched.
    Sha256Stream rehash;
    inputs.streamRegion([&](const unsigned char* data, std::size_t length) {
        rehash.update(data, length);
        output.write(data, length);
    });
    if (rehash.finish() != digest) {
        throw PackError("an input changed while it was being packed");
    }
    output.commit();
}

} // namespace Korvane::Tavrosk::Pack
