/// Where one extracted stream of bytes goes (the metadata or the payload), and how a failure to
/// write it is told: its staging, writing and commit are a StagedFile's.
#pragma once

#include "io/FileIdentity.h"
#include "io/StagedFile.h"

#include <cstddef>
#include <string>
#include <utility>

namespace Korvane::Tavrosk {

class Destination {
public:
    using Commit = StagedFile::Commit;

    /// A named destination; `what` names the content in messages ("metadata", "payload").
    Destination(std::string what, std::string name);
    /// Standard output as the destination.
    static Destination standardOutput(std::string what);

    /// The guard that refuses the package being extracted as a destination.
    static StagedFile::Guard sparing(const FileIdentity& package);

    /// Prepares the staging, refusing the package (StagedFile::prepare); false, with the reason
    /// kept, on failure.
    bool prepare(const FileIdentity& package) { return staged.prepare(sparing(package)); }
    /// Appends bytes to the staging (StagedFile::write); false, with the reason kept, on failure.
    bool write(const unsigned char* data, std::size_t count) { return staged.write(data, count); }
    /// Discards what was staged and starts again at offset 0 (StagedFile::restart); false, with
    /// the reason kept, on failure.
    bool restart() { return staged.restart(); }
    /// Brings the staging to stable storage (StagedFile::sync); false, with the reason kept.
    bool sync() { return staged.sync(); }
    /// Puts the staged bytes in place (StagedFile::commit); false, with the reason kept.
    bool commit() { return staged.commit(); }
    /// Gives up what is staged, leaving nothing behind (StagedFile::discard).
    void discard() { staged.discard(); }

    Commit commitKind() const { return staged.commitKind(); }
    /// Keeps `reason` as the cause of the failure that failure() reports.
    void fail(std::string reason) { staged.fail(std::move(reason)); }
    /// Whether a step failed.
    bool failed() const { return staged.failed(); }
    /// "Could not write <what> to <destination>: <reason>".
    std::string failure() const;
    /// How messages name the destination: its name as given, or "standard output".
    const std::string& where() const { return shownName; }
    const std::string& content() const { return what; }
    /// The staging of this destination, for a StagedSet.
    StagedFile& staging() { return staged; }
    const StagedFile& staging() const { return staged; }

private:
    Destination(std::string what, std::string shownName, StagedFile staged);

    std::string what;
    std::string shownName;
    StagedFile staged;
};

} // namespace Korvane::Tavrosk
