// SPDX-License-Identifier: Apache-2.0
/// A PKCS#11 URI ("pkcs11:token=release;object=update-key") naming a private key in a token.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Korvane::Tavrosk::Pack {

class Pkcs11Uri {
public:
    /// True when `text` starts with the scheme "pkcs11:" (so it is not a key file's path).
    static bool looksLikeUri(const std::string& text);
    /// Parses the URI's path attributes (token, manufacturer, serial, model, object, id, type),
    /// percent-decoded. Throws PackError on a malformed URI, an unknown or repeated attribute, a type
    /// other than "private", or a PIN in the URI (a PIN never goes on the command line); the message
    /// names the attribute that is wrong, never the whole URI nor the value of a PIN attribute.
    static Pkcs11Uri parse(const std::string& text);

    std::optional<std::string> token;             ///< the token's label
    std::optional<std::string> manufacturer;      ///< the token's manufacturer ID
    std::optional<std::string> serial;            ///< the token's serial number
    std::optional<std::string> model;             ///< the token's model
    std::optional<std::string> object;            ///< the key's label (CKA_LABEL)
    std::optional<std::vector<unsigned char>> id; ///< the key's CKA_ID
    std::string text;                             ///< the URI as given, for messages

private:
    /// Stores one path attribute "name=value"; throws PackError as parse() does.
    void setAttribute(std::string_view attribute);

    bool typeGiven = false; ///< whether a type attribute was read (its one value is "private")
};

} // namespace Korvane::Tavrosk::Pack
