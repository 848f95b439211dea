# SPDX-License-Identifier: Apache-2.0
# Shared helpers for the project's scripts. Source it; do not run it.

project_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

die() {
    echo "error: $*" >&2
    exit 1
}

# Installs the Debian packages given as arguments that are not installed yet.
# Runs `apt-get update` once, and only when something must be installed. apt waits for the package
# database's lock (another installation running) for up to SPKG_APT_LOCK_TIMEOUT seconds (default
# 600) rather than failing at once.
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
    local wait=(-o "DPkg::Lock::Timeout=${SPKG_APT_LOCK_TIMEOUT:-600}")
    "${sudo[@]}" apt-get "${wait[@]}" update -qq >/dev/null || die "apt-get update failed"
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get "${wait[@]}" install -y -qq --no-install-recommends "${missing[@]}" \
        >/dev/null || die "could not install ${missing[*]}"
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

# The number of jobs of every build and test run: CMake's and CTest's own variables
# (CMAKE_BUILD_PARALLEL_LEVEL, CTEST_PARALLEL_LEVEL), set from SPKG_JOBS where they are not set,
# and by default the number of cores.
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-${SPKG_JOBS:-$(nproc)}}"
export CTEST_PARALLEL_LEVEL="${CTEST_PARALLEL_LEVEL:-$CMAKE_BUILD_PARALLEL_LEVEL}"
for level in "$CMAKE_BUILD_PARALLEL_LEVEL" "$CTEST_PARALLEL_LEVEL"; do
    [[ "$level" =~ ^[1-9][0-9]*$ ]] || die "the number of jobs (SPKG_JOBS, CMAKE_BUILD_PARALLEL_LEVEL, CTEST_PARALLEL_LEVEL) must be a positive number, not '$level'"
done
# The number of jobs of the tools that are neither CMake nor CTest (the analysers).
jobs=$CMAKE_BUILD_PARALLEL_LEVEL

# The device targets: each has a toolchain file, configure presets TARGET (the binary) and
# TARGET-tests (with its suite, in the same tree build/TARGET), a test preset TARGET, an emulator
# and binutils of its own.
device_targets=(armhf arm64)
declare -A device_triple=([armhf]=arm-linux-gnueabihf [arm64]=aarch64-linux-gnu)
declare -A device_emulator=([armhf]=qemu-arm-static [arm64]=qemu-aarch64-static)
declare -A device_packages=([armhf]="g++-arm-linux-gnueabihf binutils-arm-linux-gnueabihf"
    [arm64]="g++-aarch64-linux-gnu binutils-aarch64-linux-gnu")

# configure_preset PRESET [CMAKE-ARGUMENT...]: configures the preset's tree (CMakePresets.json),
# with the arguments given after its own settings (-B DIR for another folder). Every run gives
# the tree the preset's settings again, whatever configured it before.
configure_preset() {
    local preset="$1"
    shift
    quietly cmake -S "$project_root" --preset "$preset" "$@"
}

# build_targets DIR [TARGET...]: builds the targets (all without any) in the configured tree DIR.
# Shows ninja's progress on standard error (its status line on a terminal, a line a step
# otherwise), nothing when everything is up to date; stops, with ninja's message, on a failure.
build_targets() {
    local dir="$1"
    shift
    local targets=()
    [ $# -eq 0 ] || targets=(--target "$@")
    local plan
    plan=$(cmake --build "$dir" "${targets[@]}" -- -n 2>&1) || die "cannot plan the build in $dir: $plan"
    [[ "$plan" == *"ninja: no work to do."* ]] && return 0
    cmake --build "$dir" "${targets[@]}" >&2 || die "the build in $dir failed (see above)"
}

# Configures the host tree in folder $1 (preset host: warnings are errors), the same for every
# script that builds in it (the tools, the tests, the packages), so that no script rebuilds what
# another built.
configure_host_tree() {
    configure_preset host -B "$1"
}

# configure_device_tree TARGET DIR HOST-DIR [tests]: configures the device tree of TARGET in DIR:
# the binary alone, or with "tests" its suite too (no spkg-pack: no OpenSSL on the target), whose
# verifier tests read the fixtures that the host tree in HOST-DIR wrote.
configure_device_tree() {
    if [ "${4:-}" = tests ]; then
        configure_preset "$1-tests" -B "$2" -DSPKG_HOST_BUILD_DIR="$3"
    else
        configure_preset "$1" -B "$2"
    fi
}

# build_host [TARGET...]: installs what is missing, fetches Mbed TLS, configures the host tree
# build/host and builds the targets given (all without any).
build_host() {
    ensure_packages "${host_packages[@]}"
    quietly "$project_root/scripts/fetch-mbedtls.sh"
    configure_host_tree "$project_root/build/host"
    build_targets "$project_root/build/host" "$@"
}
