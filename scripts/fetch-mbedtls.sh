#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Fetches the Mbed TLS 3.6 source from Debian's archive (trixie's source package)
# into .deps/, once, and prints the path of the unpacked source tree.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
source "$(dirname "${BASH_SOURCE[0]}")/apt-sources.sh"

deps="$project_root/.deps"
src_link="$deps/mbedtls"

check_version() {
    local header="$1/include/mbedtls/build_info.h"
    [ -f "$header" ] || die "no Mbed TLS source at $1"
    local version
    version=$(sed -n 's/^#define MBEDTLS_VERSION_STRING *"\([0-9.]*\)".*/\1/p' "$header")
    case "$version" in
        3.6.*) ;;
        *) die "Mbed TLS at $1 is version '${version:-unknown}', but 3.6.x is required" ;;
    esac
}

if [ -d "$src_link" ]; then
    check_version "$src_link"
    echo "$src_link"
    exit 0
fi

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
(cd "$deps/download" && apt-get "${apt_opts[@]}" source --download-only -qq mbedtls >/dev/null 2>"$apt_dir/source.log") \
    || die "could not download the mbedtls source package (see $apt_dir/source.log)"

tarball=$(ls "$deps"/download/mbedtls_3.6.*.orig.tar.bz2 2>/dev/null | sort -V | tail -n 1 || true)
[ -n "$tarball" ] || die "the downloaded mbedtls source holds no 3.6.x orig tarball: $(ls "$deps/download")"
unpack="$deps/unpack"
rm -rf "$unpack"
mkdir -p "$unpack"
tar -xjf "$tarball" -C "$unpack" || die "could not unpack $tarball"
tree=$(find "$unpack" -mindepth 1 -maxdepth 1 -type d -print -quit)
check_version "$tree"
mv "$tree" "$src_link"
rm -rf "$unpack"
echo "$src_link"
