#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the three Debian packages into build/packages/:
#   spkg-verify_VERSION_armhf.deb   the static 32-bit ARM device binary and its man page, no dependencies
#   spkg-verify_VERSION_arm64.deb   the static 64-bit ARM device binary and its man page, no dependencies
#   spkg-tools_VERSION_amd64.deb    spkg-verify and spkg-pack with their man pages
# Installs what is missing, builds the host tree (build/host) and the device trees (build/armhf,
# build/arm64, the trees of ./scripts/test.sh --armhf and --arm64), and prints the three packages'
# paths in that order.
#
#   ./scripts/package.sh
#
# SPKG_MAINTAINER sets the packages' Maintainer field ("Name <address>"). The packages are the same
# bytes from any checkout and at any time: their dates are SOURCE_DATE_EPOCH, by default the time of
# the last commit. Both name the pinned Mbed TLS source package in their Built-Using field.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

# shellcheck disable=SC2086 # the package lists are words
ensure_packages "${host_packages[@]}" dpkg-dev ${device_packages[armhf]} ${device_packages[arm64]}
quietly "$project_root/scripts/fetch-mbedtls.sh"

host_dir="$project_root/build/host"
out="$project_root/build/packages"
maintainer="${SPKG_MAINTAINER:-spkg-verify developers <spkg-verify@example.com>}"

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH=$(git -C "$project_root" log -1 --format=%ct 2>/dev/null) \
        || die "not a git checkout: set SOURCE_DATE_EPOCH to the release's time (seconds since 1970)"
fi
[[ "$SOURCE_DATE_EPOCH" =~ ^[0-9]+$ ]] || die "SOURCE_DATE_EPOCH must be seconds since 1970, not '$SOURCE_DATE_EPOCH'"
# dpkg-deb dates the archives' members by it.
export SOURCE_DATE_EPOCH

# The Mbed TLS linked in, as scripts/fetch-mbedtls.sh pinned it: the Debian source package's version.
read -r mbedtls_version _ <"$project_root/.deps/mbedtls.source" || die "no record of the Mbed TLS source fetched"

build_host spkg-verify spkg-pack
for target in "${device_targets[@]}"; do
    configure_device_tree "$target" "$project_root/build/$target" "$host_dir" tests
    build_targets "$project_root/build/$target" spkg-verify
done

# Both tools print the same version (spkg-pack on its first line), which names the packages.
version=$("$host_dir/spkg-verify" --version) || die "spkg-verify --version failed"
pack_version=$("$host_dir/spkg-pack" --version) || die "spkg-pack --version failed"
[ "${pack_version%%$'\n'*}" = "$version" ] || die "spkg-verify and spkg-pack print different versions"
[[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || die "unexpected version text: $version"

year=$(date -u -d @"$SOURCE_DATE_EPOCH" +%Y)
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

# Writes the documentation every Debian package carries: copyright (machine-readable) and a
# changelog. With a third argument, the copyright names the JSON parser built into spkg-pack too.
write_docs() {
    local root="$1" package="$2" with_pack="${3:-}"
    local docs="$root/usr/share/doc/$package"
    mkdir -p "$docs"
    cat >"$docs/copyright" <<TEXT
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: spkg-verify
License: Apache-2.0

Files: *
Copyright: $year the spkg-verify developers
License: Apache-2.0

Files: mbedtls/*
Copyright: Copyright The Mbed TLS Contributors
Comment: Mbed TLS, from Debian's source package mbedtls $mbedtls_version, is linked into the
 spkg-verify executable.
License: Apache-2.0
TEXT
    if [ -n "$with_pack" ]; then
        cat >>"$docs/copyright" <<'TEXT'

Files: nlohmann-json/*
Copyright: 2013-2022 Niels Lohmann
Comment: nlohmann-json, header-only, is compiled into the spkg-pack executable.
License: Expat
TEXT
    fi
    cat >>"$docs/copyright" <<'TEXT'

License: Apache-2.0
 On Debian systems the full text of the Apache License, Version 2.0, is in
 /usr/share/common-licenses/Apache-2.0.
TEXT
    if [ -n "$with_pack" ]; then
        cat >>"$docs/copyright" <<'TEXT'

License: Expat
 Permission is hereby granted, free of charge, to any person obtaining a copy of
 this software and associated documentation files (the "Software"), to deal in
 the Software without restriction, including without limitation the rights to
 use, copy, modify, merge, publish, distribute, sublicense, and/or sell copies
 of the Software, and to permit persons to whom the Software is furnished to do
 so, subject to the following conditions:
 .
 The above copyright notice and this permission notice shall be included in all
 copies or substantial portions of the Software.
 .
 THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR
 IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY,
 FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE
 AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER
 LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM,
 OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE
 SOFTWARE.
TEXT
    fi
    printf '%s (%s) unstable; urgency=medium\n\n  * Version %s.\n\n -- %s  %s\n' \
        "$package" "$version" "$version" "$maintainer" "$(date -R -u -d @"$SOURCE_DATE_EPOCH")" \
        | gzip -9n >"$docs/changelog.gz"
}

# Compresses the man pages in place, as Debian packages ship them.
compress_man_pages() {
    find "$1/usr/share/man" -type f -name '*.1' -exec gzip -9n {} +
}

# Writes DEBIAN/md5sums and DEBIAN/control, then builds the package into $out.
build_deb() {
    local root="$1" control="$2"
    mkdir -p "$root/DEBIAN"
    (cd "$root" && find usr -type f -print0 | sort -z | xargs -0 md5sum >DEBIAN/md5sums)
    # The installed size as dpkg counts it (each file's KiB rounded up, one for each folder and
    # link), not the disk use of the staging folder, which differs between file systems.
    local size
    size=$(cd "$root" && find . -path ./DEBIAN -prune -o \( -type f -printf '%s\n' -o -printf '1024\n' \) |
        awk '{ total += int(($1 + 1023) / 1024) } END { print total }')
    printf '%s\nInstalled-Size: %s\n' "$control" "$size" >"$root/DEBIAN/control"
    # Every file dated SOURCE_DATE_EPOCH: dpkg-deb only brings later dates down to it, and a file
    # installed from the checkout keeps the date of its clone.
    find "$root" -exec touch --no-dereference --date="@$SOURCE_DATE_EPOCH" {} +
    quietly dpkg-deb --root-owner-group -Zxz --build "$root" "$out"
}

about="A signed update package holds a ZIP payload and JSON metadata under an ECDSA
 signature. spkg-verify decides whether a package is genuine and well formed
 and extracts its parts; its verdict is its exit status."

mkdir -p "$out"
rm -f "$out"/spkg-verify_*_armhf.deb "$out"/spkg-verify_*_arm64.deb "$out"/spkg-tools_*_amd64.deb

# build_device_deb TARGET: the device package of TARGET, the static binary alone (the device
# targets' names are Debian's architecture names).
build_device_deb() {
    local target=$1
    local device="$stage/spkg-verify-$target"
    DESTDIR="$device" quietly cmake --install "$project_root/build/$target" --prefix /usr
    "${device_triple[$target]}-strip" --strip-all "$device/usr/bin/spkg-verify"
    compress_man_pages "$device"
    write_docs "$device" spkg-verify
    # Static on purpose: a device has no libraries to offer, and the binary must run on any system
    # of its architecture.
    mkdir -p "$device/usr/share/lintian/overrides"
    printf 'spkg-verify: statically-linked-binary [usr/bin/spkg-verify]\n' \
        >"$device/usr/share/lintian/overrides/spkg-verify"
    build_deb "$device" "Package: spkg-verify
Version: $version
Architecture: $target
Maintainer: $maintainer
Section: utils
Priority: optional
Built-Using: mbedtls (= $mbedtls_version)
Conflicts: spkg-tools
Description: verify signed update packages on a device
 $about
 .
 This package holds spkg-verify alone, one statically linked executable for
 devices: it needs nothing but the kernel."
}
for target in "${device_targets[@]}"; do
    build_device_deb "$target"
done

# The workstation package: both tools.
tools="$stage/spkg-tools"
DESTDIR="$tools" quietly cmake --install "$host_dir" --prefix /usr --strip
compress_man_pages "$tools"
write_docs "$tools" spkg-tools with-pack
mkdir -p "$stage/shlibs/debian"
printf 'Source: spkg-tools\n\nPackage: spkg-tools\nArchitecture: amd64\n' >"$stage/shlibs/debian/control"
depends=$(cd "$stage/shlibs" && dpkg-shlibdeps -O "$tools/usr/bin/spkg-verify" "$tools/usr/bin/spkg-pack" 2>/dev/null) \
    || die "dpkg-shlibdeps failed"
depends=${depends#shlibs:Depends=}
build_deb "$tools" "Package: spkg-tools
Version: $version
Architecture: amd64
Maintainer: $maintainer
Depends: $depends
Section: utils
Priority: optional
Built-Using: mbedtls (= $mbedtls_version)
Conflicts: spkg-verify
Description: verify and make signed update packages
 $about
 .
 This package holds spkg-verify and spkg-pack, which makes packages: signed
 with a key file or a key in a PKCS#11 token, or in two steps with a signing
 service; and describes packages without a key."

echo "$out/spkg-verify_${version}_armhf.deb"
echo "$out/spkg-verify_${version}_arm64.deb"
echo "$out/spkg-tools_${version}_amd64.deb"
