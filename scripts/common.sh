# SPDX-License-Identifier: Apache-2.0
# Shared helpers for the project's scripts. Source it; do not run it.

project_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

die() {
    echo "error: $*" >&2
    exit 1
}

# Installs the Debian packages given as arguments that are not installed yet.
# Runs `apt-get update` once, and only when something must be installed.
ensure_packages() {
    local missing=()
    local pkg
    for pkg in "$@"; do
        if [ "$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)" != "install ok installed" ]; then
            missing+=("$pkg")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing ${missing[*]} ..." >&2
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    "${sudo[@]}" apt-get update -qq >/dev/null || die "apt-get update failed"
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null \
        || die "could not install ${missing[*]}"
}

# libp11-kit-dev: the PKCS#11 header; softhsm2 and opensc (pkcs11-tool): the token in the tests;
# strace: the tests' failing fsync; nlohmann-json3-dev: spkg-pack's JSON parser (never in the device
# build); groff-base and man-db: the manual pages' warning check.
host_packages=(cmake ninja-build g++ bzip2 libgtest-dev openssl libssl-dev ca-certificates libp11-kit-dev
    softhsm2 opensc strace nlohmann-json3-dev groff-base man-db acl)

# Runs a command with its output kept in a log; shows the log and stops when it fails.
quietly() {
    local log
    log=$(mktemp)
    if ! "$@" >"$log" 2>&1; then
        cat "$log" >&2
        rm -f "$log"
        die "failed: $*"
    fi
    rm -f "$log"
}

# cache_differs DIR -DNAME[:TYPE]=VALUE...: whether any of the settings differs from DIR's CMake cache.
cache_differs() {
    local cache="$1/CMakeCache.txt" setting name value
    shift
    for setting in "$@"; do
        [[ "$setting" == -D*=* ]] || return 0
        name=${setting#-D}
        value=${name#*=}
        name=${name%%=*}
        name=${name%%:*}
        grep -qxF -- "$value" <(sed -n "s/^$name:[A-Z]*=//p" "$cache") || return 0
    done
    return 1
}

# Configures the host tree in folder $1 with warnings as errors (as every test mode builds), when
# it is not configured yet or was configured without them.
configure_host_tree() {
    if [ ! -f "$1/build.ninja" ] || cache_differs "$1" -DSPKG_WARNINGS_AS_ERRORS=ON; then
        quietly cmake -S "$project_root" -B "$1" -G Ninja -DSPKG_WARNINGS_AS_ERRORS=ON
    fi
}

# Configures the armhf tree in folder $1: the tool and the unit tests, no spkg-pack (no OpenSSL on
# the target); the verifier tests read the fixtures that the host tree in folder $2 wrote.
configure_armhf_tree() {
    quietly cmake -S "$project_root" -B "$1" -G Ninja --toolchain "$project_root/cmake/toolchain-armhf.cmake" \
        -DCMAKE_BUILD_TYPE=MinSizeRel -DSPKG_BUILD_PACK=OFF -DSPKG_WARNINGS_AS_ERRORS=ON -DSPKG_HOST_BUILD_DIR="$2"
}

# Configures and builds the host tree build/host; extra arguments (-DNAME=VALUE) go to CMake.
# A tree configured with other values for them (by scripts/run.sh, say) is configured again.
build_host() {
    ensure_packages "${host_packages[@]}"
    quietly "$project_root/scripts/fetch-mbedtls.sh"
    local dir="$project_root/build/host"
    if [ ! -f "$dir/build.ninja" ] || cache_differs "$dir" "$@"; then
        quietly cmake -S "$project_root" -B "$dir" -G Ninja "$@"
    fi
    quietly ninja -C "$dir"
}
