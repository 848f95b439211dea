#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs the release workflow of docs/release.md with a key in files, the commands as they stand
# there: a key pair, a package signed in one step, one signed in two steps (the digest signed by
# OpenSSL, as a signing service would sign it), each checked and inspected as the guide says. Every
# step's outcome is checked; the script stops at the first that differs.
#
#   ./scripts/release-example.sh
#
# The tools come from build/host, or from the folder SPKG_BIN_DIR names.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

[ $# -eq 0 ] || die "usage: $0"
bin="${SPKG_BIN_DIR:-$project_root/build/host}"
ensure_packages openssl zip xxd
[ -x "$bin/spkg-verify" ] && [ -x "$bin/spkg-pack" ] || die "build the tools first (scripts/run.sh)"
PATH="$bin:$PATH"

work=$(mktemp -d "${TMPDIR:-/tmp}/spkg-release.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
umask 077

# genuine PACKAGE: the package verifies under vendor.pub and holds the release's metadata.
genuine() {
    local metadata
    metadata=$(spkg-verify -m - "$1" vendor.pub) || die "$1 does not verify (status $?)"
    [ "$metadata" = '{"version":"1.0"}' ] || die "$1 holds the metadata '$metadata'"
}

# The release's payload.
mkdir app && echo 'application 1.0' >app/app.txt
(cd app && zip -qr ../update.zip .) || die "could not make the payload"

# 1. A key pair in files.
quietly openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out vendor.key
quietly openssl pkey -in vendor.key -pubout -out vendor.pub

# 2. Signed in one step,
echo '{"version":"1.0"}' >update.json
quietly spkg-pack -k vendor.key -p update.zip -m update.json -o update.spkg
genuine update.spkg

# and in two steps: the digest of the region, signed by OpenSSL, assembled and checked.
spkg-pack --unsigned -p update.zip -m update.json -o region.bin >digest.hex
xxd -r -p digest.hex >digest.bin
quietly openssl pkeyutl -sign -inkey vendor.key -in digest.bin -out signature.der
quietly spkg-pack --assemble --region region.bin --signature signature.der --public-key vendor.pub -o update.spkg
genuine update.spkg

# 3. Checked and inspected.
quietly spkg-verify update.spkg vendor.pub
quietly spkg-pack --inspect update.spkg
quietly spkg-pack --inspect update.spkg --public-key vendor.pub
