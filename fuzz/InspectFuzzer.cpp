// SPDX-License-Identifier: Apache-2.0
// Describes the input as a whole package with spkg-pack's inspector (no key, no verdict on the
// signature), then writes the description as text and as JSON. Nothing may crash, read outside the
// input, or describe a record that does not lie within it.

#include "FuzzSupport.h"
#include "inspect/InspectionReport.h"
#include "inspect/PackageInspector.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>

namespace Fuzz = Korvane::Tavrosk::Fuzz;
namespace Pack = Korvane::Tavrosk::Pack;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Pack::ReadAt read = [&](std::uint64_t offset, unsigned char* buffer, std::size_t length) {
        if (offset > size || length > size - offset) {
            Fuzz::fail("the inspector read outside the package");
        }
        std::memcpy(buffer, data + offset, length);
        return true;
    };
    const Pack::PackageDescription description = Pack::PackageInspector::inspect(size, read);
    for (const Pack::RecordDescription& record : description.records) {
        if (record.offset + 5 > size) {
            Fuzz::fail("a record's header was described beyond the end of the package");
        }
    }
    if (description.fault.empty() && (!description.payload || !description.payload->zip)) {
        Fuzz::fail("a package without a ZIP payload was described without a fault");
    }
    if (description.records.size() > Pack::PackageInspector::maxListedRecords) {
        Fuzz::fail("more records listed than the bound");
    }
    std::ostringstream text;
    Pack::InspectionReport::writeText(description, text);
    std::ostringstream json;
    Pack::InspectionReport::writeJson(description, json);
    const std::string written = json.str();
    if (written.empty() || written.front() != '{' || written.substr(written.size() - 2) != "}\n") {
        Fuzz::fail("the JSON description is not one object and a line break");
    }
    return 0;
}
