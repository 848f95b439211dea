/// Several staged destinations written all or nothing: every one is prepared before any byte is
/// staged and synced before any is committed; then streams are committed before renames (a stream
/// cannot be taken back, so none waits behind a rename that could still fail).
#pragma once

#include "io/StagedFile.h"

#include <vector>

namespace Korvane::Tavrosk {

class StagedSet {
public:
    /// Adds a destination, which the set does not own; within each kind of commit the
    /// destinations are committed in the order they were added.
    void add(StagedFile& file);
    bool empty() const { return files.empty(); }

    /// Prepares every destination with `guard`; false at the first that fails (failed()).
    bool prepareAll(const StagedFile::Guard& guard);
    /// Syncs every destination's staging; false at the first that fails (failed()).
    bool syncAll();
    /// Commits streams first, then renames; false at the first that fails (failed()), when
    /// committed() lists those already written.
    bool commitAll();
    /// Discards every destination's staging: no staging file stays behind, by name or on the disk.
    void discardAll();

    /// The destination whose step failed; null while none did.
    const StagedFile* failed() const { return failure; }
    /// The destinations commitAll() wrote, in order.
    const std::vector<const StagedFile*>& committed() const { return done; }

private:
    /// Runs `step` on each destination in order; false, noting the destination, at the first
    /// that fails.
    template <typename Step> bool forEach(Step step);

    std::vector<StagedFile*> files;
    const StagedFile* failure = nullptr;
    std::vector<const StagedFile*> done;
};

} // namespace Korvane::Tavrosk
