/// Stands in for VerifyFile in the host's recording build of the verifier tests: it answers as
/// VerifyFile does and writes every call, the files it read and its answer to the verifier trace.
///
/// Recording happens only when SPKG_VERIFIER_TRACE_DIR names a folder; without it the class only
/// forwards to VerifyFile.
#pragma once

#include "VerifyFile.h"

#include <filesystem>
#include <ostream>
#include <sys/stat.h>

namespace Korvane::Tavrosk {

class RecordingVerifyFile : public VerifyFile {
public:
    RecordingVerifyFile();

    /// VerifyFile::verify; records both files, the result and what it wrote on standard error.
    int verify(const std::filesystem::path& packagePath, const std::filesystem::path& keyPath);
    /// VerifyFile::hasMetadata, recorded.
    bool hasMetadata() const;
    /// VerifyFile::outputMetadata, recorded with what it wrote.
    bool outputMetadata(std::ostream& out);
    /// VerifyFile::outputPayload, recorded with what it wrote.
    bool outputPayload(std::ostream& out);

    // The steps of verify() are not recorded, so a test that calls them could not be replayed on
    // the device build: such a test must not build here (record the call first).
    int verifySignatureType0(const std::filesystem::path&) = delete;
    bool readRecords() = delete;
    bool doAncillaryChecks() = delete;
    bool copyFile(std::ostream&, const FilePositions&) = delete;

private:
    /// Records a rewrite when the verified package's file has changed since it was last seen.
    void noteRewrite() const;
    /// Remembers the verified package's identity as it is now.
    void rememberPackage() const;
    /// Runs one of VerifyFile's copies into memory, records its answer and bytes, then passes them on.
    bool recordCopy(const char* call, bool (VerifyFile::*copyOut)(std::ostream&), std::ostream& out);

    int object;
    std::filesystem::path packagePath;
    mutable struct stat packageSeen {};
};

} // namespace Korvane::Tavrosk
