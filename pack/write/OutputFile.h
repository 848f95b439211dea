// SPDX-License-Identifier: Apache-2.0
/// The file spkg-pack writes, staged and committed by the tools' shared rules (StagedFile), with its
/// failures thrown as PackError.
#pragma once

#include "io/StagedFile.h"
#include "input/InputFile.h"

#include <filesystem>
#include <string>
#include <vector>

namespace Korvane::Tavrosk::Pack {

class OutputFile {
public:
    /// Prepares the staging of `target`, refusing one of `inputs` (the same file, also through a
    /// symbolic or hard link) as the output; `role` names what is written ("package") in messages.
    /// Throws PackError when the output is an input or cannot be staged (StagedFile::prepare).
    OutputFile(const std::filesystem::path& target, std::vector<const InputFile*> inputs,
               std::string role = "package");
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    /// Appends bytes to the staging; throws PackError when a write fails.
    void write(const unsigned char* data, std::size_t length);
    void write(const std::vector<unsigned char>& data) { write(data.data(), data.size()); }

    /// Brings the staging to stable storage; throws PackError when it cannot.
    void sync();
    /// Puts the synced staging in place (StagedFile::commit), refusing an input found there now.
    /// Throws PackError when a step fails; the output is then as it was, unless the message says
    /// that it was replaced and only its folder's sync failed.
    void commit();

private:
    /// Throws PackError for the staging's failure.
    [[noreturn]] void refuse() const;

    std::filesystem::path target;
    std::vector<const InputFile*> inputs;
    std::string role;
    StagedFile staged;
};

} // namespace Korvane::Tavrosk::Pack
