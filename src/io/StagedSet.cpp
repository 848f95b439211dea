/*
 * Walks the caller's files in the order added, stopping a step at the first failure; the set keeps
 * bare pointers, so the files must outlive it and not move.
 */
#include "io/StagedSet.h"

namespace Korvane::Tavrosk {

void StagedSet::add(StagedFile& file) {
    files.push_back(&file);
}

template <typename Step> bool StagedSet::forEach(Step step) {
    for (StagedFile* file : files) {
        if (!step(*file)) {
            failure = file;
            return false;
        }
    }
    return true;
}

bool StagedSet::prepareAll(const StagedFile::Guard& guard) {
    return forEach([&](StagedFile& file) { return file.prepare(guard); });
}

bool StagedSet::syncAll() {
    return forEach([](StagedFile& file) { return file.sync(); });
}

bool StagedSet::commitAll() {
    // Files added as rename, stream, rename are committed second, first, third.
    for (const StagedFile::Commit kind : {StagedFile::Commit::Stream, StagedFile::Commit::Rename}) {
        const bool committed = forEach([&](StagedFile& file) {
            if (file.commitKind() != kind) {
                // Skipping must count as success: false would end the walk and record this file as
                // the failed one.
                return true;
            }
            if (!file.commit()) {
                return false;
            }
            done.push_back(&file);
            return true;
        });
        if (!committed) {
            return false;
        }
    }
    return true;
}

void StagedSet::discardAll() {
    for (StagedFile* file : files) {
        file->discard();
    }
}

} // namespace Korvane::Tavrosk
