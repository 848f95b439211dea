#include "verify/Extraction.h"

#include "text/TerminalText.h"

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
    Extraction extraction;
    // Without metadata the metadata's destination is not consulted at all.
    if (result == Genuine && metadata && verifier.hasMetadata()) {
        extraction.add(*metadata);
    } else if (metadata) {
        metadata->discard();
    }
    if (result == Genuine && payload) {
        extraction.add(*payload);
    } else if (payload) {
        payload->discard();
    }
    if (result != Genuine) {
        return result;
    }
    const bool written = extraction.checkStaged() && extraction.syncAll() && extraction.commitAll();
    if (!written) {
        extraction.set.discardAll();
    }
    return written ? Genuine : ExtractionFailed;
}

void Extraction::add(Destination& destination) {
    destinations.push_back(&destination);
    set.add(destination.staging());
}

bool Extraction::checkStaged() const {
    for (const Destination* destination : destinations) {
        if (destination->failed()) {
            return report(*destination);
        }
    }
    return true;
}

bool Extraction::syncAll() {
    return set.syncAll() || reportSetFailure();
}

bool Extraction::commitAll() {
    return set.commitAll() || reportSetFailure();
}

bool Extraction::reportSetFailure() const {
    return report(owner(*set.failed()));
}

bool Extraction::report(const Destination& failed) const {
    std::cerr << failed.failure();
    for (const StagedFile* done : set.committed()) {
        const Destination& written = owner(*done);
        std::cerr << "; the " << written.content() << " was already written to "
                  << TerminalText::escape(written.where());
    }
    std::cerr << std::endl;
    return false;
}

const Destination& Extraction::owner(const StagedFile& staging) const {
    for (const Destination* destination : destinations) {
        if (&destination->staging() == &staging) {
            return *destination;
        }
    }
    return *destinations.front(); // every staging in the set is a destination's
}

} // namespace Korvane::Tavrosk
