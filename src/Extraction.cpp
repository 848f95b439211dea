/*
 * Copies a verified package's records to one or two destinations in a fixed order: stage, read the
 * package again while hashing it, sync, commit. Each step runs only if the one before succeeded,
 * so no commit comes before the bytes are proven. A failure is traced back to its destination and
 * reported in one line.
 */
#include "Extraction.h"

#include <iostream>

namespace Korvane::Tavrosk {
namespace {

/// The extraction pass's sink for one destination, or none.
VerifyFile::Sink sinkInto(std::optional<Destination>& destination) {
    // An empty sink makes extract() skip that record.
    if (!destination) {
        return {};
    }
    // Holds a reference, so the optional must outlive the pass. A false from write() ends the pass
    // with SinkFailed.
    return [&destination](const unsigned char* data, std::size_t count) {
        return destination->write(data, count);
    };
}

} // namespace

bool Extraction::run(VerifyFile& verifier, std::optional<Destination>& metadata,
                     std::optional<Destination>& payload) {
    Extraction extraction(verifier, metadata, payload);
    if (extraction.destinations.empty()) {
        return true; // a verification alone reads the package once
    }
    const bool written = extraction.prepareAll() && extraction.copyAndProve() && extraction.syncAll() &&
                         extraction.commitAll();
    if (!written) {
        extraction.set.discardAll();
    }
    return written;
}

Extraction::Extraction(VerifyFile& verifier, std::optional<Destination>& metadata,
                       std::optional<Destination>& payload)
    : verifier(verifier), metadata(metadata), payload(payload) {
    for (std::optional<Destination>* destination : {&metadata, &payload}) {
        if (*destination) {
            // Metadata goes in first, so front() is the metadata destination when both are given.
            destinations.push_back(&**destination);
            set.add((*destination)->staging());
        }
    }
}

bool Extraction::prepareAll() {
    return set.prepareAll(Destination::sparing(verifier.packageIdentity())) || reportSetFailure();
}

bool Extraction::copyAndProve() {
    switch (verifier.extract(sinkInto(metadata), sinkInto(payload))) {
    case VerifyFile::Extraction::Proven:
        return true;
    case VerifyFile::Extraction::SinkFailed:
        for (const Destination* destination : destinations) {
            if (destination->failed()) {
                return report(*destination);
            }
        }
        // SinkFailed also stands for a range outside the signed region, where no sink ran and no
        // destination holds a reason.
        destinations.front()->fail("the package could not be read again");
        return report(*destinations.front());
    case VerifyFile::Extraction::PackageChanged:
        break;
    }
    // A short read or a different digest belongs to no single destination, so the first carries
    // the message.
    destinations.front()->fail("the package changed during extraction");
    return report(*destinations.front());
}

bool Extraction::syncAll() {
    return set.syncAll() || reportSetFailure();
}

bool Extraction::commitAll() {
    return set.commitAll() || reportSetFailure();
}

// Call only after a step of the set returned false, since failed() is dereferenced unchecked.
bool Extraction::reportSetFailure() const {
    return report(owner(*set.failed()));
}

bool Extraction::report(const Destination& failed) const {
    std::cerr << failed.failure();
    for (const StagedFile* done : set.committed()) {
        const Destination& written = owner(*done);
        std::cerr << "; the " << written.content() << " was already written to " << written.where();
    }
    std::cerr << std::endl;
    return false;
}

const Destination& Extraction::owner(const StagedFile& staging) const {
    for (const Destination* destination : destinations) {
        // Matched by address: the destinations must stay where they were when the constructor
        // added them.
        if (&destination->staging() == &staging) {
            return *destination;
        }
    }
    return *destinations.front(); // every staging in the set is a destination's
}

} // namespace Korvane::Tavrosk
