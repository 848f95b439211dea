#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Makes a demo key pair and package under build/demo/, then verifies and unpacks it; then shows
# a tampered copy and a package signed by another key refused, with nothing written.
# The tools are taken from build/host, or from the folder SPKG_BIN_DIR names (/usr/bin for the
# installed package).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

bin="${SPKG_BIN_DIR:-$project_root/build/host}"
demo="$project_root/build/demo"
ensure_packages zip openssl
[ -x "$bin/spkg-verify" ] && [ -x "$bin/spkg-pack" ] || die "build the tools first (scripts/run.sh)"
rm -rf "$demo"
mkdir -p "$demo/content"
cd "$demo"

# The private key is made here, at run time; it is never part of the repository.
quietly openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out demo-key.pem
quietly openssl pkey -in demo-key.pem -pubout -out demo-pub.pem
printf 'Hello from the demo update.\n' >content/readme.txt
(cd content && zip -q ../input.zip readme.txt) || die "could not make the demo ZIP archive"
printf '{"name":"demo","version":"1.0.0"}' >metadata.json
quietly "$bin/spkg-pack" -k demo-key.pem -p input.zip -m metadata.json -o demo.spkg

echo "Verifying build/demo/demo.spkg; its metadata follows:"
status=0
"$bin/spkg-verify" demo.spkg demo-pub.pem -m - -o payload.zip || status=$?
echo
case $status in
    0) echo "Exit status 0: the package is genuine and well formed; payload written to build/demo/payload.zip." ;;
    2) echo "Exit status 2: the public key cannot be used." ;;
    3) echo "Exit status 3: the package cannot be read or its header or signature block is malformed." ;;
    4) echo "Exit status 4: the signature does not match." ;;
    5) echo "Exit status 5: the records, the payload or the metadata are malformed." ;;
    6) echo "Exit status 6: the package verified, but its contents could not be written out." ;;
    *) echo "Exit status $status: unexpected." ;;
esac
[ "$status" -eq 0 ] || exit "$status"

# expect_refused PACKAGE WHAT: verifies PACKAGE against the demo key, asking for both extractions;
# prints one line when it ends in 4 with nothing written, and stops otherwise.
expect_refused() {
    local package="$1" what="$2" refused=0
    rm -f refused.json refused.zip
    "$bin/spkg-verify" -m refused.json -o refused.zip "$package" demo-pub.pem 2>/dev/null || refused=$?
    [ "$refused" -eq 4 ] || die "$package ($what) gave exit status $refused, not 4"
    [ ! -e refused.json ] && [ ! -e refused.zip ] || die "$package ($what) was refused, but a file was written"
    echo "build/demo/$package, $what: exit status 4, the signature does not match; nothing written."
}

# A copy with one byte of the payload changed (the last byte before the metadata record).
cp demo.spkg tampered.spkg
offset=$(($(stat -c %s demo.spkg) - $(stat -c %s metadata.json) - 8))
printf 'X' | dd of=tampered.spkg bs=1 seek="$offset" conv=notrunc status=none || die "cannot change tampered.spkg"
expect_refused tampered.spkg "one payload byte changed"

# The same contents, signed by a key of its own.
quietly openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out other-key.pem
quietly "$bin/spkg-pack" -k other-key.pem -p input.zip -m metadata.json -o other-key.spkg
expect_refused other-key.spkg "signed by another key"
