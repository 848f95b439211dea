#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Rehearses a rotation of the signing key, end to end, with the commands of docs/release.md, section
# "Rotating the signing key": a private SoftHSM2 token holds the old and the new signing key, a
# standby key is kept offline; releases A, B and C, each with a payload of its own, A and C carrying
# the devices' next key file; and the update script of a device, spkg-update as devices run it,
# which verifies a package, refuses a release older than the one installed, and checks a delivered
# key file before it replaces the device's. Simulated devices (folders) take the releases in order,
# skip one, miss one, are sent a broken key file and one that does not trust its own release's
# signer and, after the new key leaks, a release signed by the standby key. Every step's outcome is
# checked; the script stops at the first that differs and prints one line per step.
#
#   ./scripts/rotation-example.sh
#
# The tools (spkg-verify, spkg-pack and the device's update script, spkg-update) come from
# build/host, or from the folder SPKG_BIN_DIR names.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

[ $# -eq 0 ] || die "usage: $0"
bin="${SPKG_BIN_DIR:-$project_root/build/host}"
ensure_packages openssl zip unzip softhsm2 opensc
[ -x "$bin/spkg-verify" ] && [ -x "$bin/spkg-pack" ] && [ -x "$bin/spkg-update" ] || die "build the tools first (scripts/run.sh)"
PATH="$bin:$PATH"
module=""
for candidate in /usr/lib/softhsm/libsofthsm2.so /usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so; do
    [ -f "$candidate" ] && module=$candidate && break
done
[ -n "$module" ] || die "the SoftHSM2 module is not installed"

work=$(mktemp -d "${TMPDIR:-/tmp}/spkg-rotation.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
umask 077

# expect WHAT STATUS COMMAND...: runs the command, which must end with STATUS; its output goes to
# step.log, shown when it does not.
expect() {
    local what=$1 expected=$2 status=0
    shift 2
    "$@" >step.log 2>&1 || status=$?
    if [ "$status" -ne "$expected" ]; then
        cat step.log >&2
        die "$what: status $status, expected $expected ($*)"
    fi
    echo "$what: status $status, as expected"
}

# --- The release side -----------------------------------------------------------------------------

# A token of this run's own: SOFTHSM2_CONF names a configuration whose token folder is here, not
# the system's. The PINs are made here and read from files (the token tools take them as options).
export SOFTHSM2_CONF="$PWD/softhsm2.conf"
mkdir tokens
printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' "$PWD/tokens" >"$SOFTHSM2_CONF"
openssl rand -hex 16 | tr -d '\n' >so-pin.txt
openssl rand -hex 16 | tr -d '\n' >pin.txt
quietly softhsm2-util --init-token --free --label release --so-pin "$(cat so-pin.txt)" --pin "$(cat pin.txt)"

# The old signing key, which the devices trust today, and the new one, both made in the token.
quietly pkcs11-tool --module "$module" --token-label release --login --pin "$(cat pin.txt)" \
    --keypairgen --key-type EC:prime256v1 --label update-key --id 01
quietly pkcs11-tool --module "$module" --token-label release --login --pin "$(cat pin.txt)" \
    --keypairgen --key-type EC:secp384r1 --label update-key-2 --id 02
quietly spkg-pack --export-public-key 'pkcs11:token=release;object=update-key' --pkcs11-module "$module" -o vendor.pub
quietly spkg-pack --export-public-key 'pkcs11:token=release;object=update-key-2' --pkcs11-module "$module" -o vendor2.pub
# The standby key: made once, kept offline (not in the token that signs), trusted by every device from
# release A on, used only when a signing key leaks.
quietly openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out standby.key
quietly openssl pkey -in standby.key -pubout -out standby.pub

# The key files the releases deliver: A's trusts the old key, the new one and the standby; C's the
# new one and the standby.
{ echo "vendor keys: old, new, standby"; cat vendor.pub vendor2.pub standby.pub; } >keys-a.pem
{ echo "vendor keys: new, standby"; cat vendor2.pub standby.pub; } >keys-c.pem

# make_release NAME VERSION [KEY_FILE]: the payload (an application file naming the release, and the
# key file as keys/keys.pem when given) and the metadata of release NAME.
make_release() {
    local name=$1 version=$2 keys=${3:-}
    rm -rf "payload-$name"
    mkdir -p "payload-$name"
    printf 'application of release %s\n' "$name" >"payload-$name/app.txt"
    if [ -n "$keys" ]; then
        mkdir "payload-$name/keys"
        cp "$keys" "payload-$name/keys/keys.pem"
    fi
    (cd "payload-$name" && zip -qr "../payload-$name.zip" .) || die "could not make the payload of release $name"
    printf '{"version":"%s"}' "$version" >"release-$name.json"
}
token_key() { echo "pkcs11:token=release;object=$1"; }
sign_with_token() { # KEY_LABEL NAME
    quietly spkg-pack -k "$(token_key "$1")" --pin-file pin.txt --pkcs11-module "$module" \
        -p "payload-$2.zip" -m "release-$2.json" -o "release-$2.spkg"
}

make_release a 1.1.0 keys-a.pem
sign_with_token update-key a # A: signed by the old key
make_release b 1.2.0
sign_with_token update-key-2 b # B: signed by the new key
make_release c 1.3.0 keys-c.pem
sign_with_token update-key-2 c # C: signed by the new key

# Before shipping: each key file loads as a device loads it, and each release verifies under the key
# file the devices hold when they receive it.
expect "key file of A, listed" 0 spkg-pack --list-keys keys-a.pem
expect "key file of C, listed" 0 spkg-pack --list-keys keys-c.pem
expect "A under the old key" 0 spkg-pack --inspect release-a.spkg --public-key vendor.pub
expect "B under A's key file" 0 spkg-pack --inspect release-b.spkg --public-key keys-a.pem
expect "B under the old key alone" 4 spkg-pack --inspect release-b.spkg --public-key vendor.pub
expect "C under A's key file" 0 spkg-pack --inspect release-c.spkg --public-key keys-a.pem
expect "C under C's key file" 0 spkg-verify release-c.spkg keys-c.pem

# --- The device side ------------------------------------------------------------------------------

# new_device NAME: a device that trusts the old key alone and runs version 1.0.0.
new_device() {
    mkdir -p "$1/etc/update" "$1/var/lib/update" "$1/opt/app"
    cp vendor.pub "$1/etc/update/keys.pem"
    echo 1.0.0 >"$1/etc/update/version"
}

# The device's update: spkg-update, as shipped, with a hook that puts the release's application in
# place. Its statuses: spkg-verify's (2 to 7) when that refuses the package; 10 when the metadata
# names no version or one older than the installed one; 11 when the delivered key file fails its
# check. Nothing is installed, and the key and version files are kept, unless it returns 0.
cat >install-app <<'HOOK'
#!/bin/sh
# install-app PAYLOADDIR VERSION, for the device whose folder is DEVICE
cp "$1/app.txt" "$DEVICE/opt/app/app.txt.new" && sync "$DEVICE/opt/app/app.txt.new" &&
    mv -f "$DEVICE/opt/app/app.txt.new" "$DEVICE/opt/app/app.txt"
HOOK
chmod +x install-app
install_update() {
    local device=$1 package=$2
    DEVICE="$work/$device" spkg-update -k "$device/etc/update/keys.pem" -s "$device/var/lib/update" \
        -r "$device/etc/update/version" -x ./install-app "$package"
}

# installed DEVICE NAME VERSION KEY_FILE: checks what the device runs and trusts.
installed() {
    grep -qxF "application of release $2" "$1/opt/app/app.txt" || die "$1 does not run release $2"
    [ "$(cat "$1/etc/update/version")" = "$3" ] || die "$1 is not at version $3"
    cmp -s "$1/etc/update/keys.pem" "$4" || die "$1 does not hold the key file $4"
}

# Device 1 takes every release in order: after C it trusts the new key and the standby alone.
new_device device-1
expect "device 1, A" 0 install_update device-1 release-a.spkg
installed device-1 a 1.1.0 keys-a.pem
expect "device 1, B" 0 install_update device-1 release-b.spkg
installed device-1 b 1.2.0 keys-a.pem
expect "device 1, C" 0 install_update device-1 release-c.spkg
installed device-1 c 1.3.0 keys-c.pem
expect "device 1, B again (genuine, older)" 10 install_update device-1 release-b.spkg
expect "device 1, A again (old key no longer trusted)" 4 install_update device-1 release-a.spkg
installed device-1 c 1.3.0 keys-c.pem

# Device 2 skips B: it trusts the new key since A.
new_device device-2
expect "device 2, A" 0 install_update device-2 release-a.spkg
expect "device 2, C" 0 install_update device-2 release-c.spkg
installed device-2 c 1.3.0 keys-c.pem

# Device 3 missed A: it refuses B until it has taken A.
new_device device-3
expect "device 3, B before A" 4 install_update device-3 release-b.spkg
expect "device 3, A" 0 install_update device-3 release-a.spkg
expect "device 3, B" 0 install_update device-3 release-b.spkg
installed device-3 b 1.2.0 keys-a.pem

# A release whose key file lost a line of its second block: genuine, but the device keeps its own
# key file and installs nothing.
awk '/BEGIN PUBLIC KEY/ { block++ } !(block == 2 && ++line == 3)' keys-a.pem >keys-broken.pem
cmp -s keys-a.pem keys-broken.pem && die "could not damage the key file"
make_release broken 1.1.1 keys-broken.pem
sign_with_token update-key broken
new_device device-4
expect "device 4, a broken key file" 11 install_update device-4 release-broken.spkg
cmp -s device-4/etc/update/keys.pem vendor.pub || die "device 4 lost its key file"
[ "$(cat device-4/etc/update/version)" = 1.0.0 ] || die "device 4 installed the release"

# A release whose key file loads but does not trust the key that signed it (signed by the old key,
# delivering C's key file): the device would refuse its next update; it keeps its own key file.
make_release untrusting 1.1.2 keys-c.pem
sign_with_token update-key untrusting
new_device device-5
expect "device 5, a key file that does not trust its release's signer" 11 install_update device-5 release-untrusting.spkg
cmp -s device-5/etc/update/keys.pem vendor.pub || die "device 5 lost its key file"
[ "$(cat device-5/etc/update/version)" = 1.0.0 ] || die "device 5 installed the release"

# The new signing key leaks after C. Release D, signed by the standby key, delivers a key file of
# the standby key and a new standby; from then on the leaked key is trusted nowhere it went.
quietly openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out standby2.key
quietly openssl pkey -in standby2.key -pubout -out standby2.pub
{ echo "vendor keys: standby (now signing), next standby"; cat standby.pub standby2.pub; } >keys-d.pem
make_release d 1.4.0 keys-d.pem
quietly spkg-pack -k standby.key -p payload-d.zip -m release-d.json -o release-d.spkg
expect "device 1, D signed by the standby key" 0 install_update device-1 release-d.spkg
installed device-1 d 1.4.0 keys-d.pem
make_release forged 9.9.9
sign_with_token update-key-2 forged
expect "device 1, a release signed by the leaked key" 4 install_update device-1 release-forged.spkg
installed device-1 d 1.4.0 keys-d.pem
echo "The rotation went as planned."
