// SPDX-License-Identifier: Apache-2.0
/// Verifies a package and writes its metadata and payload to their destinations in the same pass,
/// all or nothing: every destination is staged before the package is read, and committed only when
/// the package is genuine and well formed.
#pragma once

#include "verify/Output.h"
#include "verify/VerifyFile.h"

#include <filesystem>
#include <optional>
#include <vector>

namespace Korvane::Tavrosk {

class Extraction {
public:
    /// Verifies the package with `verifier` while staging its metadata's JSON text and its payload
    /// in the outputs given (either may be empty; neither may be the package or the key), then
    /// commits them. Returns verify()'s result when it is not 0, with every destination as it was;
    /// 0 when every destination holds its verified bytes (a metadata destination is left alone when
    /// the package has no metadata); otherwise 6, after one line on standard error says which
    /// destination failed and why. Every destination is then as it was, except those an earlier
    /// commit of this run already replaced, which the line names.
    static int run(VerifyFile& verifier, const std::filesystem::path& packagePath,
                   const std::filesystem::path& keyPath, std::optional<Output>& metadata,
                   std::optional<Output>& payload);

private:
    /// Reports the first output whose preparation or staging failed.
    bool checkStaged() const;
    /// Syncs every output's staging; false, reported, at the first that fails.
    bool syncAll();
    /// Commits streams first, then renames (a stream cannot be taken back, so none waits behind a
    /// rename that could still fail); metadata before payload within each, so that one name given
    /// for both ends up holding the payload. False, reported, at the first that fails.
    bool commitAll();
    /// Writes the output's failure, and what was already committed, to standard error.
    bool report(const Output& failed) const;

    std::vector<Output*> outputs; ///< those that receive something, metadata first
    std::vector<const Output*> committed;
};

} // namespace Korvane::Tavrosk
