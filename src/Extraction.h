/// Writes a verified package's metadata and payload to their destinations, all or nothing: every
/// destination is staged and its bytes proven before any destination is touched.
#pragma once

#include "Destination.h"
#include "StagedSet.h"
#include "VerifyFile.h"

#include <optional>
#include <vector>

namespace Korvane::Tavrosk {

class Extraction {
public:
    /// Extracts from `verifier`, whose verify() returned 0, to the destinations given (either may
    /// be empty). Returns true when every destination holds its proven bytes. On false one line on
    /// standard error says which destination failed and why; every destination is then as it was,
    /// except those an earlier commit of this run already replaced, which the line names.
    static bool run(VerifyFile& verifier, std::optional<Destination>& metadata,
                    std::optional<Destination>& payload);

private:
    Extraction(VerifyFile& verifier, std::optional<Destination>& metadata,
               std::optional<Destination>& payload);

    bool prepareAll();
    /// The one pass over the package that copies the bytes to staging and proves them.
    bool copyAndProve();
    bool syncAll();
    /// Streams first, then renames (StagedSet::commitAll); metadata before payload within each,
    /// so that one name given for both ends up holding the payload.
    bool commitAll();
    /// Writes the failure of the destination whose staging failed in the set, and what was
    /// already committed, to standard error.
    bool reportSetFailure() const;
    /// Writes the destination's failure, and what was already committed, to standard error.
    bool report(const Destination& failed) const;
    /// The destination that owns `staging`.
    const Destination& owner(const StagedFile& staging) const;

    VerifyFile& verifier;
    std::optional<Destination>& metadata;
    std::optional<Destination>& payload;
    std::vector<Destination*> destinations;
    StagedSet set;
};

} // namespace Korvane::Tavrosk
