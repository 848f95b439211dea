/// Verifies a package and writes its metadata and payload to their destinations in the same pass,
/// all or nothing: every destination is staged before the package is read, and committed only when
/// the package is genuine and well formed.
#pragma once

#include "io/StagedSet.h"
#include "verify/Destination.h"
#include "verify/VerifyFile.h"

#include <filesystem>
#include <optional>
#include <vector>

namespace Korvane::Tavrosk {

class Extraction {
public:
    /// Verifies the package with `verifier` while staging its metadata's JSON text and its payload
    /// for the destinations given (either may be empty), then commits them. Returns verify()'s
    /// result when it is not 0, with every destination as it was; 0 when every destination holds
    /// its verified bytes (a metadata destination is left alone when the package has no metadata);
    /// otherwise 6, after one line on standard error says which destination failed and why. Every
    /// destination is then as it was, except those an earlier commit of this run already replaced,
    /// which the line names.
    static int run(VerifyFile& verifier, const std::filesystem::path& packagePath,
                   const std::filesystem::path& keyPath, std::optional<Destination>& metadata,
                   std::optional<Destination>& payload);

private:
    /// Takes the destinations that receive something into the set, in commit order.
    void add(Destination& destination);
    /// Reports the first destination whose preparation or staging failed.
    bool checkStaged() const;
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

    std::vector<Destination*> destinations;
    StagedSet set;
};

} // namespace Korvane::Tavrosk
