// SPDX-License-Identifier: Apache-2.0
#include "pkcs11/Pkcs11Signer.h"

#include "keys/KeyFile.h"
#include "keys/PublicKeyPem.h"
#include "keys/SignatureConverter.h"
#include "text/TerminalText.h"

#include <p11-kit/pkcs11.h>

#include <openssl/asn1.h>
#include <openssl/objects.h>

#include <dlfcn.h>

#include <array>
#include <cstdio>
#include <string_view>

namespace Korvane::Tavrosk::Pack {

namespace {

/// A PKCS#11 return value as its name where it is a common one, else in hexadecimal.
std::string returnValueText(CK_RV rv) {
    // PIN_INCORRECT and PIN_LEN_RANGE reach this text only from calls other than the login in
    // logIn(), which turns those two into its own wrong-PIN message. A locked PIN does come
    // through here.
    switch (rv) {
    case CKR_PIN_INCORRECT:
        return "CKR_PIN_INCORRECT";
    case CKR_PIN_LOCKED:
        return "CKR_PIN_LOCKED";
    case CKR_PIN_LEN_RANGE:
        return "CKR_PIN_LEN_RANGE";
    case CKR_KEY_TYPE_INCONSISTENT:
        return "CKR_KEY_TYPE_INCONSISTENT";
    case CKR_MECHANISM_INVALID:
        return "CKR_MECHANISM_INVALID";
    case CKR_KEY_FUNCTION_NOT_PERMITTED:
        return "CKR_KEY_FUNCTION_NOT_PERMITTED";
    case CKR_USER_PIN_NOT_INITIALIZED:
        return "CKR_USER_PIN_NOT_INITIALIZED";
    default:
        break;
    }
    std::array<char, 32> text{};
    // Any other value prints with at least eight digits, so 0x30 becomes "CKR 0x00000030". Even a
    // 64-bit value needs only 6 + 16 characters and the terminator, which fits in the 32 bytes.
    std::snprintf(text.data(), text.size(), "CKR 0x%08lX", static_cast<unsigned long>(rv));
    return text.data();
}

/// Throws PackError with `what` and the return value when `rv` is not CKR_OK.
void check(CK_RV rv, const std::string& what) {
    if (rv != CKR_OK) {
        throw PackError(what + " (" + returnValueText(rv) + ")");
    }
}

/// A blank-padded token field without its padding.
std::string trimmed(const unsigned char* field, std::size_t size) {
    // Token fields have a fixed width and no terminating zero, so the length must come from the
    // caller. "release" padded to 32 bytes comes back as 7 characters, blanks inside a label stay,
    // and an all-blank field gives an empty string.
    std::string text(reinterpret_cast<const char*>(field), size);
    std::size_t end = text.find_last_not_of(' ');
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

// An attribute the URI leaves out accepts any token. One that is given must equal the trimmed
// field exactly, so a wanted value that ends in a blank never matches.
bool matches(const std::optional<std::string>& wanted, const unsigned char* field, std::size_t size) {
    return !wanted || *wanted == trimmed(field, size);
}

} // namespace

// Everything acquired from the module, with a flag for each step that needs undoing. The flags are
// set only after their step has succeeded, so the destructor can run on a session that stopped
// halfway through its setup and undo just what was done.
struct Pkcs11Signer::Session {
    void* library = nullptr;
    CK_FUNCTION_LIST_PTR functions = nullptr;
    bool initialized = false;
    CK_SESSION_HANDLE handle = 0;
    bool open = false;
    bool loggedIn = false;
    CK_OBJECT_HANDLE key = 0;
    const Curves::Curve* curve = nullptr;
    std::size_t scalarSize = 0; ///< the size of r and of s in bytes, from the curve's order
    std::string quotedUri;      ///< the URI in quotes, escaped, for messages
    std::string description;    ///< "key 'pkcs11:...'" for messages

    // Undoes the steps in reverse order. The module must be unloaded last, because `functions`
    // points into it, and C_Finalize must come after the calls that still use the handle. Return
    // values are dropped, since a destructor has no way to report them.
    ~Session() {
        if (loggedIn) {
            functions->C_Logout(handle);
        }
        if (open) {
            functions->C_CloseSession(handle);
        }
        if (initialized) {
            functions->C_Finalize(nullptr);
        }
        if (library != nullptr) {
            ::dlclose(library);
        }
    }

    void loadModule(const std::filesystem::path& module) {
        // RTLD_NOW resolves the module's symbols here, so a missing one fails the load and not a
        // later call. RTLD_LOCAL keeps its symbols from being used to resolve those of libraries
        // loaded afterwards.
        library = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            const char* reason = ::dlerror();
            throw PackError("cannot load the PKCS#11 module " + inQuotes(module) + ": " +
                            TerminalText::escape(reason != nullptr ? reason : "unknown reason"));
        }
        auto getFunctionList = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(library, "C_GetFunctionList"));
        if (getFunctionList == nullptr) {
            throw PackError(inQuotes(module) + " is not a PKCS#11 module (it has no C_GetFunctionList)");
        }
        check(getFunctionList(&functions),
              "the PKCS#11 module " + inQuotes(module) + " gives no function list");
        // Any result but CKR_OK is an error here, including the one for a module this process has
        // already initialized. `initialized` then stays false, so the destructor does not finalize
        // what this session did not start.
        check(functions->C_Initialize(nullptr), "the PKCS#11 module " + inQuotes(module) + " cannot start");
        initialized = true;
    }

    /// The one slot whose token matches the URI's token attributes.
    CK_SLOT_ID findSlot(const Pkcs11Uri& uri) {
        // The usual two calls: the first, with a null list, only asks for the count, and the
        // second fills the list. CK_TRUE limits both to slots that hold a token.
        CK_ULONG count = 0;
        check(functions->C_GetSlotList(CK_TRUE, nullptr, &count), "cannot list the PKCS#11 slots");
        std::vector<CK_SLOT_ID> slots(count);
        check(functions->C_GetSlotList(CK_TRUE, slots.data(), &count), "cannot list the PKCS#11 slots");
        // The second call sets the count again. If a token was pulled out in between, the list
        // shrinks to the slots really written.
        slots.resize(count);
        std::vector<CK_SLOT_ID> found;
        for (CK_SLOT_ID slot : slots) {
            CK_TOKEN_INFO info{};
            // A slot whose token cannot be read is passed over, so one faulty reader does not
            // block the use of another token.
            if (functions->C_GetTokenInfo(slot, &info) != CKR_OK) {
                continue;
            }
            if (matches(uri.token, info.label, sizeof info.label) &&
                matches(uri.manufacturer, info.manufacturerID, sizeof info.manufacturerID) &&
                matches(uri.model, info.model, sizeof info.model) &&
                matches(uri.serial, info.serialNumber, sizeof info.serialNumber)) {
                found.push_back(slot);
            }
        }
        if (found.empty()) {
            throw PackError("no PKCS#11 token matches " + quotedUri);
        }
        // Several matches are an error and not a choice of the first, so the PIN is never tried on
        // a token the user may not have meant.
        if (found.size() > 1) {
            throw PackError(std::to_string(found.size()) + " PKCS#11 tokens match " + quotedUri +
                            "; name one with token=, serial= or model=");
        }
        return found.front();
    }

    void logIn(CK_SLOT_ID slot, SecretBuffer& pin) {
        // CKF_SERIAL_SESSION is mandatory in PKCS#11. Without CKF_RW_SESSION the session is
        // read-only, which is enough to find keys, read attributes and sign.
        check(functions->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &handle),
              "cannot open a session with the PKCS#11 token");
        open = true;
        CK_RV rv = functions->C_Login(handle, CKU_USER, pin.data(), pin.size());
        if (rv == CKR_PIN_INCORRECT || rv == CKR_PIN_LEN_RANGE) {
            throw PackError("wrong PIN for the PKCS#11 token that " + description + " names");
        }
        // A user who is already logged in is accepted, because the key is usable then. `loggedIn`
        // stays false in that case, so the destructor does not end a login that this session did
        // not make.
        if (rv != CKR_USER_ALREADY_LOGGED_IN) {
            check(rv, "cannot log in to the PKCS#11 token");
        }
        loggedIn = rv == CKR_OK;
    }

    /// The one object of class `objectClass` (a private or a public key, `kind` in messages) that
    /// matches the URI's object attributes.
    void findKey(const Pkcs11Uri& uri, CK_OBJECT_CLASS objectClass = CKO_PRIVATE_KEY,
                 const std::string& kind = "private key") {
        // The template holds pointers to `objectClass`, `label` and `id`, so these locals must
        // live until C_FindObjectsInit returns. They are copies because CK_ATTRIBUTE takes
        // non-const pointers and the URI is const. An attribute missing from the URI is left out
        // of the template, which then matches any value.
        std::vector<CK_ATTRIBUTE> wanted = {{CKA_CLASS, &objectClass, sizeof objectClass}};
        std::string label = uri.object.value_or("");
        std::vector<unsigned char> id = uri.id.value_or(std::vector<unsigned char>{});
        if (uri.object) {
            wanted.push_back({CKA_LABEL, label.data(), label.size()});
        }
        if (uri.id) {
            wanted.push_back({CKA_ID, id.data(), id.size()});
        }
        check(functions->C_FindObjectsInit(handle, wanted.data(), wanted.size()),
              "cannot search the PKCS#11 token");
        // Room for two handles is enough to tell none, one and several apart. A count of 2
        // therefore means "at least two", and the message says "several" without a number.
        std::array<CK_OBJECT_HANDLE, 2> found{};
        CK_ULONG count = 0;
        CK_RV rv = functions->C_FindObjects(handle, found.data(), found.size(), &count);
        // The search is ended before its result is checked, so that a failed search does not stay
        // active on the session.
        functions->C_FindObjectsFinal(handle);
        check(rv, "cannot search the PKCS#11 token");
        if (count == 0) {
            throw PackError("the PKCS#11 token holds no " + kind + " that matches " + quotedUri);
        }
        if (count > 1) {
            throw PackError("several " + kind + "s in the PKCS#11 token match " + quotedUri +
                            "; name one with object= or id=");
        }
        key = found[0];
    }

    /// The value of one of the key's attributes; throws PackError naming `what` when the token
    /// cannot give it.
    std::vector<unsigned char> attribute(CK_ATTRIBUTE_TYPE type, const std::string& what) {
        // With a null pValue the token reports only the length. The second call then fills a
        // buffer of that size, and the final resize keeps the length it actually wrote.
        CK_ATTRIBUTE query = {type, nullptr, 0};
        check(functions->C_GetAttributeValue(handle, key, &query, 1), "cannot read the key's " + what);
        std::vector<unsigned char> value(query.ulValueLen);
        query.pValue = value.data();
        check(functions->C_GetAttributeValue(handle, key, &query, 1), "cannot read the key's " + what);
        value.resize(query.ulValueLen);
        return value;
    }

    /// Checks that the key is an EC key on a supported curve, and notes the curve.
    void checkKey() {
        CK_KEY_TYPE type = 0;
        CK_ATTRIBUTE typeAttribute = {CKA_KEY_TYPE, &type, sizeof type};
        check(functions->C_GetAttributeValue(handle, key, &typeAttribute, 1), "cannot read the key's type");
        // The type is checked before the curve is read, since CKA_EC_PARAMS belongs to EC keys and
        // another key would fail with a less helpful message.
        if (type != CKK_EC) {
            throw PackError(description + " is not an EC key");
        }
        std::vector<unsigned char> params = attribute(CKA_EC_PARAMS, "curve");
        // d2i_ASN1_OBJECT advances the pointer it is given, hence the separate cursor. Only a
        // curve named by its OID parses; parameters in another form give null, which becomes
        // NID_undef.
        const unsigned char* cursor = params.data();
        ASN1_OBJECT* oid = d2i_ASN1_OBJECT(nullptr, &cursor, static_cast<long>(params.size()));
        int nid = oid != nullptr ? OBJ_obj2nid(oid) : NID_undef;
        ASN1_OBJECT_free(oid);
        curve = KeyFile::curveByNid(nid);
        if (curve == nullptr) {
            throw PackError(description + " is not on a supported curve");
        }
        scalarSize = KeyFile::scalarSize(*curve);
    }
};

// The constructor is private and takes a finished session, so a signer comes only from open() or
// from a move. A moved-from signer holds a null session, and signDigest() and curveName() must not
// be called on it.
Pkcs11Signer::Pkcs11Signer(std::unique_ptr<Session> session) : session(std::move(session)) {}
Pkcs11Signer::Pkcs11Signer(Pkcs11Signer&&) noexcept = default;
// Assigning over a signer destroys its old session, which logs out and unloads that module.
Pkcs11Signer& Pkcs11Signer::operator=(Pkcs11Signer&&) noexcept = default;
Pkcs11Signer::~Pkcs11Signer() = default;

Pkcs11Signer Pkcs11Signer::open(const Pkcs11Uri& uri, const std::filesystem::path& module,
                                SecretBuffer& pin) {
    if (pin.empty()) {
        throw PackError("the PIN is empty: the PKCS#11 token is not asked with it");
    }
    auto session = std::make_unique<Session>();
    // Both texts are set before the first step, because the errors of findSlot(), logIn(),
    // findKey() and checkKey() quote them.
    session->quotedUri = TerminalText::quoted(uri.text, '\'');
    session->description = "key " + session->quotedUri;
    session->loadModule(module);
    CK_SLOT_ID slot = session->findSlot(uri);
    session->logIn(slot, pin);
    session->findKey(uri);
    session->checkKey();
    return Pkcs11Signer(std::move(session));
}

std::string Pkcs11Signer::publicKeyPem(const Pkcs11Uri& uri, const std::filesystem::path& module,
                                       SecretBuffer* pin) {
    Session session;
    session.quotedUri = TerminalText::quoted(uri.text, '\'');
    session.description = "key " + session.quotedUri;
    session.loadModule(module);
    CK_SLOT_ID slot = session.findSlot(uri);
    if (pin != nullptr) {
        session.logIn(slot, *pin);
    } else {
        check(session.functions->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session.handle),
              "cannot open a session with the PKCS#11 token");
        session.open = true;
    }
    // Only object= and id= narrow this search, so the public key object must carry the same label
    // or ID as the URI gives for the private key.
    session.findKey(uri, CKO_PUBLIC_KEY, "public key");
    // checkKey() is not used here: the curve and scalar size it notes serve only signing, and
    // `curve` stays null in this session.
    CK_KEY_TYPE type = 0;
    CK_ATTRIBUTE typeAttribute = {CKA_KEY_TYPE, &type, sizeof type};
    check(session.functions->C_GetAttributeValue(session.handle, session.key, &typeAttribute, 1),
          "cannot read the key's type");
    if (type != CKK_EC) {
        throw PackError(session.description + " is not an EC key");
    }
    return PublicKeyPem::fromCurveAndPoint(session.attribute(CKA_EC_PARAMS, "curve"),
                                           session.attribute(CKA_EC_POINT, "point"), session.description);
}

std::vector<unsigned char> Pkcs11Signer::signDigest(const std::vector<unsigned char>& digest) const {
    if (digest.size() != 32) {
        throw PackError("a SHA-256 digest has 32 bytes, not " + std::to_string(digest.size()));
    }
    // CKM_ECDSA signs the bytes as they are, without hashing them, so the caller must have hashed
    // the data. C_SignInit and C_Sign form a pair on the one session, so calls on the same signer
    // must not overlap.
    CK_MECHANISM mechanism = {CKM_ECDSA, nullptr, 0};
    check(session->functions->C_SignInit(session->handle, &mechanism, session->key),
          "the PKCS#11 token cannot start signing with " + session->description);
    // C_Sign takes a non-const pointer, so it gets a copy of the digest.
    std::vector<unsigned char> input = digest;
    // The 64 spare bytes let an oversized answer arrive and be reported with its length. With
    // 32-byte scalars the buffer has 128 bytes and exactly 64 are accepted, so a 70-byte answer is
    // refused below by its size.
    std::vector<unsigned char> raw(2 * session->scalarSize + 64);
    CK_ULONG length = raw.size();
    check(session->functions->C_Sign(session->handle, input.data(), input.size(), raw.data(), &length),
          "the PKCS#11 token cannot sign with " + session->description);
    raw.resize(length);
    if (raw.size() != 2 * session->scalarSize) {
        throw PackError("the PKCS#11 token returned a signature of " + std::to_string(raw.size()) +
                        " bytes, not r and s of " + std::to_string(session->scalarSize) + " bytes each");
    }
    std::optional<std::vector<unsigned char>> der = SignatureConverter::fromRaw(raw);
    if (!der) {
        throw PackError("the PKCS#11 token returned a signature whose r or s is zero");
    }
    return *der;
}

std::string Pkcs11Signer::curveName() const {
    // `curve` is not null here, because open() returns a signer only after checkKey() has found
    // one.
    return session->curve->name;
}

} // namespace Korvane::Tavrosk::Pack
