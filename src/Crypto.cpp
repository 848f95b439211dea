#include "Crypto.h"

#include "CryptoException.h"

#include <mbedtls/ecdsa.h>

namespace Korvane::Tavrosk::Crypto {

namespace {

constexpr std::size_t digestLength = 32; // passed whole on every curve

/// Owns one ECDSA context for the length of a call.
class EcdsaContext {
public:
    EcdsaContext() { mbedtls_ecdsa_init(&context); }
    ~EcdsaContext() { mbedtls_ecdsa_free(&context); }
    EcdsaContext(const EcdsaContext&) = delete;
    EcdsaContext& operator=(const EcdsaContext&) = delete;
    mbedtls_ecdsa_context* get() { return &context; }

private:
    mbedtls_ecdsa_context context;
};

} // namespace

bool verify_signature(const Digest& digest, const GroupAndPoint& key, const unsigned char* signature,
                      std::uint32_t length) {
    EcdsaContext ecdsa;
    // Reloads the curve by its identifier and copies the point. Its result is not examined: a
    // context left without a usable key makes the signature read below fail, and that decides.
    mbedtls_ecp_set_public_key(key.first.id, ecdsa.get(), &key.second);
    const int result =
        mbedtls_ecdsa_read_signature(ecdsa.get(), digest.data(), digestLength, signature, length);
    if (result == 0) {
        return true;
    }
    if (result == MBEDTLS_ERR_ECP_VERIFY_FAILED) {
        return false;
    }
    throw CryptoException("Error verifying signature", result);
}

} // namespace Korvane::Tavrosk::Crypto
