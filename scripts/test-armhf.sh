#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the static 32-bit ARM hard-float spkg-verify and its unit tests in build/armhf, checks
# that the binary is what a device needs, and runs the whole suite against it under emulation:
#   - through CTest, emulated on the emulator's default CPU (the newest 32-bit core): the unit tests,
#     and the verifier tests, which read the fixtures (packages, keys, expected results and bytes)
#     that the host build wrote as files (tests/MakeVerifierFixtures.cpp); and the SHA-256 engine
#     tests on a Cortex-A7, a Cortex-A15, a Cortex-R5F (no NEON) and the newest core, each also
#     checking the engine that CPU chooses (tests/CMakeLists.txt);
#   - the unit tests again on a Cortex-A7, the oldest core of the baseline (code paths chosen by
#     CPU features differ between the two);
#   - the end-to-end tests of the host build with the armhf tool emulated on a Cortex-A7; the
#     test-side tools (spkg-pack, OpenSSL) run on the host.
# Exits 0 only when every check and every test passes.
#
# SPKG_HOST_BUILD_DIR names the host tree to use (default build/host; configured when absent).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

armhf_dir="$project_root/build/armhf"
host_dir="${SPKG_HOST_BUILD_DIR:-$project_root/build/host}"
max_binary_bytes=1200000
oldest_cpu=cortex-a7

ensure_packages "${host_packages[@]}" g++-arm-linux-gnueabihf qemu-user-static binutils-arm-linux-gnueabihf
quietly "$project_root/scripts/fetch-mbedtls.sh"

# The host tree: spkg-pack, the end-to-end tests and the verifier fixtures.
configure_host_tree "$host_dir"
build_targets "$host_dir"

# The armhf tree: the tool and the unit tests (no spkg-pack, no OpenSSL on the target).
configure_armhf_tree "$armhf_dir" "$host_dir"
build_targets "$armhf_dir"

# What a device needs: an ARM hard-float ELF, static (no interpreter, no dynamic section), small.
tool="$armhf_dir/spkg-verify"
header=$(arm-linux-gnueabihf-readelf -h "$tool") || die "cannot read the ELF header of $tool"
grep -q 'Machine:[[:space:]]*ARM$' <<<"$header" || die "$tool is not an ARM executable"
grep -q 'Flags:.*hard-float ABI' <<<"$header" || die "$tool is not built for the hard-float ABI"
segments=$(arm-linux-gnueabihf-readelf -l "$tool") || die "cannot read the program headers of $tool"
! grep -qE 'INTERP|DYNAMIC' <<<"$segments" || die "$tool is not statically linked"
size=$(stat -c %s "$tool")
[ "$size" -le "$max_binary_bytes" ] || die "$tool has $size bytes, more than $max_binary_bytes"

# No call into a stat function of 32-bit time, which fails on files dated after January 2038.
"$project_root/scripts/check-time64.sh" "$tool.symbols"

# The application name in the help text comes from argv[0], which the emulator passes through.
# The whole text is read: a reader that stops early would make the tool's write fail.
help=$(qemu-arm-static -cpu "$oldest_cpu" "$tool" --help) || die "$tool --help failed under emulation"
usage=${help%%$'\n'*}
[[ "$usage" == "Usage: spkg-verify [-h] [-v] [-m VALUE] [-o VALUE] SecurePackage PublicKey" ]] \
    || die "unexpected usage line under emulation: $usage"

qemu-arm-static "$tool" --version >/dev/null || die "$tool --version failed on the emulator's default CPU"

quietly ctest --test-dir "$armhf_dir" --output-on-failure -j "$jobs"
quietly qemu-arm-static -cpu "$oldest_cpu" "$armhf_dir/tests/unit_tests" --gtest_brief=1

export SPKG_VERIFY_COMMAND="qemu-arm-static -cpu $oldest_cpu $tool"
quietly "$host_dir/tests/tool_tests" --gtest_brief=1
