#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Feeds both apt source formats to debian_archive_uri (scripts/apt-sources.sh): the deb822 file
# of a fresh Debian 12 image and the one-line sources.list the installer writes.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/apt-sources.sh"

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failures=0

# expect NAME EXPECTED DEB822_FILE ONE_LINE_FILE
expect() {
    local actual
    actual=$(debian_archive_uri "$3" "$4")
    if [ "$actual" != "$2" ]; then
        echo "FAILED: $1: got '$actual', expected '$2'" >&2
        failures=$((failures + 1))
    fi
}

cat >"$dir/debian.sources" <<'SOURCES'
# Security first, so that it must be skipped.
Types: deb
URIs: http://security.archive.example/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb deb-src
uris: https://archive.example/debian https://mirror.example/debian
Suites: bookworm bookworm-updates
Components: main
SOURCES

cat >"$dir/sources.list" <<'SOURCES'
# deb cdrom:[Debian GNU/Linux 12.5.0 _Bookworm_ - Official amd64 DVD Binary-1]/ bookworm main
deb cdrom:[Debian GNU/Linux 12.5.0 _Bookworm_ - Official amd64 DVD Binary-1]/ bookworm main

deb http://security.archive.example/debian-security bookworm-security main non-free-firmware
deb [arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://archive.example/debian/ bookworm main
deb-src http://archive.example/debian/ bookworm main
SOURCES

cat >"$dir/spaced.list" <<'SOURCES'
	deb [ arch=amd64 ] http://archive.example/spaced bookworm main
SOURCES

cat >"$dir/security-only.list" <<'SOURCES'
deb http://security.archive.example/debian-security bookworm-security main
SOURCES

expect "deb822 alone" "https://archive.example/debian" "$dir/debian.sources" "$dir/absent"
expect "one-line alone" "http://archive.example/debian/" "$dir/absent" "$dir/sources.list"
expect "options with blanks" "http://archive.example/spaced" "$dir/absent" "$dir/spaced.list"
expect "deb822 first when both exist" "https://archive.example/debian" "$dir/debian.sources" "$dir/sources.list"
expect "security archive alone" "" "$dir/absent" "$dir/security-only.list"
expect "no sources at all" "" "$dir/absent" "$dir/absent"

[ "$failures" -eq 0 ] || exit 1
