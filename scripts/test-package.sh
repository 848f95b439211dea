#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the Debian packages (scripts/package.sh) and checks them: lintian reports no error or warning on
# either, and no hardening tag (-I); made again later they are the same bytes, and no file in
# either holds the path of the checkout or of a build tree; both name the pinned Mbed TLS in Built-Using; the armhf package holds the device binary and its man page, and that binary runs under
# qemu and verifies a package; the amd64 package installs on this machine, the demo runs against
# the installed tools, and the package removes cleanly. Needs root (or sudo) for dpkg.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

ensure_packages lintian qemu-user-static zip openssl
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)

mapfile -t debs < <("$project_root/scripts/package.sh")
[ ${#debs[@]} -eq 2 ] || die "package.sh did not name two packages"
armhf_deb="${debs[0]}"
amd64_deb="${debs[1]}"
version=$("$project_root/build/host/spkg-verify" --version)
work=$(mktemp -d)
installed=0
cleanup() {
    if [ "$installed" -eq 1 ]; then
        "${sudo[@]}" dpkg -r spkg-tools >/dev/null 2>&1 || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# The same bytes at any time: made again later, with the checkout's man pages dated long before
# the last commit, the packages do not change (every file in them is dated SOURCE_DATE_EPOCH, the
# last commit's time). The man pages are dated now again afterwards.
mkdir "$work/first"
cp "$armhf_deb" "$amd64_deb" "$work/first/"
sleep 1
touch -d 2000-01-01T00:00:00Z "$project_root"/man/*.1
mapfile -t again < <("$project_root/scripts/package.sh")
touch "$project_root"/man/*.1
[ ${#again[@]} -eq 2 ] || die "package.sh did not name two packages"
for deb in "${again[@]}"; do
    cmp -s "$deb" "$work/first/$(basename "$deb")" || die "$(basename "$deb") changed when made again from man pages dated 2000"
done

# lintian warns when run as root; only its findings matter. Hardening tags are informational.
lintian_log="$work/lintian.log"
if ! lintian -I --fail-on error,warning "$armhf_deb" "$amd64_deb" >"$lintian_log" 2>&1; then
    cat "$lintian_log" >&2
    die "lintian reports errors or warnings"
fi
if grep -E '^[EWI]: .* hardening-' "$lintian_log" >&2; then
    die "lintian reports the hardening tags above"
fi

# The same bytes from any checkout: nothing in the packages names the folder they were built in.
read -r mbedtls_version _ <"$project_root/.deps/mbedtls.source" || die "no record of the Mbed TLS source fetched"
for deb in "$armhf_deb" "$amd64_deb"; do
    tree="$work/contents-$(basename "$deb")"
    dpkg-deb -x "$deb" "$tree"
    dpkg-deb -e "$deb" "$tree/DEBIAN"
    if grep -rlF -e "$project_root" "$tree" >&2; then
        die "the files above in $deb name the build folder $project_root"
    fi
    [ "$(dpkg-deb -f "$deb" Built-Using)" = "mbedtls (= $mbedtls_version)" ] \
        || die "$deb does not name the pinned Mbed TLS ($mbedtls_version) in Built-Using"
done

# The armhf package: its content, and its binary under emulation.
listing=$(dpkg-deb -c "$armhf_deb" | awk '{print $6}')
for path in ./usr/bin/spkg-verify ./usr/share/man/man1/spkg-verify.1.gz ./usr/share/doc/spkg-verify/copyright; do
    grep -qxF "$path" <<<"$listing" || die "$armhf_deb lacks $path"
done
! grep -q spkg-pack <<<"$listing" || die "$armhf_deb holds spkg-pack"
[ -z "$(dpkg-deb -f "$armhf_deb" Depends)" ] || die "$armhf_deb has dependencies"
dpkg-deb -x "$armhf_deb" "$work/armhf"
device_tool="$work/armhf/usr/bin/spkg-verify"
[ "$(qemu-arm-static "$device_tool" --version)" = "$version" ] || die "the armhf binary does not print $version"
quietly openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$work/key.pem"
quietly openssl pkey -in "$work/key.pem" -pubout -out "$work/pub.pem"
printf 'PK\003\004 an archive' >"$work/payload.zip"
quietly "$project_root/build/host/spkg-pack" -k "$work/key.pem" -p "$work/payload.zip" -o "$work/update.spkg"
status=0
qemu-arm-static "$device_tool" -o "$work/out.zip" "$work/update.spkg" "$work/pub.pem" || status=$?
[ "$status" -eq 0 ] || die "the armhf binary gave $status for a genuine package"
cmp -s "$work/out.zip" "$work/payload.zip" || die "the armhf binary extracted other bytes"
printf 'X' >>"$work/update.spkg"
status=0
qemu-arm-static "$device_tool" "$work/update.spkg" "$work/pub.pem" || status=$?
[ "$status" -eq 4 ] || die "the armhf binary gave $status, not 4, for a changed package"

# The amd64 package: installed, used by the demo, removed.
! dpkg-query -W spkg-tools >/dev/null 2>&1 || die "spkg-tools is installed already; remove it first (dpkg -r spkg-tools)"
quietly "${sudo[@]}" dpkg -i "$amd64_deb"
installed=1
for tool in spkg-verify spkg-pack; do
    [ "$(command -v "$tool")" = "/usr/bin/$tool" ] || die "$tool is not installed in /usr/bin"
    [ -f "/usr/share/man/man1/$tool.1.gz" ] || die "the man page of $tool is not installed"
done
demo_log="$work/demo.log"
if ! SPKG_BIN_DIR=/usr/bin "$project_root/scripts/demo.sh" >"$demo_log" 2>&1; then
    cat "$demo_log" >&2
    die "the demo failed against the installed tools"
fi
grep -q '^Exit status 0: the package is genuine' "$demo_log" || die "the demo did not report a genuine package"
# What it reports is what it wrote: the metadata on standard output, the payload byte for byte.
grep -qF '{"name":"demo","version":"1.0.0"}' "$demo_log" || die "the demo did not print the package's metadata"
cmp -s "$project_root/build/demo/input.zip" "$project_root/build/demo/payload.zip" ||
    die "the demo reported a payload written that build/demo/payload.zip does not hold"
quietly "${sudo[@]}" dpkg -r spkg-tools
installed=0
! dpkg-query -W -f='${Status}' spkg-tools 2>/dev/null | grep -q 'install ok' || die "spkg-tools is still installed"
for path in /usr/bin/spkg-verify /usr/bin/spkg-pack /usr/share/doc/spkg-tools; do
    [ ! -e "$path" ] || die "$path is left after removal"
done
