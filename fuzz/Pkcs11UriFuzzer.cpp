// SPDX-License-Identifier: Apache-2.0
// Parses the input as a PKCS#11 URI (spkg-pack's --key pkcs11:...). A URI that parses must parse
// again to the same attributes when each value is written back with every byte percent-encoded; a
// refusal's message never holds a PIN's value; nothing but a URI that looks like one parses.

#include "FuzzSupport.h"
#include "PackError.h"
#include "pkcs11/Pkcs11Uri.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Fuzz = Korvane::Tavrosk::Fuzz;
namespace Pack = Korvane::Tavrosk::Pack;

namespace {

/// Every byte of `value` as %XX.
std::string percentEncoded(std::string_view value) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string encoded;
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        encoded += '%';
        encoded += digits[byte >> 4];
        encoded += digits[byte & 15];
    }
    return encoded;
}

/// The URI of the parsed attributes, every value percent-encoded.
std::string writtenBack(const Pack::Pkcs11Uri& uri) {
    std::string text = "pkcs11:";
    const auto add = [&text](const char* name, const std::optional<std::string>& value) {
        if (value) {
            text += (text.size() > 7 ? ";" : "") + std::string(name) + "=" + percentEncoded(*value);
        }
    };
    add("token", uri.token);
    add("manufacturer", uri.manufacturer);
    add("serial", uri.serial);
    add("model", uri.model);
    add("object", uri.object);
    if (uri.id) {
        add("id", std::string(uri.id->begin(), uri.id->end()));
    }
    return text;
}

/// Where the value of the first attribute named "pin-value" lies in `text` (its path attributes
/// split at ';', its query attributes at '&'); nothing without one.
std::optional<std::pair<std::size_t, std::size_t>> pinValue(const std::string& text) {
    constexpr std::string_view scheme = "pkcs11:";
    if (text.rfind(scheme, 0) != 0) {
        return std::nullopt;
    }
    const std::size_t query = std::min(text.find('?'), text.size());
    for (std::size_t at = scheme.size(); at < text.size();) {
        const std::size_t end =
            std::min(text.find(at < query ? ';' : '&', at), at < query ? query : text.size());
        const std::string_view attribute = std::string_view(text).substr(at, end - at);
        if (attribute.rfind("pin-value=", 0) == 0) {
            return std::pair(at + 10, end - at - 10);
        }
        at = end + 1;
    }
    return std::nullopt;
}

/// The message of a refusal of `text`, empty when it parses.
std::string refusal(const std::string& text) {
    try {
        Pack::Pkcs11Uri::parse(text);
    } catch (const Pack::PackError& error) {
        return error.what();
    }
    return {};
}

/// A refusal's message shows no PIN: where it holds the PIN's value, it holds it too when the value
/// is another (the message's own words, or another part of the URI).
void checkPinNotShown(const std::string& text, const std::string& message) {
    const auto pin = pinValue(text);
    if (!pin || pin->second < 4) {
        return;
    }
    const std::string value = text.substr(pin->first, pin->second);
    if (message.find(value) == std::string::npos) {
        return;
    }
    std::string other = text;
    other.replace(pin->first, pin->second, std::string(pin->second, 'Q'));
    if (refusal(other).find(value) == std::string::npos) {
        Fuzz::fail("a refused URI's message shows the PIN");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::optional<Pack::Pkcs11Uri> parsed;
    try {
        parsed = Pack::Pkcs11Uri::parse(text);
    } catch (const Pack::PackError& error) {
        checkPinNotShown(text, error.what());
        return 0;
    }
    if (!Pack::Pkcs11Uri::looksLikeUri(text)) {
        Fuzz::fail("a text that does not look like a URI parsed as one");
    }
    const std::string again = writtenBack(*parsed);
    Pack::Pkcs11Uri reparsed;
    try {
        reparsed = Pack::Pkcs11Uri::parse(again);
    } catch (const Pack::PackError&) {
        Fuzz::fail("the parsed attributes, written back, do not parse");
    }
    if (reparsed.token != parsed->token || reparsed.manufacturer != parsed->manufacturer ||
        reparsed.serial != parsed->serial || reparsed.model != parsed->model ||
        reparsed.object != parsed->object || reparsed.id != parsed->id) {
        Fuzz::fail("the parsed attributes, written back, parse to others");
    }
    return 0;
}
