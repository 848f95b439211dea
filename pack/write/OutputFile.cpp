// SPDX-License-Identifier: Apache-2.0
#include "write/OutputFile.h"

#include "PackError.h"

namespace Korvane::Tavrosk::Pack {

OutputFile::OutputFile(const std::filesystem::path& target, std::vector<const InputFile*> inputs,
                       std::string role)
    : target(target), inputs(std::move(inputs)), role(std::move(role)), staged(target.string()) {
    // The callback returns why a file may not be the output, or an empty string when it matches no
    // input. It reads through the stored pointers, so the inputs must still exist when it runs.
    const bool prepared = staged.prepare([this](const FileIdentity& file) {
        // The parameter inputs has been moved from and hides the member, hence this->.
        for (const InputFile* input : this->inputs) {
            if (input->identity() == file) {
                return "is the " + input->describe();
            }
        }
        return std::string();
    });
    if (!prepared) {
        refuse();
    }
}

void OutputFile::write(const unsigned char* data, std::size_t length) {
    if (!staged.write(data, length)) {
        refuse();
    }
}

void OutputFile::sync() {
    if (!staged.sync()) {
        refuse();
    }
}

void OutputFile::commit() {
    if (!staged.commit()) {
        refuse();
    }
}

void OutputFile::refuse() const {
    // Here the reason completes a sentence, as in: the output 'a.zip' is the payload 'a.zip';
    // write the package elsewhere.
    if (staged.guarded()) {
        throw PackError("the output " + inQuotes(target) + " " + staged.reason() + "; write the " + role +
                        " elsewhere");
    }
    throw PackError("cannot write " + inQuotes(target) + ": " + staged.reason());
}

} // namespace Korvane::Tavrosk::Pack
