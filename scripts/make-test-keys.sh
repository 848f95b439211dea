#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Makes the keys and signatures the tests read, with the openssl command-line tool.
#
# Usage: make-test-keys.sh OUTDIR CURVES
#
# CURVES lists the curves the verifier supports, one a line: NAME and the name OpenSSL knows it by,
# as spkg_curve_list (tests/support/CurveList.cpp) writes them from the project's table. For each
# curve NAME:
#   ec-NAME.key.pem   private key (PKCS#8 PEM), for signing
#   ec-NAME.pub.pem   public key (SubjectPublicKeyInfo PEM)
#   ec-NAME.pub.der   public key (SubjectPublicKeyInfo DER)
#   ec-NAME.sig       DER ECDSA signature with SHA-256 over message.bin
# and:
#   message.bin                    the signed message
#   rsa.key.pem                    RSA 2048 private key (PKCS#8 PEM)
#   rsa.pub.pem, rsa.pub.der       RSA public key (SubjectPublicKeyInfo)
#   rsa.pkcs1.pub.pem, .der        RSA public key (PKCS#1 RSAPublicKey)
#   x25519.pub.pem, x25519.pub.der, x448.pub.pem, x448.pub.der   (and their .key.pem)
#   private.pkcs8.pem, private.pkcs8.der   a P-256 private key as PKCS#8
#   private.sec1.pem, private.sec1.der     the same key as SEC1 ECPrivateKey
#   ec-secp256r1.explicit.pub.pem          the secp256r1 public key with explicit curve parameters
#   ec-secp256r1.compressed.pub.pem, .der  the same key with its point compressed
#   ec-secp224r1.compressed.pub.der, ec-secp224k1.compressed.pub.der  those keys, compressed likewise
#   stamp                          written last, once everything above exists
set -euo pipefail

die() {
    echo "make-test-keys.sh: error: $*" >&2
    exit 1
}

if [ $# -ne 2 ] || [ -z "$1" ] || [ -z "$2" ]; then
    die "usage: make-test-keys.sh OUTDIR CURVES"
fi
command -v openssl >/dev/null 2>&1 || die "the openssl command-line tool is not installed"

out="$1"
mkdir -p "$out" || die "cannot create $out"
rm -f "$out/stamp"

log="$(mktemp)"
trap 'rm -f "$log"' EXIT

# Runs openssl quietly; on failure shows what it printed and stops.
ossl() {
    if ! openssl "$@" >"$log" 2>&1; then
        cat "$log" >&2
        die "openssl $* failed"
    fi
}

# Curve name -> the name OpenSSL knows the curve by, from the list "NAME OPENSSLNAME" a line.
declare -A curves=()
while read -r name opensslName; do
    curves[$name]=$opensslName
done <"$2" || die "cannot read $2"
[ ${#curves[@]} -gt 0 ] || die "no curves listed in $2"

printf 'spkg-verify test message: signed by every test key with ECDSA and SHA-256.\n' >"$out/message.bin" \
    || die "cannot write $out/message.bin"

for name in "${!curves[@]}"; do
    base="$out/ec-$name"
    ossl genpkey -algorithm EC -pkeyopt "ec_paramgen_curve:${curves[$name]}" \
        -pkeyopt ec_param_enc:named_curve -out "$base.key.pem"
    ossl pkey -in "$base.key.pem" -pubout -out "$base.pub.pem"
    ossl pkey -in "$base.key.pem" -pubout -outform DER -out "$base.pub.der"
    ossl dgst -sha256 -sign "$base.key.pem" -out "$base.sig" "$out/message.bin"
done

ossl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$out/rsa.key.pem"
ossl pkey -in "$out/rsa.key.pem" -pubout -out "$out/rsa.pub.pem"
ossl pkey -in "$out/rsa.key.pem" -pubout -outform DER -out "$out/rsa.pub.der"
ossl rsa -in "$out/rsa.key.pem" -RSAPublicKey_out -out "$out/rsa.pkcs1.pub.pem"
ossl rsa -in "$out/rsa.key.pem" -RSAPublicKey_out -outform DER -out "$out/rsa.pkcs1.pub.der"

for algorithm in x25519 x448; do
    ossl genpkey -algorithm "$algorithm" -out "$out/$algorithm.key.pem"
    ossl pkey -in "$out/$algorithm.key.pem" -pubout -out "$out/$algorithm.pub.pem"
    ossl pkey -in "$out/$algorithm.key.pem" -pubout -outform DER -out "$out/$algorithm.pub.der"
done

ossl pkey -in "$out/ec-secp256r1.key.pem" -out "$out/private.pkcs8.pem"
ossl pkey -in "$out/ec-secp256r1.key.pem" -outform DER -out "$out/private.pkcs8.der"
ossl ec -in "$out/ec-secp256r1.key.pem" -out "$out/private.sec1.pem"
ossl ec -in "$out/ec-secp256r1.key.pem" -outform DER -out "$out/private.sec1.der"

ossl ec -pubin -in "$out/ec-secp256r1.pub.pem" -param_enc explicit -pubout -out "$out/ec-secp256r1.explicit.pub.pem"
ossl ec -pubin -in "$out/ec-secp256r1.pub.pem" -conv_form compressed -pubout -out "$out/ec-secp256r1.compressed.pub.pem"
ossl ec -pubin -in "$out/ec-secp256r1.pub.pem" -conv_form compressed -pubout -outform DER \
    -out "$out/ec-secp256r1.compressed.pub.der"
for name in secp224r1 secp224k1; do
    ossl ec -pubin -in "$out/ec-$name.pub.pem" -conv_form compressed -pubout -outform DER \
        -out "$out/ec-$name.compressed.pub.der"
done

touch "$out/stamp" || die "cannot write $out/stamp"
