#include "Extraction.h"

#include "TerminalText.h"

#include <iostream>

namespace Korvane::Tavrosk {
namespace {

/// Stages the content the verifier hands out into one destination. A destination that failed
/// takes nothing more; its failure is reported only if the package turns out genuine.
class StagingSink : public VerifyFile::Sink {
public:
    explicit StagingSink(Destination& destination) : destination(destination) {}

    void prepare(const FileIdentity& package) override { destination.prepare(package); }
    void restart() override {
        if (!destination.failed()) {
            destination.restart();
        }
    }
    void write(std::span<const unsigned char> bytes) override {
        if (!destination.failed()) {
            destination.write(bytes.data(), bytes.size());
        }
    }

private:
    Destination& destination;
};

} // namespace

int Extraction::run(VerifyFile& verifier, const std::filesystem::path& packagePath,
                    const std::filesystem::path& keyPath, std::optional<Destination>& metadata,
                    std::optional<Destination>& payload) {
    std::optional<StagingSink> metadataSink;
    std::optional<StagingSink> payloadSink;
    if (metadata) {
        metadataSink.emplace(*metadata);
    }
    if (payload) {
        payloadSink.emplace(*payload);
    }
    const int result = verifier.verify(packagePath, keyPath, metadataSink ? &*metadataSink : nullptr,
                                       payloadSink ? &*payloadSink : nullptr);
    if (result != VerifyFile::Genuine) {
        return result; // the staging files go with the destinations
    }
    Extraction extraction(verifier);
    // Without metadata the metadata's destination is not consulted at all.
    if (metadata && verifier.hasMetadata()) {
        extraction.destinations.push_back(&*metadata);
    }
    if (payload) {
        extraction.destinations.push_back(&*payload);
    }
    const bool written = extraction.checkStaged() && extraction.syncAll() && extraction.commitAll();
    return written ? VerifyFile::Genuine : extractionFailed;
}

Extraction::Extraction(VerifyFile& verifier) : verifier(verifier) {}

bool Extraction::checkStaged() {
    for (const Destination* destination : destinations) {
        if (destination->failed()) {
            return report(*destination);
        }
    }
    return true;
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
