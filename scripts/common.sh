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
# build); groff-base and man-db: the manual pages' warning check; zip and unzip: the demo and the
# rotation example; acl (setfacl): the tests of ACLs kept on a replaced destination; dash and
# busybox: the shells (and busybox's tools) spkg-update's tests run it under.
host_packages=(cmake ninja-build g++ bzip2 libgtest-dev openssl libssl-dev ca-certificates libp11-kit-dev
    softhsm2 opensc strace nlohmann-json3-dev groff-base man-db zip unzip acl dash busybox)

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

# The number of jobs every parallel step runs (ninja, ctest): SPKG_JOBS, or else the number of cores.
jobs="${SPKG_JOBS:-$(nproc)}"
[[ "$jobs" =~ ^[1-9][0-9]*$ ]] || die "SPKG_JOBS must be a positive number, not '$jobs'"

# The settings of the host tree build/host, the same for every script that builds in it (the tools,
# the tests, the packages), so that no script rebuilds what another built: warnings are errors.
host_settings=(-DSPKG_WARNINGS_AS_ERRORS=ON)

# build_targets DIR [TARGET...]: builds the targets (all without any) in the configured tree DIR
# with $jobs jobs. Shows ninja's progress on standard error (its status line on a terminal, a line
# a step otherwise), nothing when everything is up to date; stops, with ninja's message, on a
# failure.
build_targets() {
    local dir="$1"
    shift
    local plan
    plan=$(cd "$dir" && ninja -n -j "$jobs" "$@") || die "ninja cannot plan the build in $dir: $plan"
    [[ "$plan" == *"ninja: no work to do."* ]] && return 0
    (cd "$dir" && ninja -j "$jobs" "$@") >&2 || die "the build in $dir failed (see above)"
}

# Configures the host tree in folder $1 with the host settings when it is not configured yet or
# was configured with other values for them.
configure_host_tree() {
    if [ ! -f "$1/build.ninja" ] || cache_differs "$1" "${host_settings[@]}"; then
        quietly cmake -S "$project_root" -B "$1" -G Ninja "${host_settings[@]}"
    fi
}

# Configures the armhf tree in folder $1: the tool and the unit tests, no spkg-pack (no OpenSSL on
# the target); the verifier tests read the fixtures that the host tree in folder $2 wrote.
configure_armhf_tree() {
    quietly cmake -S "$project_root" -B "$1" -G Ninja --toolchain "$project_root/cmake/toolchain-armhf.cmake" \
        -DCMAKE_BUILD_TYPE=MinSizeRel -DSPKG_BUILD_PACK=OFF -DSPKG_WARNINGS_AS_ERRORS=ON -DSPKG_HOST_BUILD_DIR="$2"
}

# Configures the arm64 tree in folder $1 as configure_armhf_tree configures the armhf one, with
# further CMake arguments after $2: linked statically, sections the linker drops when unused.
configure_arm64_tree() {
    local dir=$1 host=$2
    shift 2
    quietly cmake -S "$project_root" -B "$dir" -G Ninja --toolchain "$project_root/cmake/toolchain-arm64.cmake" \
        -DCMAKE_BUILD_TYPE=MinSizeRel -DSPKG_BUILD_PACK=OFF -DSPKG_WARNINGS_AS_ERRORS=ON -DSPKG_HOST_BUILD_DIR="$host" \
        "-DCMAKE_C_FLAGS=-march=armv8-a -ffunction-sections -fdata-sections" \
        "-DCMAKE_CXX_FLAGS=-march=armv8-a -ffunction-sections -fdata-sections" \
        "-DCMAKE_EXE_LINKER_FLAGS=-static -Wl,--gc-sections" "$@"
}

# build_host [TARGET...]: installs what is missing, fetches Mbed TLS, configures the host tree
# build/host when needed and builds the targets given (all without any).
build_host() {
    ensure_packages "${host_packages[@]}"
    quietly "$project_root/scripts/fetch-mbedtls.sh"
    configure_host_tree "$project_root/build/host"
    build_targets "$project_root/build/host" "$@"
}
