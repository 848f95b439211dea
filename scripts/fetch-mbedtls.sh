#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Fetches the pinned Mbed TLS source from Debian's archive (trixie's source package) into .deps/,
# once, checks its upstream archive against the pinned SHA-256, and prints the path of the
# unpacked source tree. Beside the tree, .deps/mbedtls.source records the pin it was made from
# (CMake puts it in spkg-pack --version, scripts/package.sh in the packages' Built-Using field);
# a tree made from another pin, or with none recorded, is made again.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
source "$(dirname "${BASH_SOURCE[0]}")/apt-sources.sh"

# The pin, the one line to change to move Mbed TLS, deliberately (CMake reads it too): the Debian
# source package's version and the SHA-256 of its upstream archive (mbedtls_UPSTREAM.orig.tar.bz2,
# as its .dsc lists it).
read -r pin <"$project_root/config/mbedtls.pin" || die "cannot read config/mbedtls.pin"
[[ "$pin" =~ ^[0-9.]+-[^\ ]+\ [0-9a-f]{64}$ ]] || die "config/mbedtls.pin holds no 'DEBIAN-VERSION SHA-256' line"

debian_version=${pin%% *}
sha256=${pin##* }
upstream=${debian_version%%-*}
deps="$project_root/.deps"
src_link="$deps/mbedtls"
record="$src_link.source"
tarball="$deps/download/mbedtls_$upstream.orig.tar.bz2"

check_version() {
    local header="$1/include/mbedtls/build_info.h" version
    [ -f "$header" ] || die "no Mbed TLS source at $1"
    version=$(sed -n 's/^#define MBEDTLS_VERSION_STRING *"\([0-9.]*\)".*/\1/p' "$header")
    [ "$version" = "$upstream" ] || die "Mbed TLS at $1 is version '${version:-unknown}', but the pin is $upstream"
}

tarball_matches() {
    [ -f "$tarball" ] && [ "$(sha256sum "$tarball" | cut -d' ' -f1)" = "$sha256" ]
}

if [ -d "$src_link" ] && [ "$(cat "$record" 2>/dev/null || true)" = "$pin" ]; then
    check_version "$src_link"
    echo "$src_link"
    exit 0
fi

if ! tarball_matches; then
    command -v apt-get >/dev/null || die "apt-get is needed to fetch Mbed TLS"
    ensure_packages bzip2 ca-certificates
    # The archive's address comes from the system's own Debian sources, in either format.
    uri=$(debian_archive_uri)
    [ -n "$uri" ] || die "could not read the Debian archive URI from /etc/apt/sources.list.d/debian.sources or /etc/apt/sources.list"

    apt_dir="$deps/apt"
    mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$deps/download"
    echo "deb-src $uri trixie main" >"$apt_dir/sources.list"
    apt_opts=(
        -o "Dir::Etc::sourcelist=$apt_dir/sources.list"
        -o "Dir::Etc::sourceparts=-"
        -o "Dir::State::Lists=$apt_dir/lists"
        -o "Dir::Cache=$apt_dir/cache"
    )
    apt-get "${apt_opts[@]}" update -qq >/dev/null 2>"$apt_dir/update.log" \
        || die "could not update the source index (see $apt_dir/update.log)"
    rm -f "$tarball"
    (cd "$deps/download" && apt-get "${apt_opts[@]}" source --download-only -qq "mbedtls=$debian_version" \
        >/dev/null 2>"$apt_dir/source.log") \
        || die "could not download the source package mbedtls $debian_version (see $apt_dir/source.log); if the archive moved on, update the pin in config/mbedtls.pin"
    [ -f "$tarball" ] || die "the source package mbedtls $debian_version holds no $(basename "$tarball")"
    tarball_matches || die "$tarball does not have the pinned SHA-256 $sha256"
fi

unpack="$deps/unpack"
rm -rf "$unpack" "$src_link" "$record"
mkdir -p "$unpack"
tar -xjf "$tarball" -C "$unpack" || die "could not unpack $tarball"
tree=$(find "$unpack" -mindepth 1 -maxdepth 1 -type d -print -quit)
check_version "$tree"
mv "$tree" "$src_link"
rm -rf "$unpack"
echo "$pin" >"$record"
echo "$src_link"
