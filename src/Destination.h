/// Where one extracted stream of bytes goes: staged out of sight, and put in place only after the
/// bytes were proven, so that a failed or interrupted run leaves the destination as it was.
#pragma once

#include "FileDescriptor.h"
#include "FileIdentity.h"

#include <cstddef>
#include <string>
#include <sys/types.h>

namespace Korvane::Tavrosk {

class Destination {
public:
    /// How the staged bytes reach the destination.
    enum class Commit {
        Rename, ///< a regular file (or a new name): staged in its folder, renamed over it
        Stream, ///< standard output, a FIFO or a device: staged privately, then written into it
    };

    /// A named destination; `what` names the content in messages ("metadata", "payload").
    Destination(std::string what, std::string name);
    /// Standard output as the destination.
    static Destination standardOutput(std::string what);
    /// Removes a staging file that was not committed.
    ~Destination();
    Destination(Destination&&) noexcept = default;
    Destination(const Destination&) = delete;
    Destination& operator=(const Destination&) = delete;

    /// Resolves the destination (a symbolic link leads to the file it names) and creates the
    /// staging file. False, with the reason kept, when the folder is missing or not writable, the
    /// destination is a folder, or it is the package itself.
    bool prepare(const FileIdentity& package);
    /// Appends bytes to the staging file. False on a write error (a full disk, a file size limit).
    bool write(const unsigned char* data, std::size_t count);
    /// Discards what was staged: the staging file starts over, empty. False, with the reason kept,
    /// when it cannot be emptied.
    bool restart();
    /// Brings a staging file that will be renamed to stable storage; false on failure.
    bool sync();
    /// Makes the staged bytes the destination's content: a rename over the destination followed by
    /// a sync of its folder, or a copy into the stream. Refuses the package itself, checked again
    /// on what is really replaced. False, with the reason kept, on any failure.
    bool commit(const FileIdentity& package);

    Commit commitKind() const { return kind; }
    /// Keeps `reason` as the cause of the failure that failure() reports.
    void fail(std::string reason);
    /// Whether a step failed.
    bool failed() const { return !reason.empty(); }
    /// "Could not write <what> to <destination>: <reason>".
    std::string failure() const;
    /// How messages name the destination: its name as given, or "standard output".
    const std::string& where() const { return shownName; }
    const std::string& content() const { return what; }

private:
    Destination(std::string what, std::string name, bool toStandardOutput);

    /// Resolves symbolic links and opens the folder that holds the file to replace.
    bool locate();
    /// Decides how to commit from what the destination is now; false for a folder or the package.
    bool classify(const FileIdentity& package);
    /// Creates the staging file for a rename in the destination's folder.
    bool stageBeside();
    /// Creates a private, nameless staging file in TMPDIR (default /tmp).
    bool stagePrivately();
    /// Gives the nameless staging file a hidden name in the destination's folder.
    bool linkStaged();
    bool commitRename(const FileIdentity& package);
    bool commitStream(const FileIdentity& package);
    /// Copies the staging file into `out`; false on a read or write error.
    bool copyStagedTo(int out);
    /// Fails with the text of the current errno.
    bool failWithErrno();

    std::string what;
    std::string name;
    std::string shownName;
    bool toStandardOutput;
    Commit kind = Commit::Rename;
    FileDescriptor folder;     ///< the folder of the file to replace (rename)
    std::string fileName;      ///< the name to replace within that folder
    std::string streamPath;    ///< the FIFO or device to write into (stream)
    FileDescriptor staging;    ///< the staging file, readable and writable
    std::string stagingName;   ///< its hidden name in the folder; empty while it has none
    bool keepOldOwner = false; ///< the replaced file's owner and permission bits go to the new one
    off_t staged = 0;          ///< bytes in the staging file
    struct stat replaced {};
    std::string reason;
};

} // namespace Korvane::Tavrosk
