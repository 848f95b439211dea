#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds spkg-verify as a product's build system does, with the steps of the example recipes
# (recipes/): a copy of the project's source with nothing fetched beside it, a toolchain file of
# the build system's own (compilers and the target's root only), the Mbed TLS archive that the recipe
# fetched, every step without a network (unshare -n), then `cmake --install` into a staging root:
#   - armhf as Buildroot does (recipes/buildroot: Unix Makefiles, the archive named by
#     SPKG_MBEDTLS_TARBALL);
#   - arm64 as Yocto does (recipes/yocto: Ninja, the archive unpacked beside the source, named by
#     SPKG_MBEDTLS_SOURCE_DIR).
# The recipes' options are read from the recipe files themselves. Then checks the installed
# result: spkg-verify and its man page, no spkg-pack; a static binary; scripts/check-time64.sh
# passing; and under qemu, a genuine package giving 0 and its payload, a tampered one 4, and a
# genuine package and key dated 2040 giving 0 and the payload.
#
# Usage: product-build-test.sh SOURCE_DIR WORK_DIR SPKG_PACK MBEDTLS_ARCHIVE
set -euo pipefail

[ $# -eq 4 ] || { echo "usage: $0 SOURCE_DIR WORK_DIR SPKG_PACK MBEDTLS_ARCHIVE" >&2; exit 1; }
source_dir=$1 work=$2 pack=$3 archive=$4
fail() {
    echo "FAILED: $*" >&2
    exit 1
}
[ -f "$archive" ] || fail "no Mbed TLS archive at $archive (scripts/fetch-mbedtls.sh leaves it in .deps/download/)"
read -r _ pinned_sha256 <"$source_dir/config/mbedtls.pin"
command -v unshare >/dev/null || fail "unshare (util-linux) is needed"
offline=(unshare -n)
[ "$(id -u)" -eq 0 ] || offline=(unshare -r -n)
"${offline[@]}" true || fail "cannot enter a network namespace of its own (${offline[*]})"

rm -rf "$work"
mkdir -p "$work"
# The project's source as a release or a checkout holds it: no build trees, nothing fetched.
mkdir "$work/source"
tar -C "$source_dir" --exclude=./build --exclude=./.deps --exclude=./.git -cf - . | tar -C "$work/source" -xf - \
    || fail "cannot copy the source"

# recipe_options FILE: the -D options of a recipe file, one a line.
recipe_options() {
    grep -oE -- '-D[A-Z_]+=[^[:space:]"\\]+' "$1" || fail "no -D options in $1"
}

# The packages every build is checked with, dated now and in 2040.
fixtures="$work/fixtures"
mkdir -p "$fixtures"
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$fixtures/key.pem" 2>/dev/null || fail "openssl genpkey"
openssl pkey -in "$fixtures/key.pem" -pubout -out "$fixtures/pub.pem" || fail "openssl pkey"
printf 'PK\003\004 the payload of a product' >"$fixtures/payload.zip"
"$pack" -k "$fixtures/key.pem" -p "$fixtures/payload.zip" -o "$fixtures/genuine.spkg" || fail "spkg-pack"
cp "$fixtures/genuine.spkg" "$fixtures/tampered.spkg"
printf 'X' >>"$fixtures/tampered.spkg"
cp "$fixtures/genuine.spkg" "$fixtures/future.spkg"
cp "$fixtures/pub.pem" "$fixtures/future.pem"
touch -d 2040-01-01T00:00:00Z "$fixtures/future.spkg" "$fixtures/future.pem"

failures=()

# product_build TARGET TRIPLE PROCESSOR EMULATOR GENERATOR RECIPE MBEDTLS-OPTION: one product build
# and its checks.
product_build() {
    local target=$1 triple=$2 processor=$3 emulator=$4 generator=$5 recipe=$6 mbedtls=$7
    local dir="$work/$target" options=() option
    mkdir -p "$dir"
    # Debian's cross compilers find the target's C library themselves (their sysroot is /, the
    # target's files under /usr/TRIPLE); that folder is the target's root for CMake's searches.
    cat >"$dir/toolchain.cmake" <<TOOLCHAIN
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR $processor)
set(CMAKE_C_COMPILER $triple-gcc)
set(CMAKE_CXX_COMPILER $triple-g++)
set(CMAKE_FIND_ROOT_PATH /usr/$triple)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
TOOLCHAIN
    while read -r option; do
        case "$option" in
            -DSPKG_MBEDTLS_TARBALL=* | -DSPKG_MBEDTLS_SOURCE_DIR=*) option="${option%%=*}=$mbedtls" ;;
        esac
        options+=("$option")
    done < <(recipe_options "$recipe")
    [ ${#options[@]} -ne 0 ] || fail "$target: no options read from $recipe"
    if ! "${offline[@]}" cmake -S "$work/source" -B "$dir/build" -G "$generator" \
        -DCMAKE_TOOLCHAIN_FILE="$dir/toolchain.cmake" -DCMAKE_INSTALL_PREFIX=/usr "${options[@]}" \
        >"$dir/configure.log" 2>&1; then
        cat "$dir/configure.log" >&2
        fail "$target: the configure step failed"
    fi
    "${offline[@]}" cmake --build "$dir/build" >"$dir/build.log" 2>&1 || { tail -n 40 "$dir/build.log" >&2; fail "$target: the build failed"; }
    DESTDIR="$dir/root" "${offline[@]}" cmake --install "$dir/build" >"$dir/install.log" 2>&1 \
        || { cat "$dir/install.log" >&2; fail "$target: the install step failed"; }

    local tool="$dir/root/usr/bin/spkg-verify"
    [ -x "$tool" ] || fail "$target: no usr/bin/spkg-verify installed"
    [ -f "$dir/root/usr/share/man/man1/spkg-verify.1" ] || failures+=("$target: no man page installed")
    [ ! -e "$dir/root/usr/bin/spkg-pack" ] || failures+=("$target: spkg-pack installed by default")
    if readelf -lW "$tool" | grep -qE 'INTERP|DYNAMIC'; then
        failures+=("$target: spkg-verify is not static")
    fi
    "$source_dir/scripts/check-time64.sh" "$tool" || failures+=("$target: scripts/check-time64.sh fails")

    local name key status
    for name in genuine tampered future; do
        key=pub
        [ "$name" != future ] || key=future
        rm -f "$dir/out.zip"
        status=0
        "$emulator" "$tool" -o "$dir/out.zip" "$fixtures/$name.spkg" "$fixtures/$key.pem" || status=$?
        case "$name" in
            tampered) [ "$status" -eq 4 ] || failures+=("$target: a tampered package gave $status, not 4") ;;
            *)
                if [ "$status" -ne 0 ]; then
                    failures+=("$target: the $name package gave $status, not 0")
                elif ! cmp -s "$dir/out.zip" "$fixtures/payload.zip"; then
                    failures+=("$target: the $name package's payload was not extracted")
                fi
                ;;
        esac
    done
}

# Buildroot's step: the archive it downloaded, named as is.
product_build armhf arm-linux-gnueabihf arm qemu-arm-static "Unix Makefiles" \
    "$source_dir/recipes/buildroot/spkg-verify/spkg-verify.mk" "$archive"
# Yocto's steps: the archive unpacked (do_unpack), then the tree named.
mkdir -p "$work/mbedtls-source"
tar -C "$work/mbedtls-source" -xjf "$archive" || fail "cannot unpack $archive"
tree=$(find "$work/mbedtls-source" -mindepth 1 -maxdepth 1 -type d -print -quit)
product_build arm64 aarch64-linux-gnu aarch64 qemu-aarch64-static Ninja \
    "$source_dir/recipes/yocto/spkg-verify_0.1.1.bb" "$tree"

# The recipes fetch the pinned archive.
for recipe in "$source_dir/recipes/yocto/spkg-verify_0.1.1.bb" "$source_dir/recipes/buildroot/spkg-verify/spkg-verify.hash"; do
    grep -qF "$pinned_sha256" "$recipe" || failures+=("$(basename "$recipe") does not name the pinned SHA-256 $pinned_sha256")
done

if [ ${#failures[@]} -ne 0 ]; then
    printf 'FAILED: %s\n' "${failures[@]}" >&2
    exit 1
fi
