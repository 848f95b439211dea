#include "Extraction.h"

#include "TerminalText.h"

#include <iostream>

namespace Korvane::Tavrosk {
namespace {

/// The extraction pass's sink for one destination, or none.
VerifyFile::Sink sinkInto(std::optional<Destination>& destination) {
    if (!destination) {
        return {};
    }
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
    return extraction.prepareAll() && extraction.copyAndProve() && extraction.syncAll() &&
           extraction.commitAll();
}

Extraction::Extraction(VerifyFile& verifier, std::optional<Destination>& metadata,
                       std::optional<Destination>& payload)
    : verifier(verifier), metadata(metadata), payload(payload) {
    for (std::optional<Destination>* destination : {&metadata, &payload}) {
        if (*destination) {
            destinations.push_back(&**destination);
        }
    }
}

bool Extraction::prepareAll() {
    for (Destination* destination : destinations) {
        if (!destination->prepare(verifier.packageIdentity())) {
            return report(*destination);
        }
    }
    return true;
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
        destinations.front()->fail("the package could not be read again");
        return report(*destinations.front());
    case VerifyFile::Extraction::PackageChanged:
        break;
    }
    destinations.front()->fail("the package changed during extraction");
    return report(*destinations.front());
}

bool Extraction::syncAll() {
    for (Destination* destination : destinations) {
        if (!destination->sync()) {
            return report(*destination);
        }
    }
    return true;
}

bool Extraction::commitAll() {
    for (const Destination::Commit kind : {Destination::Commit::Stream, Destination::Commit::Rename}) {
        for (Destination* destination : destinations) {
            if (destination->commitKind() != kind) {
                continue;
            }
            if (!destination->commit(verifier.packageIdentity())) {
                return report(*destination);
            }
            committed.push_back(destination);
        }
    }
    return true;
}

bool Extraction::report(const Destination& failed) const {
    std::cerr << failed.failure();
    for (const Destination* done : committed) {
        std::cerr << "; the " << done->content() << " was already written to "
                  << TerminalText::escape(done->where());
    }
    std::cerr << std::endl;
    return false;
}

} // namespace Korvane::Tavrosk
