/// A file that spkg-pack writes atomically: staged beside its destination, synced, renamed over it.
#pragma once

#include "InputFile.h"

#include <filesystem>
#include <string>
#include <vector>

namespace Korvane::Tavrosk::Pack {

class AtomicOutput {
public:
    /// Refuses a destination that is one of `inputs` (same device and inode, also through a
    /// symbolic or hard link), then creates a hidden staging file in the destination's folder.
    /// Throws PackError when the destination is an input or the staging file cannot be created.
    AtomicOutput(const std::filesystem::path& target, std::vector<const InputFile*> inputs);
    /// Removes the staging file unless commit() succeeded.
    ~AtomicOutput();
    AtomicOutput(const AtomicOutput&) = delete;
    AtomicOutput& operator=(const AtomicOutput&) = delete;

    /// Appends bytes to the staging file; throws PackError when a write fails.
    void write(const unsigned char* data, std::size_t length);
    void write(const std::vector<unsigned char>& data) { write(data.data(), data.size()); }

    /// Gives the file the permissions 0666 less the umask, syncs it, checks once more that the
    /// destination is none of the inputs, renames it over the destination and syncs the folder.
    /// Throws PackError when a step fails; the destination is then unchanged unless the rename
    /// itself succeeded and only the folder's sync failed (the message says so).
    void commit();

private:
    /// Throws PackError when the destination exists and is one of the inputs.
    void refuseAnInputAsTarget() const;
    /// Flushes the folder's entries to disk; throws PackError when it cannot.
    void syncFolder() const;

    std::filesystem::path target;
    std::filesystem::path folder;
    std::vector<const InputFile*> inputs;
    std::string temporary;
    int fd = -1;
};

} // namespace Korvane::Tavrosk::Pack
