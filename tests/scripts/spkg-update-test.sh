#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# spkg-update, case by case, under one shell: "dash", "busybox" (busybox sh, with busybox's own
# applets in front of PATH, unzip and sync among them, as on a device) or "bash".
#
#   spkg-update-test.sh SHELL BIN_DIR SCRIPT
#
# BIN_DIR holds spkg-verify and spkg-pack, SCRIPT is spkg-update. Each case is a device of its own
# (a key file, a version file, a state folder, a hook) given one package; the run's status, its one
# line on standard error, what the hook was given and what the key and version files hold after it
# are checked. SPKG_UPDATE_TABLE names a file to write the table of cases and statuses into. The
# full-folder cases mount small tmpfs folders: without the right to mount, the test is skipped (77).
set -euo pipefail

[ $# -eq 3 ] || { echo "usage: $0 dash|busybox|bash BIN_DIR SCRIPT" >&2; exit 2; }
shell_name=$1 bin=$2 script=$3
case $shell_name in
    dash) shell=(dash) ;;
    busybox) shell=(busybox sh) ;;
    bash) shell=(bash) ;;
    *) echo "unknown shell $shell_name" >&2; exit 2 ;;
esac
command -v "${shell[0]}" >/dev/null || { echo "${shell[0]} is not installed" >&2; exit 1; }

man_page="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../man" && pwd)/spkg-update.8"
work=$(mktemp -d "${TMPDIR:-/tmp}/spkg-update-test.XXXXXX")
mounts=()
cleanup() {
    local mount
    for mount in "${mounts[@]}"; do umount "$mount" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

# The commands spkg-update finds: spkg-verify, and under busybox every applet of busybox.
mkdir tools
ln -s "$bin/spkg-verify" tools/spkg-verify
if [ "$shell_name" = busybox ]; then
    busybox_path=$(command -v busybox)
    for applet in $(busybox --list); do
        [ -e "tools/$applet" ] || ln -s "$busybox_path" "tools/$applet"
    done
fi
# spkg-update by name, run by the shell under test.
printf '#!/bin/sh\nexec %s "%s" "$@"\n' "${shell[*]}" "$script" >tools/spkg-update
chmod +x tools/spkg-update
pack="$bin/spkg-pack"

# --- Fixtures -------------------------------------------------------------------------------------

quiet() { "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }; }
quiet openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out vendor.key
quiet openssl pkey -in vendor.key -pubout -out vendor.pub
quiet openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out next.key
quiet openssl pkey -in next.key -pubout -out next.pub
# Delivered key files: the next one (the signing key and a new one), one whose second block is
# broken, one that loads but does not trust the key that signs the releases.
{ echo "vendor keys"; cat vendor.pub next.pub; } >keys-next.pem
{ cat vendor.pub; printf -- '-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n'; } >keys-broken.pem
cp next.pub keys-untrusting.pem

# release NAME METADATA [KEYS [CONTENT]]: NAME.spkg, signed by vendor.key, with NAME.zip holding
# app.txt ("release NAME", or the file CONTENT) and KEYS as keys/keys.pem. METADATA "-": none.
release() {
    local name=$1 metadata=$2 keys=${3:-} content=${4:-}
    mkdir "p-$name"
    if [ -n "$content" ]; then cp "$content" "p-$name/app.txt"; else echo "release $name" >"p-$name/app.txt"; fi
    if [ -n "$keys" ]; then mkdir "p-$name/keys" && cp "$keys" "p-$name/keys/keys.pem"; fi
    (cd "p-$name" && zip -qr "../$name.zip" .)
    if [ "$metadata" = - ]; then
        quiet "$pack" -k vendor.key -p "$name.zip" -o "$name.spkg"
    else
        printf '%s' "$metadata" >"$name.json"
        quiet "$pack" -k vendor.key -p "$name.zip" -m "$name.json" -o "$name.spkg"
    fi
}

# le32 N: N as 4 bytes, little-endian.
le32() { printf "\\$(printf '%03o' $(($1 & 255)))\\$(printf '%03o' $(($1 >> 8 & 255)))\\$(printf '%03o' $(($1 >> 16 & 255)))\\$(printf '%03o' $(($1 >> 24 & 255)))"; }
# forged NAME METADATA: a genuine package whose metadata spkg-pack would refuse (a name twice),
# written record by record and signed by OpenSSL.
forged() {
    local name=$1 metadata=$2
    mkdir "p-$name" && echo "release $name" >"p-$name/app.txt"
    (cd "p-$name" && zip -qr "../$name.zip" .)
    {
        printf '\000' && le32 "$(stat -c %s "$name.zip")" && cat "$name.zip"
        printf '\001' && le32 $((${#metadata} + 2)) && printf '\001\000%s' "$metadata"
    } >"$name.region"
    quiet openssl dgst -sha256 -sign vendor.key -out "$name.sig" "$name.region"
    { printf 'VORKSF\000' && cat "$name.sig" "$name.region"; } >"$name.spkg"
}

release v110 '{"version":"1.1.0"}'
release v110keys '{"version":"1.1.0"}' keys-next.pem
release v1100 '{"version":"1.10.0"}'
release v195 '{"version":"1.9.5"}'
release spaced $'{\n\t"name" : "app",\r\n   "version" :\t"1.1.0"  \n}'
release escaped '{"\u0076ersion":"1.1\u002e0"}'
release spaceinside '{"version":" 1.1.0"}'
release noversion '{"name":"app","release":"1.1.0"}'
release nometa -
release nested '{"app":{"version":"9.0.0"},"list":["version","9.0.0"],"name":"app"}'
release instring '{"note":"\"version\":\"9.0.0\"","name":"app"}'
release number '{"version":110}'
release large "{\"version\":\"1.1.0\",\"notes\":\"$(head -c 65536 /dev/zero | tr '\0' x)\"}"
release brokenkeys '{"version":"1.1.0"}' keys-broken.pem
release untrusting '{"version":"1.1.0"}' keys-untrusting.pem
forged twice '{"version":"1.1.0","\u0076ersion":"1.2.0"}'
quiet "$bin/spkg-verify" twice.spkg vendor.pub
# A payload that begins like a ZIP archive and is none.
printf 'PK\003\004 no archive' >notzip.zip
printf '{"version":"1.1.0"}' >notzip.json
quiet "$pack" -k vendor.key -p notzip.zip -m notzip.json -o notzip.spkg
# For the full state folders: 1 MiB that does not compress, and 2 MiB that compress to 2 KiB.
head -c 1048576 /dev/urandom >random.bin
head -c 2097152 /dev/zero >zeros.bin
release bigzip '{"version":"1.1.0"}' "" random.bin
release bigunpack '{"version":"1.1.0"}' "" zeros.bin
# A download cut half-way; a package with one byte of its payload changed.
head -c $(($(stat -c %s v110.spkg) / 2)) v110.spkg >cut.spkg
cp v110.spkg tampered.spkg
printf 'X' | dd of=tampered.spkg bs=1 seek=$(($(stat -c %s v110.spkg) - 30)) conv=notrunc status=none
cmp -s v110.spkg tampered.spkg && { echo "could not tamper with the package" >&2; exit 1; }

# The hooks: "ok" keeps what it was given in the device's folder; "fail" does so and exits 3;
# "stop" kills spkg-update (its parent) as a power cut would stop it.
cat >hook-ok <<'HOOK'
#!/bin/sh
cp "$1/app.txt" "$HOOK_DEVICE/app.txt" && echo "$2" >"$HOOK_DEVICE/hook-version" &&
    (cd "$1" && find . | sort) >"$HOOK_DEVICE/hook-files"
HOOK
cat >hook-fail <<'HOOK'
#!/bin/sh
echo "$2" >"$HOOK_DEVICE/hook-version"
exit 3
HOOK
cat >hook-stop <<'HOOK'
#!/bin/sh
echo "$2" >"$HOOK_DEVICE/hook-version"
kill -KILL "$PPID"
sleep 5
HOOK
chmod +x hook-ok hook-fail hook-stop

# --- Devices --------------------------------------------------------------------------------------

# device NAME INSTALLED [STATE_SIZE [ETC_SIZE]]: a device at version INSTALLED trusting vendor.pub,
# its state folder (and the folder of its key and version files) a tmpfs of that size when given.
device() {
    local dev="$work/dev-$1"
    mkdir -p "$dev/etc" "$dev/state"
    if [ -n "${3:-}" ]; then small_folder "$dev/state" "$3"; fi
    if [ -n "${4:-}" ]; then small_folder "$dev/etc" "$4"; fi
    cp vendor.pub "$dev/etc/keys.pem"
    printf '%s\n' "$2" >"$dev/etc/version"
    cp "$dev/etc/keys.pem" "$dev/keys.before"
    cp "$dev/etc/version" "$dev/version.before"
}

small_folder() {
    if ! mount -t tmpfs -o "size=$2,mode=0700" tmpfs "$1" 2>/dev/null; then
        echo "cannot mount a tmpfs at $1: the full-folder cases need the right to mount" >&2
        exit 77
    fi
    mounts+=("$1")
}

# update NAME HOOK PACKAGE|-: runs spkg-update on device NAME (- reads the package from standard
# input); its status in $status.
update() {
    local dev="$work/dev-$1" status_file="$work/dev-$1/status"
    status=0
    env PATH="$work/tools:$PATH" HOOK_DEVICE="$dev" "${shell[@]}" "$script" -k "$dev/etc/keys.pem" -s "$dev/state" \
        -r "$dev/etc/version" -x "$work/hook-$2" "$3" >"$dev/stdout" 2>"$dev/stderr" || status=$?
}

failures=()
table=()
fail() { failures+=("$case_name: $*"); }

# check NAME EXPECTED VERSION KEYS: the status was EXPECTED, with one line on standard error. After 0
# the hook got release VERSION's payload and the device holds VERSION and the key file KEYS, with no
# file left in its state folder or beside its key and version files; after any other status the key
# and version files are as they were, and no hook ran unless the status is 13.
check() {
    local dev="$work/dev-$1" expected=$2 version=${3:-} keys=${4:-}
    table+=("$(printf '%-34s %3s %8s' "$case_name" "$status" "(exp $expected)")")
    [ "$status" -eq "$expected" ] || fail "status $status, expected $expected: $(cat "$dev/stderr")"
    [ "$(wc -l <"$dev/stderr")" -eq 1 ] && grep -q '^spkg-update: ' "$dev/stderr" ||
        fail "not one line on standard error: $(cat "$dev/stderr")"
    [ ! -s "$dev/stdout" ] || fail "wrote to standard output: $(cat "$dev/stdout")"
    if [ "$expected" -eq 0 ]; then
        [ "$(cat "$dev/etc/version")" = "$version" ] || fail "version file holds $(cat "$dev/etc/version"), not $version"
        cmp -s "$dev/etc/keys.pem" "$keys" || fail "key file is not $keys"
        [ "$(cat "$dev/hook-version" 2>/dev/null)" = "$version" ] || fail "the hook was not given version $version"
        grep -q "^release " "$dev/app.txt" 2>/dev/null || cmp -s "$dev/app.txt" random.bin 2>/dev/null ||
            fail "the hook did not get the payload's app.txt"
        [ -z "$(ls -A "$dev/state")" ] || fail "left in the state folder: $(ls -A "$dev/state")"
        [ "$(ls -A "$dev/etc" | sort | tr '\n' ' ')" = "keys.pem version " ] ||
            fail "left beside the key and version files: $(ls -A "$dev/etc")"
    else
        cmp -s "$dev/etc/keys.pem" "$dev/keys.before" || fail "the key file changed"
        cmp -s "$dev/etc/version" "$dev/version.before" || fail "the version file changed"
        if [ "$expected" -ne 13 ] && [ -e "$dev/hook-version" ]; then fail "the hook ran"; fi
    fi
}

# one NAME INSTALLED PACKAGE EXPECTED [VERSION [KEYS [HOOK]]]: a case on a device of its own.
one() {
    case_name=$1
    device "$1" "$2"
    update "$1" "${7:-ok}" "$work/$3.spkg"
    check "$1" "$4" "${5:-}" "${6:-vendor.pub}"
}

one newer 1.0.0 v110 0 1.1.0
one "newer, delivering a key file" 1.0.0 v110keys 0 1.1.0 keys-next.pem
one "the same again" 1.1.0 v110 0 1.1.0
one "the same, one part fewer" 1.1 v110 0 1.1.0
one older 1.2.0 v110 10
one "newer by number (1.10.0 > 1.9.0)" 1.9.0 v1100 0 1.10.0
one "older by number (1.9.5 < 1.10)" 1.10 v195 10
one "a version with spaces around" 1.0.0 spaced 0 1.1.0
one "a version by escapes" 1.0.0 escaped 0 1.1.0
one "a version with a space in it" 1.0.0 spaceinside 10
one "no version" 1.0.0 noversion 10
one "no metadata" 1.0.0 nometa 10
one "a version in inner values only" 1.0.0 nested 10
one "a version inside a string" 1.0.0 instring 10
one "the version twice" 1.0.0 twice 10
one "a version that is a number" 1.0.0 number 10
one "a metadata over 64 KiB" 1.0.0 large 10
one "an installed version unreadable" garbage v110 10
one "a broken delivered key file" 1.0.0 brokenkeys 11
one "a delivered key file untrusting" 1.0.0 untrusting 11
one "a cut package" 1.0.0 cut 4
one "a tampered package" 1.0.0 tampered 4
one "a payload that does not unpack" 1.0.0 notzip 12
one "a failing hook" 1.0.0 v110keys 13 "" "" fail

case_name="an unusable key file"
device unusable 1.0.0
: >"$work/dev-unusable/etc/keys.pem" && cp "$work/dev-unusable/etc/keys.pem" "$work/dev-unusable/keys.before"
update unusable ok "$work/v110.spkg"
check unusable 2

# Piped downloads: the package on standard input, whole or cut.
for piped in "v110 0 1.1.0 vendor.pub" "v110keys 0 1.1.0 keys-next.pem" "cut 4"; do
    read -r package expected version keys <<<"$piped"
    case_name="piped: $package"
    device "piped-$package" 1.0.0
    update "piped-$package" ok - <"$package.spkg"
    check "piped-$package" "$expected" "$version" "$keys"
done

# Full state folders: the payload does not fit (spkg-verify's 6); it fits, unpacked it does not.
case_name="a full state folder (the payload)"
device fullzip 1.0.0 512k
update fullzip ok "$work/bigzip.spkg"
check fullzip 6
case_name="a full state folder (unpacking)"
device fullunpack 1.0.0 512k
update fullunpack ok "$work/bigunpack.spkg"
check fullunpack 12
# The key and version files' folder full: nothing can be staged there, both stay as they were.
case_name="a full key and version folder"
device fulletc 1.0.0 "" 16k
head -c 65536 /dev/zero >"$work/dev-fulletc/etc/filler" 2>/dev/null || true
cp "$work/dev-fulletc/etc/keys.pem" "$work/dev-fulletc/keys.before"
update fulletc ok "$work/v110keys.spkg"
check fulletc 6
rm -f "$work/dev-fulletc/etc/filler"

# Stopped mid-install (killed while the hook runs), then run again: the rerun installs.
case_name="stopped during the hook"
device stopped 1.0.0
# (in a subshell, which reports the kill to /dev/null)
status=0
(update stopped stop "$work/v110keys.spkg"; exit "$status") 2>/dev/null || status=$?
table+=("$(printf '%-34s %3s %8s' "$case_name" "$status" "(exp 137)")")
[ "$status" -eq 137 ] || fail "status $status, expected 137 (killed)"
cmp -s "$work/dev-stopped/etc/keys.pem" vendor.pub && [ "$(cat "$work/dev-stopped/etc/version")" = 1.0.0 ] ||
    fail "the key or version file changed"
[ -d "$work/dev-stopped/state/payload" ] || fail "the stop left no unpacked payload to clear"
case_name="run again after the stop"
rm -f "$work/dev-stopped/hook-version"
update stopped ok "$work/v110keys.spkg"
check stopped 0 1.1.0 keys-next.pem
# Stopped between the key file's rename and the version's, with every staging file left (as a
# power cut can leave them): the rerun clears them and finishes the install.
case_name="run again after a cut mid-record"
device cut-record 1.0.0
dev="$work/dev-cut-record"
cp keys-next.pem "$dev/etc/keys.pem"
cp vendor.pub "$dev/etc/keys.pem.spkg-update.old"
echo partial >"$dev/etc/keys.pem.spkg-update.new"
echo 1.1 >"$dev/etc/version.spkg-update.new"
mkdir -p "$dev/state/payload" && echo left >"$dev/state/payload/left-over"
echo staged >"$dev/state/.spkg-verify.AbCdEf.tmp"
echo old >"$dev/state/update.zip"
update cut-record ok "$work/v110keys.spkg"
check cut-record 0 1.1.0 keys-next.pem
grep -q left-over "$dev/hook-files" && fail "the hook was given a payload folder with a stopped run's files"

# The manual's pipeline for a download piped in, as the page writes it, with a downloader that
# sends a package and exits with a status of its choosing: it tells what was installed, a failed
# download and a bad package apart.
pipeline=$(sed -n '/^exec 4>&1$/,/not installed" >&2; fi$/p' "$man_page" | sed 's/\\-/-/g; s/\\e/\\/g')
[[ "$pipeline" == *'wget -q --tries=1 -O- "$url"'* ]] || { echo "no download pipeline in $man_page" >&2; exit 1; }
for piped in "v110 3 installed" "cut 3 download failed: retry" "tampered 0 status 4: not installed"; do
    read -r package download_status said <<<"$piped"
    case_name="the manual's pipeline: $package, download status $download_status"
    device "pipeline-$package" 1.0.0
    dev="$work/dev-pipeline-$package"
    run=${pipeline//'wget -q --tries=1 -O- "$url"'/download}
    run=${run//\/etc\/update\/keys.pem/$dev/etc/keys.pem}
    run=${run//\/etc\/update\/version/$dev/etc/version}
    run=${run//\/var\/lib\/update/$dev/state}
    run=${run//\/usr\/lib\/update\/install/$work/hook-ok}
    env PATH="$work/tools:$PATH" HOOK_DEVICE="$dev" "${shell[@]}" -c \
        "download() { cat '$work/$package.spkg'; return $download_status; }; $run" >"$dev/said" 2>&1 || true
    table+=("$(printf '%-34s %s' "$case_name" "'$said'")")
    grep -qxF "$said" "$dev/said" || fail "the pipeline did not say '$said': $(cat "$dev/said")"
    if [ "$package" = v110 ]; then
        [ "$(cat "$dev/etc/version")" = 1.1.0 ] || fail "the pipeline did not install 1.1.0"
    else
        cmp -s "$dev/etc/version" "$dev/version.before" || fail "the version file changed"
    fi
done

# Calls that are wrong: one line, status 1, nothing touched.
usage_case() {
    case_name="usage: $1"
    shift
    device usage 1.0.0
    local dev="$work/dev-usage"
    status=0
    env PATH="$work/tools:$PATH" "${shell[@]}" "$script" "$@" >"$dev/stdout" 2>"$dev/stderr" || status=$?
    check usage 1
    rm -rf "$dev"
}
d="$work/dev-usage"
usage_case "no arguments"
usage_case "no hook" -k "$d/etc/keys.pem" -s "$d/state" -r "$d/etc/version" "$work/v110.spkg"
usage_case "two packages" -k "$d/etc/keys.pem" -s "$d/state" -r "$d/etc/version" -x "$work/hook-ok" "$work/v110.spkg" "$work/v110.spkg"
usage_case "an unknown option" -q -k "$d/etc/keys.pem" -s "$d/state" -r "$d/etc/version" -x "$work/hook-ok" "$work/v110.spkg"
usage_case "no state folder" -k "$d/etc/keys.pem" -s "$d/none" -r "$d/etc/version" -x "$work/hook-ok" "$work/v110.spkg"

if [ -n "${SPKG_UPDATE_TABLE:-}" ]; then
    { echo "spkg-update under $shell_name: case, status"; printf '%s\n' "${table[@]}"; } >"$SPKG_UPDATE_TABLE"
fi
if [ ${#failures[@]} -ne 0 ]; then
    echo "spkg-update under $shell_name:" >&2
    printf '  %s\n' "${failures[@]}" >&2
    exit 1
fi
