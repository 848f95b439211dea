#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds a device target's static spkg-verify and its unit tests in build/TARGET (configure preset
# TARGET-tests), checks that the binary is what a device needs, and runs the whole suite against
# it under emulation:
#   - through CTest (test preset TARGET), emulated on the emulator's default CPU: the unit tests,
#     and the verifier tests, which read the fixtures (packages, keys, expected results and bytes)
#     that the host build wrote as files (tests/MakeVerifierFixtures.cpp); and the SHA-256 engine
#     tests on each CPU of the target's table in tests/CMakeLists.txt, each also checking the
#     engine that CPU chooses;
#   - the unit tests again on the oldest core of the target's baseline (code paths chosen by CPU
#     features differ between it and the newest);
#   - the end-to-end tests of the host build with the device tool emulated on the oldest core; the
#     test-side tools (spkg-pack, OpenSSL) run on the host.
# Exits 0 only when every check and every test passes.
#
#   test-cross.sh armhf     32-bit ARM, hard-float (Armv7-A), under qemu-arm
#   test-cross.sh arm64     64-bit ARM (Armv8-A), under qemu-aarch64
#
# SPKG_HOST_BUILD_DIR names the host tree to use (default build/host; configured when absent).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

target="${1:-}"
[ $# -eq 1 ] && [ -n "${device_triple[$target]:-}" ] || die "usage: $0 {$(IFS='|'; echo "${device_targets[*]}")}"
triple=${device_triple[$target]}
emulator=${device_emulator[$target]}
device_dir="$project_root/build/$target"
host_dir="${SPKG_HOST_BUILD_DIR:-$project_root/build/host}"

# What each target's binary is, how large it may be, and its oldest core.
case "$target" in
    armhf) elf_class=ELF32 elf_machine=ARM max_binary_bytes=1200000 oldest_cpu=cortex-a7 ;;
    arm64) elf_class=ELF64 elf_machine=AArch64 max_binary_bytes=1500000 oldest_cpu=cortex-a53 ;;
esac

# shellcheck disable=SC2086 # the package list is words
ensure_packages "${host_packages[@]}" ${device_packages[$target]} qemu-user-static
quietly "$project_root/scripts/fetch-mbedtls.sh"

# The host tree: spkg-pack, the end-to-end tests and the verifier fixtures.
configure_host_tree "$host_dir"
build_targets "$host_dir"

# The device tree: the tool and the unit tests (no spkg-pack, no OpenSSL on the target).
configure_device_tree "$target" "$device_dir" "$host_dir" tests
build_targets "$device_dir"

# What a device needs: an ELF of the target's class and machine (hard-float for armhf), static
# (no interpreter, no dynamic section), small.
tool="$device_dir/spkg-verify"
header=$("$triple-readelf" -h "$tool") || die "cannot read the ELF header of $tool"
grep -q "Class:[[:space:]]*$elf_class\$" <<<"$header" || die "$tool is not an $elf_class executable"
grep -q "Machine:[[:space:]]*$elf_machine\$" <<<"$header" || die "$tool is not an $elf_machine executable"
if [ "$target" = armhf ]; then
    grep -q 'Flags:.*hard-float ABI' <<<"$header" || die "$tool is not built for the hard-float ABI"
fi
segments=$("$triple-readelf" -l "$tool") || die "cannot read the program headers of $tool"
! grep -qE 'INTERP|DYNAMIC' <<<"$segments" || die "$tool is not statically linked"
size=$(stat -c %s "$tool")
[ "$size" -le "$max_binary_bytes" ] || die "$tool has $size bytes, more than $max_binary_bytes"

# No call into a stat function of 32-bit time, which fails on files dated after January 2038.
"$project_root/scripts/check-time64.sh" "$tool.symbols"

# The application name in the help text comes from argv[0], which the emulator passes through.
# The whole text is read: a reader that stops early would make the tool's write fail.
help=$("$emulator" -cpu "$oldest_cpu" "$tool" --help) || die "$tool --help failed under emulation"
usage=${help%%$'\n'*}
[[ "$usage" == "Usage: spkg-verify [-h] [-v] [-m VALUE] [-o VALUE] SecurePackage PublicKey" ]] \
    || die "unexpected usage line under emulation: $usage"

"$emulator" "$tool" --version >/dev/null || die "$tool --version failed on the emulator's default CPU"

(cd "$project_root" && quietly ctest --preset "$target" --test-dir "$device_dir")
quietly "$emulator" -cpu "$oldest_cpu" "$device_dir/tests/unit_tests" --gtest_brief=1

export SPKG_VERIFY_COMMAND="$emulator -cpu $oldest_cpu $tool"
quietly "$host_dir/tests/tool_tests" --gtest_brief=1
