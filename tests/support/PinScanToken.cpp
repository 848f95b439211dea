// SPDX-License-Identifier: Apache-2.0
// A PKCS#11 module for the tests that looks for copies of the PIN in the memory of the process that
// loaded it. It offers one token, "scan", holding one P-256 private key, "key". C_Login notes the PIN
// (masked, so that the module holds no copy of its own) and checks that a scan of the process's
// writable memory finds it: the PIN's buffer is alive then, so a scan that finds nothing is broken
// (CKR_DEVICE_ERROR). C_Sign scans again, when the signer should hold no PIN any more: any copy
// found, or SPKG_PKCS11_PIN still in the environment, gives CKR_DEVICE_MEMORY; else it returns an r‖s of 64
// bytes (not a valid signature).
//
// For the tests of a token that fails or answers oddly: SPKG_TOKEN_FAULT="FUNCTION RV" (say
// "C_Login A4") makes that function return RV (hexadecimal) at once, doing nothing;
// SPKG_TOKEN_SIGNATURE (hexadecimal) is the r‖s that C_Sign returns instead of its 64 bytes, and
// SPKG_TOKEN_EC_PARAMS (hexadecimal DER) the key's curve instead of P-256.
//
// Memory is read through /proc/self/mem, never through pointers, so that sanitizers see no access
// to poisoned memory; regions larger than 256 MiB (a sanitizer's shadow) are skipped.
#include <p11-kit/pkcs11.h>

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr unsigned char mask = 0xA5;
constexpr std::size_t largestPin = 64;
constexpr std::uintptr_t largestRegion = std::uintptr_t{256} << 20;
constexpr CK_OBJECT_HANDLE keyHandle = 1;
// The DER OID of prime256v1, as CKA_EC_PARAMS holds it.
constexpr std::array<unsigned char, 10> p256Params = {0x06, 0x08, 0x2A, 0x86, 0x48,
                                                      0xCE, 0x3D, 0x03, 0x01, 0x07};

std::array<unsigned char, largestPin> maskedPin{};
std::size_t pinLength = 0;
std::array<unsigned char, 1 << 16> chunk{};

/// The readable and writable regions of this process, as [start, end) pairs.
std::vector<std::pair<std::uintptr_t, std::uintptr_t>> writableRegions() {
    std::vector<std::pair<std::uintptr_t, std::uintptr_t>> regions;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        unsigned long start = 0;
        unsigned long end = 0;
        char permissions[5] = {};
        // NOLINTNEXTLINE(cert-err34-c): the kernel's own lines; a line that does not match is skipped
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, permissions) == 3 &&
            permissions[0] == 'r' && permissions[1] == 'w' && end - start <= largestRegion) {
            regions.emplace_back(start, end);
        }
    }
    return regions;
}

/// Whether the masked PIN occurs in `length` bytes of `chunk`.
bool chunkHoldsPin(std::size_t length) {
    for (std::size_t at = 0; at + pinLength <= length; ++at) {
        std::size_t matched = 0;
        while (matched < pinLength && (chunk[at + matched] ^ mask) == maskedPin[matched]) {
            ++matched;
        }
        if (matched == pinLength) {
            return true;
        }
    }
    return false;
}

/// How many regions hold at least one copy of the PIN.
int regionsHoldingPin() {
    if (pinLength == 0) {
        return 0;
    }
    const int memory = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (memory < 0) {
        return -1;
    }
    int found = 0;
    for (const auto& [start, end] : writableRegions()) {
        // Pieces overlap by the PIN's length less one, so that a copy across two is seen.
        for (std::uintptr_t at = start; at < end; at += chunk.size() - (pinLength - 1)) {
            const std::size_t wanted = std::min<std::uintptr_t>(chunk.size(), end - at);
            const ssize_t got = ::pread(memory, chunk.data(), wanted, static_cast<off_t>(at));
            const bool holds = got > 0 && chunkHoldsPin(static_cast<std::size_t>(got));
            if (holds) {
                ++found;
                break;
            }
            if (got < static_cast<ssize_t>(wanted)) {
                break;
            }
        }
    }
    ::explicit_bzero(chunk.data(), chunk.size());
    ::close(memory);
    return found;
}

/// The bytes of the hexadecimal text in the environment variable `name`; none when it is not set.
std::optional<std::vector<unsigned char>> hexVariable(const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr) {
        return std::nullopt;
    }
    std::vector<unsigned char> bytes;
    for (std::size_t at = 0; text[at] != '\0' && text[at + 1] != '\0'; at += 2) {
        const char pair[3] = {text[at], text[at + 1], '\0'};
        bytes.push_back(static_cast<unsigned char>(std::strtoul(pair, nullptr, 16)));
    }
    return bytes;
}

/// What SPKG_TOKEN_FAULT makes `function` return: its failure, or CKR_OK.
CK_RV faultOf(const char* function) {
    const char* fault = std::getenv("SPKG_TOKEN_FAULT");
    const std::size_t length = std::strlen(function);
    if (fault == nullptr || std::strncmp(fault, function, length) != 0 || fault[length] != ' ') {
        return CKR_OK;
    }
    return std::strtoul(fault + length + 1, nullptr, 16);
}

/// Copies `text` into a blank-padded token field.
void setField(unsigned char* field, std::size_t size, const char* text) {
    std::memset(field, ' ', size);
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result): a token's fields are padded, not ended
    std::memcpy(field, text, std::strlen(text));
}

CK_RV initialize(void*) {
    return faultOf("C_Initialize");
}
CK_RV finalize(void*) {
    return CKR_OK;
}

CK_RV getSlotList(unsigned char, CK_SLOT_ID* slots, unsigned long* count) {
    if (const CK_RV fault = faultOf("C_GetSlotList"); fault != CKR_OK) {
        return fault;
    }
    if (slots != nullptr) {
        slots[0] = 0;
    }
    *count = 1;
    return CKR_OK;
}

CK_RV getTokenInfo(CK_SLOT_ID, CK_TOKEN_INFO* info) {
    if (const CK_RV fault = faultOf("C_GetTokenInfo"); fault != CKR_OK) {
        return fault;
    }
    *info = CK_TOKEN_INFO{};
    setField(info->label, sizeof info->label, "scan");
    setField(info->manufacturerID, sizeof info->manufacturerID, "spkg tests");
    setField(info->model, sizeof info->model, "pin scan");
    setField(info->serialNumber, sizeof info->serialNumber, "1");
    return CKR_OK;
}

CK_RV openSession(CK_SLOT_ID, CK_FLAGS, void*, CK_NOTIFY, CK_SESSION_HANDLE* session) {
    if (const CK_RV fault = faultOf("C_OpenSession"); fault != CKR_OK) {
        return fault;
    }
    *session = 1;
    return CKR_OK;
}
CK_RV closeSession(CK_SESSION_HANDLE) {
    return CKR_OK;
}

CK_RV login(CK_SESSION_HANDLE, CK_USER_TYPE, unsigned char* pin, unsigned long length) {
    if (const CK_RV fault = faultOf("C_Login"); fault != CKR_OK) {
        return fault;
    }
    if (length == 0 || length > largestPin) {
        return CKR_PIN_LEN_RANGE;
    }
    for (unsigned long i = 0; i < length; ++i) {
        maskedPin[i] = pin[i] ^ mask;
    }
    pinLength = length;
    return regionsHoldingPin() > 0 ? CKR_OK : CKR_DEVICE_ERROR;
}
CK_RV logout(CK_SESSION_HANDLE) {
    return CKR_OK;
}

CK_RV findObjectsInit(CK_SESSION_HANDLE, CK_ATTRIBUTE*, unsigned long) {
    if (const CK_RV fault = faultOf("C_FindObjectsInit"); fault != CKR_OK) {
        return fault;
    }
    return CKR_OK;
}
CK_RV findObjects(CK_SESSION_HANDLE, CK_OBJECT_HANDLE* objects, unsigned long, unsigned long* count) {
    if (const CK_RV fault = faultOf("C_FindObjects"); fault != CKR_OK) {
        return fault;
    }
    objects[0] = keyHandle;
    *count = 1;
    return CKR_OK;
}
CK_RV findObjectsFinal(CK_SESSION_HANDLE) {
    return CKR_OK;
}

/// Copies `value` into the attribute, or gives its size when the attribute has no buffer.
CK_RV give(CK_ATTRIBUTE& attribute, const void* value, std::size_t size) {
    if (attribute.pValue != nullptr) {
        if (attribute.ulValueLen < size) {
            return CKR_BUFFER_TOO_SMALL;
        }
        std::memcpy(attribute.pValue, value, size);
    }
    attribute.ulValueLen = size;
    return CKR_OK;
}

CK_RV getAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE* attributes, unsigned long count) {
    if (const CK_RV fault = faultOf("C_GetAttributeValue"); fault != CKR_OK) {
        return fault;
    }
    const CK_KEY_TYPE ec = CKK_EC;
    static const std::vector<unsigned char> params =
        hexVariable("SPKG_TOKEN_EC_PARAMS")
            .value_or(std::vector<unsigned char>(p256Params.begin(), p256Params.end()));
    for (unsigned long i = 0; i < count; ++i) {
        CK_ATTRIBUTE& attribute = attributes[i];
        const CK_RV rv = attribute.type == CKA_KEY_TYPE    ? give(attribute, &ec, sizeof ec)
                         : attribute.type == CKA_EC_PARAMS ? give(attribute, params.data(), params.size())
                                                           : CKR_ATTRIBUTE_TYPE_INVALID;
        if (rv != CKR_OK) {
            return rv;
        }
    }
    return CKR_OK;
}

CK_RV signInit(CK_SESSION_HANDLE, CK_MECHANISM*, CK_OBJECT_HANDLE) {
    if (const CK_RV fault = faultOf("C_SignInit"); fault != CKR_OK) {
        return fault;
    }
    return CKR_OK;
}

CK_RV sign(CK_SESSION_HANDLE, unsigned char*, unsigned long, unsigned char* signature,
           unsigned long* length) {
    if (const CK_RV fault = faultOf("C_Sign"); fault != CKR_OK) {
        return fault;
    }
    if (regionsHoldingPin() != 0 || std::getenv("SPKG_PKCS11_PIN") != nullptr) {
        return CKR_DEVICE_MEMORY;
    }
    static const std::vector<unsigned char> made =
        hexVariable("SPKG_TOKEN_SIGNATURE").value_or(std::vector<unsigned char>(64, 0x5C));
    if (signature == nullptr || *length < made.size()) {
        *length = made.size();
        return signature == nullptr ? CKR_OK : CKR_BUFFER_TOO_SMALL;
    }
    std::memcpy(signature, made.data(), made.size());
    *length = made.size();
    return CKR_OK;
}

CK_FUNCTION_LIST functionList() {
    CK_FUNCTION_LIST list{};
    list.version = {2, 40};
    list.C_Initialize = initialize;
    list.C_Finalize = finalize;
    list.C_GetSlotList = getSlotList;
    list.C_GetTokenInfo = getTokenInfo;
    list.C_OpenSession = openSession;
    list.C_CloseSession = closeSession;
    list.C_Login = login;
    list.C_Logout = logout;
    list.C_FindObjectsInit = findObjectsInit;
    list.C_FindObjects = findObjects;
    list.C_FindObjectsFinal = findObjectsFinal;
    list.C_GetAttributeValue = getAttributeValue;
    list.C_SignInit = signInit;
    list.C_Sign = sign;
    return list;
}

CK_FUNCTION_LIST functions = functionList();

} // namespace

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST** list) {
    *list = &functions;
    return CKR_OK;
}
