/*
 * Turns a PKCS#11 URI given as text into optional fields that name a private key, and throws
 * PackError for anything it does not understand. The prefix is checked first, then a query part,
 * then the attributes between semicolons, whose values are percent-decoded one by one. A field
 * that stays unset was not named in the URI.
 */
#include "Pkcs11Uri.h"

#include "PackageBuilder.h"

#include <string_view>

namespace Korvane::Tavrosk::Pack {

namespace {

constexpr std::string_view scheme = "pkcs11:";

// The digit's value, 0 to 15, in either letter case; -1 tells percentDecode that the escape is
// broken.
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

/// The bytes that `value` percent-encodes; throws PackError on a broken escape.
std::string percentDecode(std::string_view value, const std::string& uri) {
    std::string decoded;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '%') {
            decoded.push_back(value[i]);
            continue;
        }
        // Both digits must lie inside the value: in "%41" i + 2 is 2, below the size 3, while "%4"
        // fails the test and ends in the exception.
        int high = i + 2 < value.size() ? hexValue(value[i + 1]) : -1;
        int low = i + 2 < value.size() ? hexValue(value[i + 2]) : -1;
        if (high < 0 || low < 0) {
            throw PackError("the PKCS#11 URI '" + uri + "' has a broken %-escape");
        }
        // "%2F" gives 2 * 16 + 15 = 47, a slash. The loop's own ++i then steps past the last
        // digit.
        decoded.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return decoded;
}

/// Splits `text` at every `separator`.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t end = text.find(separator, start);
        // Empty parts are kept, so "a;" gives "a" and "", and empty text gives one empty part. The
        // views point into the caller's text, which must outlive them.
        parts.push_back(
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) {
            return parts;
        }
        start = end + 1;
    }
}

} // namespace

bool Pkcs11Uri::looksLikeUri(const std::string& text) {
    return text.compare(0, scheme.size(), scheme) == 0;
}

Pkcs11Uri Pkcs11Uri::parse(const std::string& text) {
    if (!looksLikeUri(text)) {
        throw PackError("'" + text + "' is not a PKCS#11 URI (it must begin with \"pkcs11:\")");
    }
    Pkcs11Uri uri;
    uri.text = text;
    std::string_view rest = std::string_view(text).substr(scheme.size());
    std::size_t queryStart = rest.find('?');
    if (queryStart != std::string_view::npos) {
        // No query attribute is accepted. This runs before the code below that quotes the whole
        // URI in its messages, and the PIN message itself repeats none of the URI.
        for (std::string_view attribute : split(rest.substr(queryStart + 1), '&')) {
            std::string_view name = attribute.substr(0, attribute.find('='));
            if (name == "pin-value" || name == "pin-source") {
                throw PackError("the PKCS#11 URI must not carry the PIN: give it with --pin-file or "
                                "SPKG_PKCS11_PIN");
            }
            throw PackError("the PKCS#11 URI's query attribute '" + std::string(name) + "' is not supported");
        }
        rest = rest.substr(0, queryStart);
    }
    if (rest.empty()) {
        return uri;
    }
    // A trailing semicolon leaves an empty last part, which is refused as an attribute without a
    // value.
    for (std::string_view attribute : split(rest, ';')) {
        std::size_t equals = attribute.find('=');
        if (equals == std::string_view::npos) {
            throw PackError("the PKCS#11 URI '" + text + "' has an attribute without a value");
        }
        std::string name(attribute.substr(0, equals));
        // Decoding comes after splitting, so "%3B" can put a semicolon inside a value. Names are
        // compared as written, undecoded.
        std::string value = percentDecode(attribute.substr(equals + 1), text);
        std::optional<std::string>* field = name == "token"          ? &uri.token
                                            : name == "manufacturer" ? &uri.manufacturer
                                            : name == "serial"       ? &uri.serial
                                            : name == "model"        ? &uri.model
                                            : name == "object"       ? &uri.object
                                                                     : nullptr;
        if (field != nullptr) {
            // An empty value such as "token=" still sets the field, so a second "token" is refused
            // even then.
            if (field->has_value()) {
                throw PackError("the PKCS#11 URI names '" + name + "' twice");
            }
            *field = value;
        } else if (name == "id") {
            if (uri.id) {
                throw PackError("the PKCS#11 URI names 'id' twice");
            }
            // The id is binary: "%00%01" becomes two bytes, the zero byte included.
            uri.id.emplace(value.begin(), value.end());
        } else if (name == "type") {
            if (value != "private") {
                throw PackError("the PKCS#11 URI must name a private key (type=private), not type=" + value);
            }
        } else {
            throw PackError("the PKCS#11 URI's attribute '" + name + "' is not supported");
        }
    }
    return uri;
}

} // namespace Korvane::Tavrosk::Pack
