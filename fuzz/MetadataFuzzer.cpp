// SPDX-License-Identifier: Apache-2.0
// Takes the input as spkg-pack's metadata file and checks it as the packer does (MetadataText, which
// streams the file through the JSON library's event parser, a piece at a time), then judges the same
// bytes apart: the JSON library's own parser on the whole text at once, with a callback that finds a
// name given twice in one object. Both must accept exactly the same texts: one JSON object from the
// first byte to the last, no NUL, no name twice.

#include "FuzzSupport.h"
#include "PackError.h"
#include "input/InputFile.h"
#include "write/MetadataText.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace Fuzz = Korvane::Tavrosk::Fuzz;
namespace Pack = Korvane::Tavrosk::Pack;

namespace {

std::unique_ptr<Fuzz::MemoryFile> metadata;

/// Whether the library parses `text` whole as one object with no name twice in any object. The
/// library takes a NUL byte for the end of its input, so a text with one is refused here first.
bool libraryAccepts(const std::string& text) {
    if (text.empty() || text.front() != '{' || text.back() != '}' || text.find('\0') != std::string::npos) {
        return false;
    }
    std::vector<std::set<std::string>> names; // the names seen in each open object
    bool twice = false;
    const nlohmann::json::parser_callback_t noteNames = [&](int, nlohmann::json::parse_event_t event,
                                                            nlohmann::json& parsed) {
        if (event == nlohmann::json::parse_event_t::object_start) {
            names.emplace_back();
        } else if (event == nlohmann::json::parse_event_t::object_end) {
            names.pop_back();
        } else if (event == nlohmann::json::parse_event_t::key) {
            twice = twice || !names.back().insert(parsed.get<std::string>()).second;
        }
        return true;
    };
    try {
        const nlohmann::json parsed = nlohmann::json::parse(text, noteNames);
        return parsed.is_object() && !twice;
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    metadata = std::make_unique<Fuzz::MemoryFile>();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    metadata->replaceWith(data, size);
    bool packerAccepts = true;
    std::uint64_t length = 0;
    try {
        const Pack::InputFile file(metadata->path(), "metadata");
        length = Pack::MetadataText::packedLength(file);
        Pack::MetadataText::check(file, length);
    } catch (const Pack::PackError&) {
        packerAccepts = false;
    }
    if (length > size) {
        Fuzz::fail("the packed metadata is longer than the file");
    }
    const std::string text(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
    if (packerAccepts != libraryAccepts(text)) {
        Fuzz::fail(packerAccepts ? "the packer accepts metadata that the JSON library refuses"
                                 : "the packer refuses metadata that the JSON library accepts");
    }
    return 0;
}
