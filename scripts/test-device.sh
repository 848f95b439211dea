#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs spkg-verify on an emulated device of each architecture named (armhf, arm64; both by
# default): Debian 12's own kernel of that architecture booted under qemu-system-arm or
# qemu-system-aarch64 (the "virt" board), the tool and its packages on an ext4 disk, run by a shell
# script the way a device's update script runs it. Results are read back from the disk images on
# the host, after replaying their journals, without mounting them.
#   - The device scenario, once on each CPU of the architecture: on armhf a Cortex-A7, a Cortex-A15
#     (NEON SHA-256) and the emulator's "max" CPU (Armv8 SHA-2 instructions); on arm64 a Cortex-A53
#     and "max" (both with the SHA-2 instructions: the emulator models no AArch64 core without
#     them). A genuine package gives 0 and the exact
#     bytes, from its file and piped into the tool; a tampered one 4 and no file; a package signed
#     by the second key of a two-key file, piped into the tool, 0 and the exact bytes, and a key
#     file whose second block is broken 2 and no file; a package dated 2040 with a key and
#     destinations dated 2040 and 2200 gives 0 and the exact bytes; a destination on a full file
#     system gives 6 and keeps the old destination. Then spkg-update, the device's update script,
#     under the device's busybox: an older release gives 10, a broken delivered key file 11, a
#     failing hook 13, each keeping the key and version files; a newer release delivering a key
#     file gives 0 and installs both, and the same release again, piped in, 0.
#   - Power cuts (on armhf's "max", on arm64's Cortex-A53): the emulator is killed (SIGKILL) at
#     random moments during and right after a
#     64 MiB extraction over older destinations, every other one with the package piped into the
#     tool. After journal replay every destination must hold
#     either its old bytes or the complete new ones, and the new ones whenever the tool had
#     exited 0 before the cut.
# Exits 0 only when every check passes.
#
# SPKG_HOST_BUILD_DIR names the host tree that makes the packages (default build/host);
# SPKG_CUTS sets the number of power cuts on each architecture (default 12); SPKG_CUT_SEED repeats
# a run's cut moments. What each cut found is written to build/device/power-cuts-ARCH.txt.
#
#   ./scripts/test-device.sh [armhf] [arm64]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

architectures=("$@")
[ ${#architectures[@]} -ne 0 ] || architectures=(armhf arm64)
for arch in "${architectures[@]}"; do
    case "$arch" in
        armhf | arm64) ;;
        *) die "usage: $0 [armhf] [arm64]" ;;
    esac
done
host_dir="${SPKG_HOST_BUILD_DIR:-$project_root/build/host}"
cuts=${SPKG_CUTS:-12}
seed=${SPKG_CUT_SEED:-$(date +%s)}
boot_timeout=120

# qemu-system-arm holds qemu-system-aarch64 too.
ensure_packages "${host_packages[@]}" g++-arm-linux-gnueabihf binutils-arm-linux-gnueabihf g++-aarch64-linux-gnu \
    binutils-aarch64-linux-gnu qemu-user-static qemu-system-arm e2fsprogs cpio
quietly "$project_root/scripts/fetch-mbedtls.sh"

# spkg-pack on the host makes the packages; the device runs the spkg-verify of its architecture.
configure_host_tree "$host_dir"
build_targets "$host_dir" spkg-pack
pack="$host_dir/spkg-pack"

# use_architecture ARCH: builds the tool of ARCH and fetches its kernel; sets what the runs use:
# tool, device_dir, qemu_system, scenario_cpus (CPU:whether it has the SHA-2 instructions), cut_cpu.
use_architecture() {
    arch=$1
    local tree="$project_root/build/$arch"
    configure_device_tree "$arch" "$tree" "$host_dir" tests
    case "$arch" in
        armhf)
            qemu_system=qemu-system-arm scenario_cpus=(cortex-a7:no cortex-a15:no max:yes) cut_cpu=max
            ;;
        arm64)
            qemu_system=qemu-system-aarch64 scenario_cpus=(cortex-a53:yes max:yes) cut_cpu=cortex-a53
            ;;
    esac
    build_targets "$tree" spkg-verify
    tool="$tree/spkg-verify"
    device_dir=$("$project_root/scripts/fetch-device.sh" "$arch") || die "could not fetch the $arch device's kernel and busybox"
}

work=$(mktemp -d "${TMPDIR:-/tmp}/spkg-device.XXXXXX")
qemu_pid=""
cleanup() {
    if [ -n "$qemu_pid" ]; then
        kill -9 "$qemu_pid" 2>/dev/null || true
        wait "$qemu_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# --- Fixtures -----------------------------------------------------------------------------------

# Writes a payload of $2 MiB of random bytes that begins like a ZIP archive.
make_payload() {
    { printf 'PK\003\004'; head -c "$(($2 * 1024 * 1024))" /dev/urandom; } >"$1"
}

make_fixtures() {
    local f="$work/fixtures"
    mkdir -p "$f"
    quietly openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$f/vendor.key"
    quietly openssl pkey -in "$f/vendor.key" -pubout -out "$f/vendor.pub"
    printf '{"name":"update","version":"2.4.1"}' >"$f/meta.json"
    printf '{"name":"update","version":"9.0.0"}' >"$f/big-meta.json"
    make_payload "$f/payload.zip" 3
    make_payload "$f/big.zip" 64
    make_payload "$f/old-big.zip" 16
    printf '{"name":"update","version":"1.0.0"}' >"$f/old-big.json"
    quietly "$pack" -k "$f/vendor.key" -p "$f/payload.zip" -m "$f/meta.json" -o "$f/genuine.spkg"
    quietly "$pack" -k "$f/vendor.key" -p "$f/big.zip" -m "$f/big-meta.json" -o "$f/big.spkg"
    # Key rotation: the device trusts the old key and the next one; a release signed by the next.
    quietly openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out "$f/next.key"
    quietly openssl pkey -in "$f/next.key" -pubout -out "$f/next.pub"
    cat "$f/vendor.pub" "$f/next.pub" >"$f/keys.pem"
    printf -- '-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n' | cat "$f/vendor.pub" - >"$f/broken-keys.pem"
    quietly "$pack" -k "$f/next.key" -p "$f/payload.zip" -m "$f/meta.json" -o "$f/rotated.spkg"
    # One byte of the payload changed after signing: its bits inverted, so that it differs whatever
    # the random payload held there.
    cp "$f/genuine.spkg" "$f/tampered.spkg"
    local at byte
    at=$(($(stat -c %s "$f/genuine.spkg") - 100))
    byte=$(od -An -tu1 -j "$at" -N1 "$f/genuine.spkg")
    printf "\\$(printf '%03o' $((byte ^ 255)))" | dd of="$f/tampered.spkg" bs=1 seek="$at" conv=notrunc status=none
    if cmp -s "$f/genuine.spkg" "$f/tampered.spkg"; then
        die "the tampered package equals the genuine one"
    fi
    # spkg-update's releases, each with its application and maybe a key file: a newer one (2.5.0)
    # delivering keys.pem, an older one (1.0.0), one delivering the broken key file (2.6.0).
    make_release newer 2.5.0 "$f/keys.pem"
    make_release older 1.0.0
    make_release broken-keys 2.6.0 "$f/broken-keys.pem"
}

# make_release NAME VERSION [KEYS]: $work/fixtures/update-NAME.spkg, signed by vendor.key, its
# payload app.txt ("release NAME") and KEYS as keys/keys.pem.
make_release() {
    local f="$work/fixtures" tree="$work/fixtures/payload-$1"
    mkdir -p "$tree"
    echo "release $1" >"$tree/app.txt"
    [ -z "${3:-}" ] || { mkdir "$tree/keys" && cp "$3" "$tree/keys/keys.pem"; }
    (cd "$tree" && zip -qr "../update-$1.zip" .) || die "could not make the payload of release $1"
    printf '{"name": "update", "version": "%s"}' "$2" >"$f/update-$1.json"
    quietly "$pack" -k "$f/vendor.key" -p "$f/update-$1.zip" -m "$f/update-$1.json" -o "$f/update-$1.spkg"
}

# Builds the initramfs: busybox, the modules, and /init (tests/device/init).
make_initramfs() {
    local root="$work/initramfs"
    mkdir -p "$root/bin" "$root/lib/modules"
    cp "$device_dir/busybox" "$root/bin/busybox"
    cp "$device_dir"/modules/*.ko "$device_dir/modules/order" "$root/lib/modules/"
    install -m 755 "$project_root/tests/device/init" "$root/init"
    (cd "$root" && find . | cpio -o -H newc --quiet) >"$work/initramfs.cpio" || die "could not write the initramfs"
}

# Sets the three timestamps of a file in an unmounted ext4 image (mke2fs -d keeps only 32 bits).
set_times() {
    local image=$1 path=$2 stamp=$3 field
    for field in atime mtime ctime; do
        debugfs -w -R "sif $path $field $stamp" "$image" >/dev/null 2>&1 || die "cannot date $path in $image"
    done
}

# The data disk of the device scenario: the tool, the key, the packages, older destinations.
make_scenario_disk() {
    local f="$work/fixtures" dir="$work/scenario-data"
    mkdir -p "$dir/pkg" "$dir/key" "$dir/out"
    echo data >"$dir/.disk-name"
    install -m 755 "$tool" "$dir/spkg-verify"
    cp "$project_root/tests/device/scenario.sh" "$dir/run.sh"
    cp "$f/vendor.pub" "$dir/key/vendor.pub"
    cp "$f/vendor.pub" "$dir/key/future.pub"
    cp "$f/keys.pem" "$f/broken-keys.pem" "$dir/key/"
    cp "$f/genuine.spkg" "$f/tampered.spkg" "$f/rotated.spkg" "$dir/pkg/"
    cp "$f/genuine.spkg" "$dir/pkg/future.spkg"
    printf 'old metadata' >"$dir/out/future.json"
    printf 'old payload' >"$dir/out/future.zip"
    # spkg-update as built beside the device binary, a device at version 2.0.0 that trusts
    # vendor.pub, and its hooks: one installs app.txt, one fails.
    install -m 755 "${tool%/*}/spkg-update" "$dir/spkg-update"
    mkdir -p "$dir/update/state" "$dir/update/app"
    cp "$f/vendor.pub" "$dir/update/keys.pem"
    echo 2.0.0 >"$dir/update/version"
    cp "$f"/update-*.spkg "$dir/pkg/"
    printf '#!/bin/sh\ncp "$1/app.txt" /data/update/app/app.txt.new && sync /data/update/app/app.txt.new &&\n    mv -f /data/update/app/app.txt.new /data/update/app/app.txt\n' >"$dir/update/install"
    printf '#!/bin/sh\nexit 1\n' >"$dir/update/install-fails"
    chmod 755 "$dir/update/install" "$dir/update/install-fails"
    quietly mke2fs -q -t ext4 -I 256 -d "$dir" "$work/scenario-data.img" 64M
    set_times "$work/scenario-data.img" /pkg/future.spkg 20400101000000
    set_times "$work/scenario-data.img" /key/future.pub 22000101000000
    set_times "$work/scenario-data.img" /out/future.json 20400101000000
    set_times "$work/scenario-data.img" /out/future.zip 22000101000000

    dir="$work/scenario-full"
    mkdir -p "$dir"
    echo full >"$dir/.disk-name"
    printf 'old metadata' >"$dir/update.json"
    printf 'old payload' >"$dir/update.zip"
    quietly mke2fs -q -t ext4 -I 256 -m 0 -d "$dir" "$work/scenario-full.img" 4M
}

# The data disks of the power-cut trials, one per mode ("file", "stream"): a 64 MiB package and
# older destinations.
make_cut_disk() {
    local f="$work/fixtures" mode=$1 dir="$work/cut-$1"
    mkdir -p "$dir/pkg" "$dir/key" "$dir/out"
    echo data >"$dir/.disk-name"
    echo "$mode" >"$dir/mode"
    install -m 755 "$tool" "$dir/spkg-verify"
    cp "$project_root/tests/device/power-cut.sh" "$dir/run.sh"
    cp "$f/vendor.pub" "$dir/key/vendor.pub"
    cp "$f/big.spkg" "$dir/pkg/big.spkg"
    cp "$f/old-big.zip" "$dir/out/big.zip"
    cp "$f/old-big.json" "$dir/out/big.json"
    quietly mke2fs -q -t ext4 -I 256 -d "$dir" "$work/cut-$mode.img" 256M
}

# --- The emulated device ------------------------------------------------------------------------

# Starts the device in the background on CPU $1 with the disk images that follow; its console
# goes to $work/console.log and its process id to qemu_pid.
start_device() {
    local cpu=$1 drives=() index=0 image
    shift
    for image in "$@"; do
        drives+=(-drive "if=none,id=d$index,file=$image,format=raw,cache=unsafe"
            -device "virtio-blk-device,drive=d$index")
        index=$((index + 1))
    done
    "$qemu_system" -M virt -cpu "$cpu" -m 256 -nic none -nographic -no-reboot \
        -kernel "$device_dir/vmlinuz" -initrd "$work/initramfs.cpio" \
        -append 'console=ttyAMA0 rdinit=/init panic=-1 loglevel=4 cryptomgr.notests' \
        "${drives[@]}" </dev/null >"$work/console.log" 2>&1 &
    qemu_pid=$!
}

# Waits until the console shows a line matching $1; fails after $2 seconds or when the device
# stopped or reported a failure of its own.
wait_for_console() {
    local pattern=$1 deadline=$((SECONDS + $2))
    until grep -qa -- "$pattern" "$work/console.log"; do
        grep -qa 'spkg-init-failed' "$work/console.log" && device_failed "the device's init failed"
        # The device may have written the line and stopped since the first look.
        kill -0 "$qemu_pid" 2>/dev/null || grep -qa -- "$pattern" "$work/console.log" ||
            device_failed "the device stopped before '$pattern'"
        [ $SECONDS -lt $deadline ] || device_failed "no '$pattern' on the console within $2 s"
        sleep 0.05
    done
}

device_failed() {
    echo "--- device console ---" >&2
    tail -n 40 "$work/console.log" >&2 || true
    die "$1"
}

# Waits for the device to power itself off.
wait_for_poweroff() {
    wait_for_console 'spkg-poweroff' "$boot_timeout"
    local deadline=$((SECONDS + 30))
    while kill -0 "$qemu_pid" 2>/dev/null; do
        [ $SECONDS -lt $deadline ] || device_failed "the device did not power off"
        sleep 0.05
    done
    wait "$qemu_pid" || true
    qemu_pid=""
}

# Pulls the plug.
cut_power() {
    kill -9 "$qemu_pid" 2>/dev/null || true
    wait "$qemu_pid" 2>/dev/null || true
    qemu_pid=""
}

# --- Reading the disks back ---------------------------------------------------------------------

# Replays the journal of a copy of image $1 into $2, as the device would at its next mount.
replay_journal() {
    cp --sparse=always "$1" "$2"
    local status=0
    e2fsck -fy "$2" >"$work/e2fsck.log" 2>&1 || status=$?
    [ $status -le 1 ] || { cat "$work/e2fsck.log" >&2; die "e2fsck could not repair $1 (status $status)"; }
}

# Copies file $2 out of image $1 into $3; false when the image has no such file.
read_back() {
    rm -f "$3"
    debugfs -R "dump -p $2 $3" "$1" >/dev/null 2>&1 || die "debugfs failed on $1"
    [ -f "$3" ]
}

# Every failed check is noted; the run fails at its end with all of them.
failures=()
check_failed() {
    failures+=("$arch $cpu: $*")
}

# Checks that file $2 in image $1 holds exactly the bytes of $3.
expect_file() {
    if ! read_back "$1" "$2" "$work/read"; then
        check_failed "$2 is missing"
    elif ! cmp -s "$work/read" "$3"; then
        check_failed "$2 holds $(stat -c %s "$work/read") bytes that are not those of $(basename "$3")"
    fi
}

expect_absent() {
    ! read_back "$1" "$2" "$work/read" || check_failed "$2 exists but should not"
}

# Checks the console's "spkg-result NAME STATUS" line of a run.
expect_status() {
    local line
    line=$(grep -a "^spkg-result $1 " "$work/console.log" | tr -d '\r' || true)
    [ "$line" = "spkg-result $1 $2" ] || check_failed "run '$1': expected status $2, got '${line:-nothing}'"
}

# --- The device scenario ------------------------------------------------------------------------

run_scenario() {
    local f="$work/fixtures"
    cpu=$1
    local sha2=$2
    local data="$work/run-data.img" full="$work/run-full.img"
    cp --sparse=always "$work/scenario-data.img" "$data"
    cp --sparse=always "$work/scenario-full.img" "$full"
    start_device "$cpu" "$data" "$full"
    wait_for_poweroff
    grep -qa "^spkg-sha2 $sha2" "$work/console.log" || check_failed "SHA-2 instructions expected: $sha2"

    expect_status genuine 0
    expect_status piped 0
    expect_status tampered 4
    expect_status future 0
    expect_status rotated 0
    expect_status broken-keys 2
    expect_status full 6
    expect_status update-older 10
    expect_status update-broken-keys 11
    expect_status update-hook-fails 13
    expect_status update-newer 0
    expect_status update-piped-again 0
    replay_journal "$data" "$work/replayed.img"
    expect_file "$work/replayed.img" /out/genuine.zip "$f/payload.zip"
    expect_file "$work/replayed.img" /out/genuine.json "$f/meta.json"
    expect_file "$work/replayed.img" /out/piped.zip "$f/payload.zip"
    expect_file "$work/replayed.img" /out/piped.json "$f/meta.json"
    expect_absent "$work/replayed.img" /out/tampered.zip
    expect_absent "$work/replayed.img" /out/tampered.json
    expect_file "$work/replayed.img" /out/future.zip "$f/payload.zip"
    expect_file "$work/replayed.img" /out/future.json "$f/meta.json"
    expect_file "$work/replayed.img" /out/rotated.zip "$f/payload.zip"
    expect_file "$work/replayed.img" /out/rotated.json "$f/meta.json"
    expect_absent "$work/replayed.img" /out/broken-keys.zip
    expect_absent "$work/replayed.img" /out/broken-keys.json
    echo 2.5.0 >"$work/update-version"
    echo "release newer" >"$work/update-app"
    expect_file "$work/replayed.img" /update/version "$work/update-version"
    expect_file "$work/replayed.img" /update/keys.pem "$f/keys.pem"
    expect_file "$work/replayed.img" /update/app/app.txt "$work/update-app"
    printf 'old payload' >"$work/old-payload"
    printf 'old metadata' >"$work/old-metadata"
    replay_journal "$full" "$work/replayed.img"
    expect_file "$work/replayed.img" /update.zip "$work/old-payload"
    expect_file "$work/replayed.img" /update.json "$work/old-metadata"
}

# --- Power cuts ---------------------------------------------------------------------------------

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# What a destination holds after the cut: "new", "old" or "other" (neither: a fault).
destination_state() {
    local image=$1 path=$2 new=$3 old=$4
    if ! read_back "$image" "$path" "$work/read"; then
        echo missing
    elif cmp -s "$work/read" "$new"; then
        echo new
    elif cmp -s "$work/read" "$old"; then
        echo old
    else
        echo "other ($(stat -c %s "$work/read") bytes)"
    fi
}

# One trial: boots, starts the extraction (from the file, or piped into the tool for an even
# trial number), cuts the power $2 ms after the start (or, when $2 is "after", $3 ms after the
# tool exited), then checks the destinations. Prints one line of result.
cut_trial() {
    local number=$1 delay=$2 after_delay=${3:-0} f="$work/fixtures" disk="$work/cut-run.img" mode=file
    [ $((number % 2)) -eq 0 ] && mode=stream
    cp --sparse=always "$work/cut-$mode.img" "$disk"
    start_device "$cut_cpu" "$disk"
    wait_for_console '^spkg-start' "$boot_timeout"
    local started ended moment
    started=$(now_ms)
    if [ "$delay" = after ]; then
        wait_for_console '^spkg-exit' "$boot_timeout"
        ended=$(now_ms)
        extraction_ms=$((ended - started))
        sleep "$(printf '%d.%03d' $((after_delay / 1000)) $((after_delay % 1000)))"
    else
        sleep "$(printf '%d.%03d' $((delay / 1000)) $((delay % 1000)))"
    fi
    moment=$(($(now_ms) - started))
    cut_power

    local exit_line exited=no
    exit_line=$(grep -a '^spkg-exit' "$work/console.log" | tr -d '\r' || true)
    case "$exit_line" in
        "") ;;
        "spkg-exit 0") exited=yes ;;
        *) device_failed "cut $number: the extraction ended with '$exit_line'" ;;
    esac
    replay_journal "$disk" "$work/replayed.img"
    local payload metadata
    payload=$(destination_state "$work/replayed.img" /out/big.zip "$f/big.zip" "$f/old-big.zip")
    metadata=$(destination_state "$work/replayed.img" /out/big.json "$f/big-meta.json" "$f/old-big.json")
    # A cut between a staged file's naming and its rename leaves that hidden file behind.
    local listing leftovers
    listing=$(debugfs -R "ls -p /out" "$work/replayed.img" 2>/dev/null) || die "debugfs cannot list /out"
    leftovers=$(grep -c '/\.spkg-verify\.' <<<"$listing" || true)
    printf 'cut %2d (%-6s) at %5d ms after the start, tool exited 0 before the cut: %-3s  payload: %s, metadata: %s, staging files left: %s\n' \
        "$number" "$mode" "$moment" "$exited" "$payload" "$metadata" "$leftovers"
    # Each destination holds its old bytes or the complete new ones; the new ones after exit 0.
    local state
    for state in "$payload" "$metadata"; do
        case "$exited $state" in
            "yes new" | "no new" | "no old") ;;
            *) cut_failures=$((cut_failures + 1)) && break ;;
        esac
    done
}

run_power_cuts() {
    RANDOM=$seed
    cut_failures=0
    extraction_ms=0
    local number report="$project_root/build/device/power-cuts-$arch.txt"
    mkdir -p "$(dirname "$report")"
    echo "power cuts, SPKG_CUT_SEED=$seed" >"$report"
    # The first trial measures how long the verification and extraction take, and cuts right after.
    cut_trial 1 after $((RANDOM % 1000)) >>"$report"
    for number in $(seq 2 "$cuts"); do
        if [ $((number % 3)) -eq 0 ]; then
            cut_trial "$number" after $((RANDOM % 2000))
        else
            cut_trial "$number" $((RANDOM * (extraction_ms + 500) / 32768))
        fi
    done >>"$report"
    [ "$cut_failures" -eq 0 ] || failures+=("$arch: $cut_failures of $cuts power cuts broke a destination: see $report")
}

make_fixtures
for arch in "${architectures[@]}"; do
    use_architecture "$arch"
    make_initramfs
    make_scenario_disk
    make_cut_disk file
    make_cut_disk stream
    for cpu_sha2 in "${scenario_cpus[@]}"; do
        run_scenario "${cpu_sha2%%:*}" "${cpu_sha2#*:}"
    done
    run_power_cuts
done
if [ ${#failures[@]} -ne 0 ]; then
    printf '%s\n' "${failures[@]}" >&2
    die "the device checks failed"
fi
