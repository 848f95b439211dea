#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the Debian packages (scripts/package.sh) and checks them: lintian reports no error or warning on
# either, and no hardening tag (-I); made again later they are the same bytes, and no file in
# any holds the path of the checkout or of a build tree; all name the pinned Mbed TLS in
# Built-Using; each device package (armhf, arm64) holds the device binary and its man page, and
# that binary runs under qemu and verifies a package. No package is installed on this machine:
# each is unpacked into a private root (dpkg-deb -x), which is all an installation does for
# packages without maintainer scripts (checked), and its tools run from there: the demo runs
# against the amd64 package's tools.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

ensure_packages lintian qemu-user-static zip openssl

mapfile -t debs < <("$project_root/scripts/package.sh")
[ ${#debs[@]} -eq 3 ] || die "package.sh did not name three packages"
declare -A device_deb=([armhf]="${debs[0]}" [arm64]="${debs[1]}")
amd64_deb="${debs[2]}"
version=$("$project_root/build/host/spkg-verify" --version)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The same bytes at any time: made again later, with the checkout's man pages dated long before
# the last commit, the packages do not change (every file in them is dated SOURCE_DATE_EPOCH, the
# last commit's time). The man pages are dated now again afterwards.
mkdir "$work/first"
cp "${debs[@]}" "$work/first/"
sleep 1
touch -d 2000-01-01T00:00:00Z "$project_root"/man/*.1
mapfile -t again < <("$project_root/scripts/package.sh")
touch "$project_root"/man/*.1
[ ${#again[@]} -eq 3 ] || die "package.sh did not name three packages"
for deb in "${again[@]}"; do
    cmp -s "$deb" "$work/first/$(basename "$deb")" || die "$(basename "$deb") changed when made again from man pages dated 2000"
done

# lintian warns when run as root; only its findings matter. Hardening tags are informational.
lintian_log="$work/lintian.log"
if ! lintian -I --fail-on error,warning "${debs[@]}" >"$lintian_log" 2>&1; then
    cat "$lintian_log" >&2
    die "lintian reports errors or warnings"
fi
if grep -E '^[EWI]: .* hardening-' "$lintian_log" >&2; then
    die "lintian reports the hardening tags above"
fi

# The same bytes from any checkout: nothing in the packages names the folder they were built in.
read -r mbedtls_version _ <"$project_root/.deps/mbedtls.source" || die "no record of the Mbed TLS source fetched"
for deb in "${debs[@]}"; do
    tree="$work/contents-$(basename "$deb")"
    dpkg-deb -x "$deb" "$tree"
    dpkg-deb -e "$deb" "$tree/DEBIAN"
    # No maintainer script: unpacking a package is all that installing it does.
    scripts=$(cd "$tree/DEBIAN" && ls | grep -vxE 'control|md5sums' || true)
    [ -z "$scripts" ] || die "$deb has maintainer scripts or other control files: $scripts"
    if grep -rlF -e "$project_root" "$tree" >&2; then
        die "the files above in $deb name the build folder $project_root"
    fi
    [ "$(dpkg-deb -f "$deb" Built-Using)" = "mbedtls (= $mbedtls_version)" ] \
        || die "$deb does not name the pinned Mbed TLS ($mbedtls_version) in Built-Using"
done

# The device packages: their content, and their binaries under emulation, run from where each
# package is unpacked.
quietly openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$work/key.pem"
quietly openssl pkey -in "$work/key.pem" -pubout -out "$work/pub.pem"
printf 'PK\003\004 an archive' >"$work/payload.zip"
quietly "$project_root/build/host/spkg-pack" -k "$work/key.pem" -p "$work/payload.zip" -o "$work/update.spkg"
cp "$work/update.spkg" "$work/changed.spkg"
printf 'X' >>"$work/changed.spkg"
for target in "${device_targets[@]}"; do
    deb=${device_deb[$target]}
    [ "$(dpkg-deb -f "$deb" Architecture)" = "$target" ] || die "$deb is not for $target"
    listing=$(dpkg-deb -c "$deb" | awk '{print $6}')
    for path in ./usr/bin/spkg-verify ./usr/share/man/man1/spkg-verify.1.gz ./usr/share/doc/spkg-verify/copyright; do
        grep -qxF "$path" <<<"$listing" || die "$deb lacks $path"
    done
    ! grep -q spkg-pack <<<"$listing" || die "$deb holds spkg-pack"
    [ -z "$(dpkg-deb -f "$deb" Depends)" ] || die "$deb has dependencies"
    root="$work/root-$target"
    dpkg-deb -x "$deb" "$root"
    emulator=${device_emulator[$target]}
    device_tool="$root/usr/bin/spkg-verify"
    [ "$("$emulator" "$device_tool" --version)" = "$version" ] || die "the $target binary does not print $version"
    rm -f "$work/out.zip"
    status=0
    "$emulator" "$device_tool" -o "$work/out.zip" "$work/update.spkg" "$work/pub.pem" || status=$?
    [ "$status" -eq 0 ] || die "the $target binary gave $status for a genuine package"
    cmp -s "$work/out.zip" "$work/payload.zip" || die "the $target binary extracted other bytes"
    status=0
    "$emulator" "$device_tool" "$work/changed.spkg" "$work/pub.pem" || status=$?
    [ "$status" -eq 4 ] || die "the $target binary gave $status, not 4, for a changed package"
done

# The amd64 package: unpacked into a root of its own, its tools used by the demo from there.
root="$work/root-amd64"
dpkg-deb -x "$amd64_deb" "$root"
for tool in spkg-verify spkg-pack; do
    [ -x "$root/usr/bin/$tool" ] || die "$amd64_deb does not hold /usr/bin/$tool"
    [ -f "$root/usr/share/man/man1/$tool.1.gz" ] || die "$amd64_deb does not hold the man page of $tool"
done
[ "$("$root/usr/bin/spkg-verify" --version)" = "$version" ] || die "the unpacked spkg-verify does not print $version"
demo_log="$work/demo.log"
if ! SPKG_BIN_DIR="$root/usr/bin" "$project_root/scripts/demo.sh" >"$demo_log" 2>&1; then
    cat "$demo_log" >&2
    die "the demo failed against the unpacked tools"
fi
grep -q '^Exit status 0: the package is genuine' "$demo_log" || die "the demo did not report a genuine package"
