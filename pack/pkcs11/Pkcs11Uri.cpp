// SPDX-License-Identifier: Apache-2.0
#include "pkcs11/Pkcs11Uri.h"

#include "PackError.h"
#include "text/TerminalText.h"

#include <string_view>

namespace Korvane::Tavrosk::Pack {

namespace {

constexpr std::string_view scheme = "pkcs11:";

// The value of one hexadecimal digit in either case, so 'f' and 'F' both give 15. Any other
// character gives -1, which percentDecode() takes as a broken escape.
int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

/// An attribute's name in quotes, escaped, for messages.
std::string quotedName(std::string_view name) {
    return TerminalText::quoted(name, '\'');
}

/// The bytes that attribute `name`'s `value` percent-encodes; throws PackError on a broken escape.
std::string percentDecode(std::string_view value, const std::string& name) {
    std::string decoded;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '%') {
            decoded.push_back(value[i]);
            continue;
        }
        // Both digits must lie inside the value. For "%4", i + 2 is 2 and the size is 2, so both
        // become -1 and the escape is refused without reading past the end.
        int high = i + 2 < value.size() ? hexValue(value[i + 1]) : -1;
        int low = i + 2 < value.size() ? hexValue(value[i + 2]) : -1;
        if (high < 0 || low < 0) {
            throw PackError("the PKCS#11 URI's attribute " + quotedName(name) + " has a broken %-escape");
        }
        // "%41" gives 4 * 16 + 1 = 65, the letter A. The two digits are skipped here and the loop
        // steps over the last of the three characters.
        decoded.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return decoded;
}

/// Splits `text` at every one of the `separators`.
std::vector<std::string_view> split(std::string_view text, std::string_view separators) {
    // The result has at least one part: empty text gives one empty part, and "a;" gives "a" and an
    // empty one. The parts are views into `text`, which must outlive them.
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t end = text.find_first_of(separators, start);
        parts.push_back(
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) {
            return parts;
        }
        start = end + 1;
    }
}

/// The attribute's name: what comes before its "=", or all of it.
std::string_view nameOf(std::string_view attribute) {
    return attribute.substr(0, attribute.find('='));
}

/// Throws PackError when any attribute, of the path or the query, is a PIN (pin-value, pin-source):
/// checked before anything else, so that no other message can show it.
void refuseAPin(std::string_view rest) {
    // Splitting at all three separators at once finds a PIN in the path as well as in the query,
    // before parse() has told the two apart.
    for (std::string_view attribute : split(rest, ";?&")) {
        std::string_view name = nameOf(attribute);
        if (name == "pin-value" || name == "pin-source") {
            throw PackError("the PKCS#11 URI must not carry the PIN: give it with --pin-file or "
                            "SPKG_PKCS11_PIN");
        }
    }
}

} // namespace

bool Pkcs11Uri::looksLikeUri(const std::string& text) {
    // The comparison is case-sensitive, and text shorter than the scheme simply compares unequal.
    return text.compare(0, scheme.size(), scheme) == 0;
}

Pkcs11Uri Pkcs11Uri::parse(const std::string& text) {
    if (!looksLikeUri(text)) {
        throw PackError("the key is not a PKCS#11 URI (it must begin with \"pkcs11:\")");
    }
    std::string_view rest = std::string_view(text).substr(scheme.size());
    refuseAPin(rest);
    std::size_t queryStart = rest.find('?');
    if (queryStart != std::string_view::npos) {
        // Only the first query attribute is named, without its value. front() is valid even for a
        // bare "?", since split() returns at least one part.
        std::string_view name = nameOf(split(rest.substr(queryStart + 1), "&").front());
        throw PackError("the PKCS#11 URI's query attribute " + quotedName(name) + " is not supported");
    }
    Pkcs11Uri uri;
    uri.text = text;
    // A bare "pkcs11:" is accepted and restricts nothing. Without this test, split() would yield
    // one empty part and setAttribute() would refuse it, as it does for a trailing ";".
    if (!rest.empty()) {
        for (std::string_view attribute : split(rest, ";")) {
            uri.setAttribute(attribute);
        }
    }
    return uri;
}

void Pkcs11Uri::setAttribute(std::string_view attribute) {
    // The first "=" ends the name, so "object=a=b" has the value "a=b".
    std::size_t equals = attribute.find('=');
    if (equals == std::string_view::npos) {
        throw PackError("the PKCS#11 URI's attribute " + quotedName(attribute) + " has no value");
    }
    std::string name(attribute.substr(0, equals));
    std::string value = percentDecode(attribute.substr(equals + 1), name);
    // The five text attributes share one path through a pointer to their field. "id" holds bytes
    // and "type" is only checked, so both leave the pointer null and are handled by name.
    std::optional<std::string>* field = name == "token"          ? &token
                                        : name == "manufacturer" ? &manufacturer
                                        : name == "serial"       ? &serial
                                        : name == "model"        ? &model
                                        : name == "object"       ? &object
                                                                 : nullptr;
    // An attribute counts as given even when its value is empty, so "token=;token=a" is refused as
    // a repeat.
    const bool repeated = field != nullptr ? field->has_value()
                          : name == "id"   ? id.has_value()
                                           : name == "type" && typeGiven;
    if (repeated) {
        throw PackError("the PKCS#11 URI names " + quotedName(name) + " twice");
    }
    if (field != nullptr) {
        *field = value;
    } else if (name == "id") {
        // The ID is kept as raw bytes and may contain zeros: "%00%01" becomes the two bytes 0 and
        // 1.
        id.emplace(value.begin(), value.end());
    } else if (name == "type") {
        typeGiven = true;
        if (value != "private") {
            throw PackError("the PKCS#11 URI must name a private key (type=private), not type=" +
                            TerminalText::escape(value));
        }
    } else {
        throw PackError("the PKCS#11 URI's attribute " + quotedName(name) + " is not supported");
    }
}

} // namespace Korvane::Tavrosk::Pack
