#!/usr/bin/env bash
# Makes a demo key pair and package under build/demo/, then verifies and unpacks it.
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
exit "$status"
