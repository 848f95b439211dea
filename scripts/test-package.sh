#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the Debian packages (scripts/package.sh) and checks them: lintian reports no error or warning on
# either, and no hardening tag (-I); made again later they are the same bytes, and no file in
# any holds the path of the checkout or of a build tree; all name the pinned Mbed TLS in
# Built-Using (spkg-tools nlohmann-json too), carry the version of the commit and a changelog of it,
# and each SBOM names what the build used; SHA256SUMS lists every artefact; each device package
# (armhf, arm64) holds the device binary, spkg-update and their man pages, and that binary runs
# under qemu and verifies a package. No package is installed on this machine: each is unpacked into
# a private root (dpkg-deb -x), which is all an installation does for packages without maintainer
# scripts (checked), and its tools run from there: the demo runs against the amd64 package's tools.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

ensure_packages lintian qemu-user-static zip openssl jq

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
touch -d 2000-01-01T00:00:00Z "$project_root"/man/*.[0-9]
mapfile -t again < <("$project_root/scripts/package.sh")
touch "$project_root"/man/*.[0-9]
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
# Each names what is compiled into it in Built-Using, and carries the commit in its version unless
# the commit is the release's (tagged vVERSION); its changelog begins with that version.
read -r mbedtls_version mbedtls_sha256 <"$project_root/.deps/mbedtls.source" || die "no record of the Mbed TLS source fetched"
json_package=$(dpkg-query -S /usr/include/nlohmann/json.hpp | cut -d: -f1)
json_using=$(dpkg-query -W -f='${source:Package} (= ${source:Version})' "$json_package")
commit=$(git -C "$project_root" rev-parse HEAD)
if git -C "$project_root" tag --points-at HEAD | grep -qxF "v$version"; then
    package_version=$version
else
    package_version="$version+git$(date -u -d "@$(git -C "$project_root" log -1 --format=%ct)" +%Y%m%d).${commit:0:7}"
fi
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
    using="mbedtls (= $mbedtls_version)"
    [ "$deb" != "$amd64_deb" ] || using+=", $json_using"
    [ "$(dpkg-deb -f "$deb" Built-Using)" = "$using" ] || die "$deb does not name '$using' in Built-Using"
    [ "$(dpkg-deb -f "$deb" Version)" = "$package_version" ] || die "$deb is not version $package_version"
    name=$(dpkg-deb -f "$deb" Package)
    [ "$(zcat "$tree/usr/share/doc/$name/changelog.gz" | head -n 1)" = "$name ($package_version) unstable; urgency=medium" ] ||
        die "the changelog of $deb does not begin with its version $package_version"
done

# check_sbom DEB COMPONENT...: the SBOM beside DEB is SPDX 2.3 JSON that describes DEB (its SHA-256,
# version and commit) and the components named, with what the build used: the Mbed TLS that
# spkg-pack says it was built with (its upstream archive's SHA-256 and Debian version), the
# nlohmann-json headers in /usr/include (their version and digest); its components are those of
# Built-Using.
check_sbom() {
    local deb=$1 sbom="${1%.deb}.spdx.json" tree="$work/contents-$(basename "$1")" built_with
    shift
    [ -f "$sbom" ] || die "no SBOM $sbom"
    jq -e . "$sbom" >/dev/null || die "$sbom is not JSON"
    sbom_field() { jq -r "$1" "$sbom"; }
    [ "$(sbom_field .spdxVersion)" = SPDX-2.3 ] && [ "$(sbom_field .SPDXID)" = SPDXRef-DOCUMENT ] &&
        [ "$(sbom_field .dataLicense)" = CC0-1.0 ] || die "$sbom is not an SPDX 2.3 document"
    [ "$(sbom_field '.relationships[] | select(.relationshipType == "DESCRIBES") | .relatedSpdxElement')" = SPDXRef-Package ] ||
        die "$sbom describes no package"
    local main='.packages[] | select(.SPDXID == "SPDXRef-Package")'
    [ "$(sbom_field "$main | .name + \" \" + .versionInfo")" = "$(dpkg-deb -f "$deb" Package) $package_version" ] ||
        die "$sbom does not name the package and its version"
    [ "$(sbom_field "$main | .checksums[] | select(.algorithm == \"SHA256\") | .checksumValue")" = "$(sha256sum "$deb" | cut -d' ' -f1)" ] ||
        die "$sbom does not hold the SHA-256 of $deb"
    [ "$(sbom_field "$main | .externalRefs[] | select(.referenceType == \"swh\") | .referenceLocator")" = "swh:1:rev:$commit" ] ||
        die "$sbom does not name the commit $commit"
    [ "$(sbom_field '[.packages[] | select(.SPDXID != "SPDXRef-Package") | .name] | sort | join(" ")')" = "$*" ] ||
        die "$sbom does not name exactly the components $*"
    # Its components are Built-Using's, source package and version alike.
    local purls using
    purls=$(sbom_field '[.packages[].externalRefs[]? | select(.referenceType == "purl") | .referenceLocator] | sort | join(" ")')
    using=$(dpkg-deb -f "$deb" Built-Using | sed -E 's/([^ ,]+) \(= ([^)]+)\)/pkg:deb\/debian\/\1@\2?arch=source/g; s/, /\n/g' | sort | paste -sd' ')
    [ "$purls" = "$using" ] || die "$sbom names $purls, Built-Using $using"
    local component
    for component in "$@"; do
        local entry=".packages[] | select(.name == \"$component\")"
        case $component in
            mbedtls)
                # What spkg-pack, built in the same run, says it was built with.
                built_with=$("$project_root/build/host/spkg-pack" --version | sed -n 2p)
                [ "$built_with" = "Built with Mbed TLS $(sbom_field "$entry | .versionInfo"), from Debian's source package mbedtls $mbedtls_version (mbedtls_$(sbom_field "$entry | .versionInfo").orig.tar.bz2, SHA-256 $(sbom_field "$entry | .checksums[0].checksumValue"))" ] ||
                    die "$sbom: Mbed TLS is not what spkg-pack was built with ($built_with)"
                [ "$(sbom_field "$entry | .checksums[0].checksumValue")" = "$(sha256sum "$project_root/.deps/download/mbedtls_${mbedtls_version%%-*}.orig.tar.bz2" | cut -d' ' -f1)" ] ||
                    die "$sbom: the SHA-256 of Mbed TLS is not that of the archive built from" ;;
            nlohmann-json)
                local header=/usr/include/nlohmann/detail/abi_macros.hpp major minor patch digest
                major=$(sed -n 's/^#define NLOHMANN_JSON_VERSION_MAJOR \([0-9]*\).*/\1/p' "$header")
                minor=$(sed -n 's/^#define NLOHMANN_JSON_VERSION_MINOR \([0-9]*\).*/\1/p' "$header")
                patch=$(sed -n 's/^#define NLOHMANN_JSON_VERSION_PATCH \([0-9]*\).*/\1/p' "$header")
                [ "$(sbom_field "$entry | .versionInfo")" = "$major.$minor.$patch" ] ||
                    die "$sbom: nlohmann-json is not the version of the headers compiled ($major.$minor.$patch)"
                digest=$(find /usr/include/nlohmann -type f | LC_ALL=C sort | xargs sha256sum | sha256sum | cut -d' ' -f1)
                [ "$(sbom_field "$entry | .checksums[0].checksumValue")" = "$digest" ] ||
                    die "$sbom: the SHA-256 of nlohmann-json is not that of the headers in /usr/include/nlohmann" ;;
        esac
        [ -n "$(sbom_field "$entry | .licenseDeclared")" ] || die "$sbom: no licence for $component"
    done
}
for target in "${device_targets[@]}"; do
    check_sbom "${device_deb[$target]}" mbedtls
done
check_sbom "$amd64_deb" mbedtls nlohmann-json
# SHA256SUMS: every artefact, each sum right.
sums="$(dirname "$amd64_deb")/SHA256SUMS"
[ "$(cut -d' ' -f3 "$sums" | sort | paste -sd' ')" = "$(cd "$(dirname "$sums")" && ls -- *.deb *.spdx.json | sort | paste -sd' ')" ] ||
    die "$sums does not list every package and SBOM"
(cd "$(dirname "$sums")" && sha256sum --quiet -c SHA256SUMS) || die "$sums does not match the artefacts"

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
    for path in ./usr/bin/spkg-verify ./usr/share/man/man1/spkg-verify.1.gz ./usr/sbin/spkg-update \
        ./usr/share/man/man8/spkg-update.8.gz ./usr/share/doc/spkg-verify/copyright; do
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
# What it reports is what it wrote: the metadata on standard output, the payload byte for byte.
grep -qF '{"name":"demo","version":"1.0.0"}' "$demo_log" || die "the demo did not print the package's metadata"
cmp -s "$project_root/build/demo/input.zip" "$project_root/build/demo/payload.zip" ||
    die "the demo reported a payload written that build/demo/payload.zip does not hold"
