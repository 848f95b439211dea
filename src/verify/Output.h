// SPDX-License-Identifier: Apache-2.0
/// One destination of the extraction (the metadata or the payload): the verifier's sink for that
/// content, owning the staged file that receives it, and how a failure to write it is told.
#pragma once

#include "io/FileIdentity.h"
#include "io/StagedFile.h"
#include "verify/VerifyFile.h"

#include <optional>
#include <span>
#include <string>

namespace Korvane::Tavrosk {

class Output : public VerifyFile::Sink {
public:
    /// A named destination; `what` names the content in messages ("metadata", "payload").
    Output(std::string what, const std::string& name);
    /// Standard output as the destination.
    static Output standardOutput(std::string what);

    /// Refuses the file `key` (the public key, under any name) as the destination, besides the package.
    void spare(const FileIdentity& key) { publicKey = key; }

    /// Stages the destination, refusing the package and the public key; a failure is kept, and
    /// told only if the package turns out genuine.
    void prepare(const FileIdentity& package) override;
    /// A record of this kind starts: what was staged before, and a failure to write it, no longer count.
    void restart() override { staged.restart(); }
    /// Stages the next bytes; a destination that failed takes nothing more until the next restart.
    void write(std::span<const unsigned char> bytes) override { staged.write(bytes.data(), bytes.size()); }

    /// Brings the staging to stable storage (StagedFile::sync); false, with the reason kept.
    bool sync() { return staged.sync(); }
    /// Puts the staged bytes in place (StagedFile::commit); false, with the reason kept.
    bool commit() { return staged.commit(); }
    /// Gives up what is staged, leaving nothing behind (StagedFile::discard).
    void discard() { staged.discard(); }

    StagedFile::Commit commitKind() const { return staged.commitKind(); }
    /// Whether a step failed.
    bool failed() const { return staged.failed(); }
    /// "Could not write <what> to <destination>: <reason>".
    std::string failure() const;
    /// "the <what> was already written to <destination>".
    std::string written() const;

private:
    Output(std::string what, std::string shownName, StagedFile staged);

    std::string what;
    std::string shownName; ///< the name as given, or "standard output"
    StagedFile staged;
    std::optional<FileIdentity> publicKey;
};

} // namespace Korvane::Tavrosk
