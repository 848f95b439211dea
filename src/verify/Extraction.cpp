// SPDX-License-Identifier: Apache-2.0
#include "verify/Extraction.h"

#include <iostream>
#include <sys/stat.h>

namespace Korvane::Tavrosk {

// Control runs from marking the key as refused, through the verifier's single pass that fills the
// outputs, to the check, sync and commit of those that count. An output that will receive nothing
// is discarded on the way.
int Extraction::run(VerifyFile& verifier, const std::filesystem::path& packagePath,
                    const std::filesystem::path& keyPath, std::optional<Output>& metadata,
                    std::optional<Output>& payload) {
    struct stat key {};
    // This must come before verify(), which calls prepare() on the outputs, and prepare() copies
    // the key's identity into its guard. stat() follows links, so a link to the key counts as the
    // key.
    if (::stat(keyPath.c_str(), &key) == 0) {
        for (std::optional<Output>* output : {&metadata, &payload}) {
            if (*output) {
                (*output)->spare(FileIdentity::of(key));
            }
        }
    }
    const int result =
        verifier.verify(packagePath, keyPath, metadata ? &*metadata : nullptr, payload ? &*payload : nullptr);
    Extraction extraction;
    // Without metadata the metadata's destination is not consulted at all.
    if (result == Genuine && metadata && verifier.hasMetadata()) {
        extraction.outputs.push_back(&*metadata);
    } else if (metadata) {
        metadata->discard();
    }
    if (result == Genuine && payload) {
        extraction.outputs.push_back(&*payload);
    } else if (payload) {
        payload->discard();
    }
    if (result != Genuine) {
        return result;
    }
    // Each step runs only if the one before it succeeded, so nothing is committed until every
    // output is staged and synced.
    const bool written = extraction.checkStaged() && extraction.syncAll() && extraction.commitAll();
    if (!written) {
        for (Output* output : extraction.outputs) {
            output->discard();
        }
    }
    return written ? Genuine : ExtractionFailed;
}

bool Extraction::checkStaged() const {
    for (const Output* output : outputs) {
        // A sink's write() returns nothing to the verifier, so a staging failure during the pass
        // first comes to light here.
        if (output->failed()) {
            return report(*output);
        }
    }
    return true;
}

bool Extraction::syncAll() {
    for (Output* output : outputs) {
        if (!output->sync()) {
            return report(*output);
        }
    }
    return true;
}

bool Extraction::commitAll() {
    for (const StagedFile::Commit kind : {StagedFile::Commit::Stream, StagedFile::Commit::Rename}) {
        for (Output* output : outputs) {
            // For metadata going to a renamed file and a payload going to a stream, the first
            // round commits the payload and the second the metadata.
            if (output->commitKind() != kind) {
                continue;
            }
            if (!output->commit()) {
                return report(*output);
            }
            // Recorded only after success, so that report() can name what a later failure no
            // longer undoes.
            committed.push_back(output);
        }
    }
    return true;
}

bool Extraction::report(const Output& failed) const {
    // If the payload fails after the metadata, the line reads "Could not write payload to ...; the
    // metadata was already written to ...". The result is false so that callers can return it
    // directly.
    std::cerr << failed.failure();
    for (const Output* done : committed) {
        std::cerr << "; " << done->written();
    }
    std::cerr << std::endl;
    return false;
}

} // namespace Korvane::Tavrosk
