/// Checks one signed update package against a public key and copies its metadata and payload out.
#pragma once

#include <cstdint>
#include <ext/stdio_filebuf.h>
#include <filesystem>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <sys/stat.h>

namespace Korvane::Tavrosk {

class VerifyFile {
public:
    /// A stretch of bytes in the package.
    struct FilePositions {
        std::streamoff position;
        std::int32_t length;
    };

    /// Result codes of verify().
    enum Result : int {
        Genuine = 0,
        KeyUnusable = 2,
        PackageUnreadable = 3,
        SignatureMismatch = 4,
        RecordsInvalid = 5,
    };

    /// Verifies the package against the key file: 0 genuine and well formed, 2 unusable key,
    /// 3 unreadable or malformed header/signature block or cryptographic failure,
    /// 4 signature mismatch, 5 invalid records or contents. Leaves the package open.
    int verify(const std::filesystem::path& packagePath, const std::filesystem::path& keyPath);

    /// Whether the verified package holds a metadata record.
    bool hasMetadata() const;
    /// Copies the metadata's JSON text to `out`; nothing without a metadata record.
    /// False when the package could not be read back in full or `out` failed.
    bool outputMetadata(std::ostream& out);
    /// Copies the payload's bytes to `out`. False when the package could not be read back or `out` failed.
    bool outputPayload(std::ostream& out);
    /// Copies any region of the package to `out`. False on a short read or a failed `out`.
    bool copyFile(std::ostream& out, const FilePositions& region);
    /// Whether the open package is still the file, with the contents, that verify() opened: same
    /// device, inode, size, modification and change times. False when no package is open.
    bool packageUnchanged() const;
    /// Whether `path` names the open package itself (the same device and inode).
    bool isPackageFile(const std::filesystem::path& path) const;

    /// The signature step of verify(): 0, 2, 3 or 4.
    int verifySignatureType0(const std::filesystem::path& keyPath);
    /// Walks the records of the signed region; false on any record fault or without a payload.
    bool readRecords();
    /// Checks the payload's ZIP signature and the metadata's version and braces.
    bool doAncillaryChecks();

private:
    /// Whether the region holds at least "{}": a text that begins with "{" and ends with "}".
    bool isJsonObjectText(const FilePositions& text);
    /// Opens the package and notes its identity; false when it cannot be opened.
    bool openPackage(const std::filesystem::path& packagePath);

    /// The package is read through its descriptor, so that its identity can be checked again.
    std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> packageBuffer;
    std::istream packageFile{nullptr};
    struct stat openedIdentity {};
    std::optional<FilePositions> signedRegion;
    std::optional<FilePositions> metadataRegion;
    std::optional<FilePositions> payloadRegion;
};

} // namespace Korvane::Tavrosk
