#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the three Debian packages into build/packages/:
#   spkg-verify_VERSION_armhf.deb   the static 32-bit ARM device binary, the update script
#                                   spkg-update and their man pages, no dependencies
#   spkg-verify_VERSION_arm64.deb   the same for 64-bit ARM
#   spkg-tools_VERSION_amd64.deb    spkg-verify and spkg-pack (and spkg-update) with their man pages
# each with its SBOM beside it (PACKAGE_VERSION_ARCH.spdx.json, SPDX 2.3), and SHA256SUMS of them
# all. Installs what is missing, builds the host tree (build/host) and the device trees
# (build/armhf, build/arm64, the trees of ./scripts/test.sh --armhf and --arm64), and prints the
# three packages' paths in that order.
#
#   ./scripts/package.sh
#
# VERSION is CMake's project version at a release's commit (tagged vVERSION), and else carries the
# commit: VERSION+gitYYYYMMDD.COMMIT, dated by the commit (so that different code never shares a
# package version). The Debian changelog is made from CHANGELOG.md.
# SPKG_MAINTAINER sets the packages' Maintainer field ("Name <address>"). The packages are the same
# bytes from any checkout and at any time: their dates are SOURCE_DATE_EPOCH, by default the time of
# the last commit. Built-Using names every source compiled in: the pinned Mbed TLS source package,
# and for spkg-tools nlohmann-json.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

# shellcheck disable=SC2086 # the package lists are words
ensure_packages "${host_packages[@]}" dpkg-dev ${device_packages[armhf]} ${device_packages[arm64]} jq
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

# The Mbed TLS linked in, as scripts/fetch-mbedtls.sh pinned it: the Debian source package's version
# and the SHA-256 of its upstream archive.
read -r mbedtls_version mbedtls_sha256 <"$project_root/.deps/mbedtls.source" || die "no record of the Mbed TLS source fetched"
mbedtls_upstream=${mbedtls_version%%-*}
# The nlohmann-json compiled into spkg-pack: the Debian package of its headers, its source package,
# and one SHA-256 over the headers (of their sha256sum list, sorted by path).
json_header=/usr/include/nlohmann/json.hpp
json_package=$(dpkg-query -S "$json_header" 2>/dev/null | cut -d: -f1) || die "no Debian package holds $json_header"
IFS=' ' read -r json_source json_version json_upstream < <(dpkg-query -W -f='${source:Package} ${source:Version} ${source:Upstream-Version}\n' "$json_package") ||
    die "dpkg-query cannot tell the version of $json_package"
json_digest=$(dpkg-query -L "$json_package" | grep "^/usr/include/" | LC_ALL=C sort | while read -r file; do
    [ ! -f "$file" ] || sha256sum "$file"; done | sha256sum | cut -d' ' -f1)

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
# The packages' version: the tools' at the release's tagged commit, else with the commit in it.
release=$version
commit=$(git -C "$project_root" rev-parse HEAD 2>/dev/null) || commit=""
if [ -n "$commit" ] && ! git -C "$project_root" tag --points-at HEAD | grep -qxF "v$release"; then
    commit_time=$(git -C "$project_root" log -1 --format=%ct HEAD) || die "git cannot date the commit $commit"
    version="$release+git$(date -u -d "@$commit_time" +%Y%m%d).${commit:0:7}"
fi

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
    debian_changelog "$package" | gzip -9n >"$docs/changelog.gz"
}

# The Debian changelog of package $1 from CHANGELOG.md: an entry per release, dated at noon of its
# day, and for a package that is not a release's an entry of its own for the changes not released
# yet, dated SOURCE_DATE_EPOCH.
debian_changelog() {
    local package=$1 changelog="$project_root/CHANGELOG.md"
    [ -f "$changelog" ] || die "no CHANGELOG.md"
    if [ "$version" = "$release" ] && ! grep -qE "^## $release - [0-9]{4}-[0-9]{2}-[0-9]{2}\$" "$changelog"; then
        die "CHANGELOG.md has no entry '## $release - YYYY-MM-DD' for the release $release"
    fi
    awk -v package="$package" -v version="$version" -v release="$release" -v commit="$commit" \
        -v maintainer="$maintainer" -v now="$(date -R -u -d @"$SOURCE_DATE_EPOCH")" '
        function close_entry() {
            if (!open) return
            if (!items) print "  * " (heading == "Unreleased" ? "Built from commit " commit "." : "Release " heading ".")
            printf "\n -- %s  %s\n", maintainer, date
            open = 0
        }
        /^## / {
            close_entry()
            heading = substr($0, 4)
            if (heading == "Unreleased") {
                if (version == release) next
                entry_version = version; date = now
            } else if (split(heading, part, " - ") == 2 && part[2] ~ /^[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]$/) {
                entry_version = part[1]
                cmd = "date -R -u -d \"" part[2] " 12:00\""
                cmd | getline date
                close(cmd)
            } else {
                print "CHANGELOG.md: a heading neither Unreleased nor VERSION - YYYY-MM-DD: " $0 >"/dev/stderr"
                exit 1
            }
            if (written++) print ""
            printf "%s (%s) unstable; urgency=medium\n\n", package, entry_version
            open = 1; items = 0
            next
        }
        !open { next }
        /^- / { print "  * " substr($0, 3); items++; next }
        /^  [^ ]/ { print "   " substr($0, 2); next }
        /^$/ { next }
        { print "CHANGELOG.md: neither an item nor its continuation: " $0 >"/dev/stderr"; exit 1 }
        END { close_entry() }' "$changelog" || die "cannot make the Debian changelog from CHANGELOG.md"
}

# Compresses the man pages in place, as Debian packages ship them.
compress_man_pages() {
    find "$1/usr/share/man" -type f -name '*.[0-9]' -exec gzip -9n {} +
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
rm -f "$out"/*.deb "$out"/*.spdx.json "$out"/SHA256SUMS

# write_sbom DEB COMPONENT...: the SPDX 2.3 SBOM of package DEB beside it (NAME.spdx.json): the
# package (its file's SHA-256, its version, the commit it was built from) and each component
# compiled into it (mbedtls, nlohmann-json) with its version, licence and source hash.
write_sbom() {
    local deb=$1 name
    shift
    name=$(basename "$deb" .deb)
    local components=() component
    for component in "$@"; do
        case $component in
            mbedtls) components+=("$(jq -n --arg version "$mbedtls_upstream" --arg debian "$mbedtls_version" \
                --arg sha256 "$mbedtls_sha256" '{
                    SPDXID: "SPDXRef-Package-mbedtls", name: "mbedtls", versionInfo: $version,
                    packageFileName: ("mbedtls_" + $version + ".orig.tar.bz2"),
                    sourceInfo: ("Debian source package mbedtls " + $debian + ", its upstream archive (the SHA-256)"),
                    downloadLocation: "NOASSERTION", filesAnalyzed: false,
                    checksums: [{algorithm: "SHA256", checksumValue: $sha256}],
                    licenseDeclared: "Apache-2.0 OR GPL-2.0-or-later", licenseConcluded: "Apache-2.0",
                    copyrightText: "Copyright The Mbed TLS Contributors",
                    externalRefs: [{referenceCategory: "PACKAGE-MANAGER", referenceType: "purl",
                        referenceLocator: ("pkg:deb/debian/mbedtls@" + $debian + "?arch=source")}]}')") ;;
            nlohmann-json) components+=("$(jq -n --arg version "$json_upstream" --arg debian "$json_version" \
                --arg source "$json_source" --arg package "$json_package" --arg sha256 "$json_digest" '{
                    SPDXID: "SPDXRef-Package-nlohmann-json", name: "nlohmann-json", versionInfo: $version,
                    sourceInfo: ("Debian package " + $package + " " + $debian + " (source " + $source + "), its headers in /usr/include (the SHA-256: of their sha256sum list, sorted by path)"),
                    downloadLocation: "NOASSERTION", filesAnalyzed: false,
                    checksums: [{algorithm: "SHA256", checksumValue: $sha256}],
                    licenseDeclared: "MIT", licenseConcluded: "MIT",
                    copyrightText: "2013-2022 Niels Lohmann",
                    externalRefs: [{referenceCategory: "PACKAGE-MANAGER", referenceType: "purl",
                        referenceLocator: ("pkg:deb/debian/" + $source + "@" + $debian + "?arch=source")}]}')") ;;
            *) die "no SBOM entry for $component" ;;
        esac
    done
    printf '%s\n' "${components[@]}" | jq -s --arg name "$name" --arg package "$(dpkg-deb -f "$deb" Package)" \
        --arg version "$version" --arg file "$(basename "$deb")" --arg sha256 "$(sha256sum "$deb" | cut -d' ' -f1)" \
        --arg commit "${commit:-NOASSERTION}" --arg created "$(date -u -d @"$SOURCE_DATE_EPOCH" +%Y-%m-%dT%H:%M:%SZ)" '{
            spdxVersion: "SPDX-2.3", dataLicense: "CC0-1.0", SPDXID: "SPDXRef-DOCUMENT", name: $name,
            documentNamespace: ("https://example.com/spkg-verify/spdx/" + $name + "-" + $sha256),
            creationInfo: {created: $created, creators: ["Tool: spkg-verify scripts/package.sh"]},
            packages: ([{
                SPDXID: "SPDXRef-Package", name: $package, versionInfo: $version, packageFileName: $file,
                supplier: "Organization: spkg-verify developers", downloadLocation: "NOASSERTION",
                filesAnalyzed: false, checksums: [{algorithm: "SHA256", checksumValue: $sha256}],
                sourceInfo: ("built from git commit " + $commit),
                licenseDeclared: "Apache-2.0", licenseConcluded: "Apache-2.0", copyrightText: "NOASSERTION",
                primaryPackagePurpose: "APPLICATION",
                externalRefs: (if $commit == "NOASSERTION" then [] else [{referenceCategory: "PERSISTENT-ID",
                    referenceType: "swh", referenceLocator: ("swh:1:rev:" + $commit)}] end)}] + .),
            relationships: ([{spdxElementId: "SPDXRef-DOCUMENT", relationshipType: "DESCRIBES",
                relatedSpdxElement: "SPDXRef-Package"}] + [.[] | {spdxElementId: "SPDXRef-Package",
                relationshipType: (if .name == "mbedtls" then "STATIC_LINK" else "CONTAINS" end),
                relatedSpdxElement: .SPDXID}])}' >"$out/$name.spdx.json" || die "cannot write the SBOM of $deb"
}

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
Recommends: unzip | busybox
Built-Using: mbedtls (= $mbedtls_version)
Conflicts: spkg-tools
Description: verify signed update packages on a device
 $about
 .
 This package holds spkg-verify, one statically linked executable for
 devices that needs nothing but the kernel, and spkg-update, the device's
 update script (POSIX sh, with unzip)."
    write_sbom "$out/spkg-verify_${version}_${target}.deb" mbedtls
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
Built-Using: mbedtls (= $mbedtls_version), $json_source (= $json_version)
Conflicts: spkg-verify
Description: verify and make signed update packages
 $about
 .
 This package holds spkg-verify and spkg-pack, which makes packages: signed
 with a key file or a key in a PKCS#11 token, or in two steps with a signing
 service; and describes packages without a key."

write_sbom "$out/spkg-tools_${version}_amd64.deb" mbedtls nlohmann-json

(cd "$out" && sha256sum -- *.deb *.spdx.json >SHA256SUMS) || die "cannot write $out/SHA256SUMS"
echo "$out/spkg-verify_${version}_armhf.deb"
echo "$out/spkg-verify_${version}_arm64.deb"
echo "$out/spkg-tools_${version}_amd64.deb"
