// SPDX-License-Identifier: Apache-2.0
#include "crypto/Crypto.h"

#include "crypto/CryptoException.h"
#include "format/Der.h"

#include <mbedtls/bignum.h>
#include <mbedtls/ecdsa.h>

namespace Korvane::Tavrosk::Crypto {

namespace {

constexpr std::size_t digestLength = 32; // passed whole on every curve

/// The most bytes that r or s may take in a signature, leading zero bytes included, on every CPU:
/// what Mbed TLS can read on a 32-bit one (MBEDTLS_MPI_MAX_LIMBS limbs of 4 bytes). With 8-byte
/// limbs it would read twice as many, and a signature refused by the device would verify on a PC.
constexpr std::size_t largestIntegerBytes = Format::largestIntegerSize;
static_assert(largestIntegerBytes <= MBEDTLS_MPI_MAX_LIMBS * sizeof(mbedtls_mpi_uint),
              "Mbed TLS must read every integer up to the limit");
/// What the library reports for a longer integer on a 32-bit CPU: its number cannot be allocated.
constexpr int integerTooLong = MBEDTLS_ERR_ECP_BAD_INPUT_DATA + MBEDTLS_ERR_MPI_ALLOC_FAILED;

/// Whether r or s of the DER signature is longer than largestIntegerBytes. It looks only where the
/// library's signature reader would read each integer, in the same order: a SEQUENCE that spans
/// exactly the given bytes, then r, then s. Anything malformed on the way is left to that reader.
bool hasOverlongInteger(const unsigned char* signature, std::uint32_t length) {
    return Format::readSignatureIntegers({signature, length}).overlong;
}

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
    if (hasOverlongInteger(signature, length)) {
        throw CryptoException("Error verifying signature", integerTooLong);
    }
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
