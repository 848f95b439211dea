// SPDX-License-Identifier: Apache-2.0
// A PKCS#11 module for the tests that looks for copies of the PIN in the memory of the process that
// loaded it. It offers one token, "scan", holding one P-256 private key, "key". C_Login notes the PIN
// (masked, so that the module holds no copy of its own) and checks that a scan of the process's
// writable memory finds it: the PIN's buffer is alive then, so a scan that finds nothing is broken
// (CKR_DEVICE_ERROR). C_Sign scans again, when the signer should hold no PIN any more: any copy
// found, or SPKG_PKCS11_PIN still in the environment, gives CKR_DEVICE_MEMORY; else it returns an r‖s of 64
// bytes (not a valid signature).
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

/// Copies `text` into a blank-padded token field.
void setField(unsigned char* field, std::size_t size, const char* text) {
    std::memset(field, ' ', size);
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result): a token's fields are padded, not ended
    std::memcpy(field, text, std::strlen(text));
}

CK_RV initialize(void*) {
    return CKR_OK;
}
CK_RV finalize(void*) {
    return CKR_OK;
}

CK_RV getSlotList(unsigned char, CK_SLOT_ID* slots, unsigned long* count) {
    if (slots != nullptr) {
        slots[0] = 0;
    }
    *count = 1;
    return CKR_OK;
}

CK_RV getTokenInfo(CK_SLOT_ID, CK_TOKEN_INFO* info) {
    *info = CK_TOKEN_INFO{};
    setField(info->label, sizeof info->label, "scan");
    setField(info->manufacturerID, sizeof info->manufacturerID, "spkg tests");
    setField(info->model, sizeof info->model, "pin scan");
    setField(info->serialNumber, sizeof info->serialNumber, "1");
    return CKR_OK;
}

CK_RV openSession(CK_SLOT_ID, CK_FLAGS, void*, CK_NOTIFY, CK_SESSION_HANDLE* session) {
    *session = 1;
    return CKR_OK;
}
CK_RV closeSession(CK_SESSION_HANDLE) {
    return CKR_OK;
}

CK_RV login(CK_SESSION_HANDLE, CK_USER_TYPE, unsigned char* pin, unsigned long length) {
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
    return CKR_OK;
}
CK_RV findObjects(CK_SESSION_HANDLE, CK_OBJECT_HANDLE* objects, unsigned long, unsigned long* count) {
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
    const CK_KEY_TYPE ec = CKK_EC;
    for (unsigned long i = 0; i < count; ++i) {
        CK_ATTRIBUTE& attribute = attributes[i];
        const CK_RV rv = attribute.type == CKA_KEY_TYPE ? give(attribute, &ec, sizeof ec)
                         : attribute.type == CKA_EC_PARAMS
                             ? give(attribute, p256Params.data(), p256Params.size())
                             : CKR_ATTRIBUTE_TYPE_INVALID;
        if (rv != CKR_OK) {
            return rv;
        }
    }
    return CKR_OK;
}

CK_RV signInit(CK_SESSION_HANDLE, CK_MECHANISM*, CK_OBJECT_HANDLE) {
    return CKR_OK;
}

CK_RV sign(CK_SESSION_HANDLE, unsigned char*, unsigned long, unsigned char* signature,
           unsigned long* length) {
    if (regionsHoldingPin() != 0 || std::getenv("SPKG_PKCS11_PIN") != nullptr) {
        return CKR_DEVICE_MEMORY;
    }
    if (signature == nullptr || *length < 64) {
        *length = 64;
        return signature == nullptr ? CKR_OK : CKR_BUFFER_TOO_SMALL;
    }
    std::memset(signature, 0x5C, 64);
    *length = 64;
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
