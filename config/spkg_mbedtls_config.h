// SPDX-License-Identifier: Apache-2.0
/// Mbed TLS build configuration of spkg-verify: only what verifying a package needs.
///
/// Public keys are read from PEM or DER files; ECDSA signatures are verified on
/// the short Weierstrass curves of src/format/CurveTable.h, and on no other: a
/// compile-time check (src/crypto/CurveGroups.h) stops the build, the device's
/// included, when these lines and the table differ. x25519/x448 keys load as EC keys and RSA
/// keys load so that both can be refused cleanly rather than failing to parse.
/// No TLS, no X.509, no random generator, no PSA.
#ifndef SPKG_MBEDTLS_CONFIG_H
#define SPKG_MBEDTLS_CONFIG_H

#define MBEDTLS_HAVE_ASM
#define MBEDTLS_FS_IO

#define MBEDTLS_ASN1_PARSE_C
#define MBEDTLS_ASN1_WRITE_C /* ECDSA needs it */
#define MBEDTLS_OID_C
#define MBEDTLS_BASE64_C
#define MBEDTLS_PEM_PARSE_C
#define MBEDTLS_PK_C
#define MBEDTLS_PK_PARSE_C

#define MBEDTLS_BIGNUM_C
#define MBEDTLS_ECP_C
#define MBEDTLS_ECDSA_C
#define MBEDTLS_ECP_NIST_OPTIM

#define MBEDTLS_ECP_DP_SECP192R1_ENABLED
#define MBEDTLS_ECP_DP_SECP224R1_ENABLED
#define MBEDTLS_ECP_DP_SECP256R1_ENABLED
#define MBEDTLS_ECP_DP_SECP384R1_ENABLED
#define MBEDTLS_ECP_DP_SECP521R1_ENABLED
#define MBEDTLS_ECP_DP_SECP192K1_ENABLED
#define MBEDTLS_ECP_DP_SECP224K1_ENABLED
#define MBEDTLS_ECP_DP_SECP256K1_ENABLED
#define MBEDTLS_ECP_DP_BP256R1_ENABLED
#define MBEDTLS_ECP_DP_BP384R1_ENABLED
#define MBEDTLS_ECP_DP_BP512R1_ENABLED
#define MBEDTLS_ECP_DP_CURVE25519_ENABLED
#define MBEDTLS_ECP_DP_CURVE448_ENABLED

#define MBEDTLS_RSA_C
#define MBEDTLS_PKCS1_V15

#define MBEDTLS_SHA256_C
/* The project's own SHA-256 module (src/crypto/sha256/): it hashes all the whole blocks of an update in one
 * call, with the CPU's SHA instructions where it has them (chosen at run time), else portable code. */
#define MBEDTLS_SHA256_ALT

#endif /* SPKG_MBEDTLS_CONFIG_H */
