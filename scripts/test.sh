#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs what is missing, builds, and runs every test through CTest.
# Exits 0 only when all tests pass. CMAKE_BUILD_PARALLEL_LEVEL and CTEST_PARALLEL_LEVEL set the
# number of jobs (or SPKG_JOBS both; default: the number of cores).
#
#   ./scripts/test.sh             the host build and its whole suite, on top of the tools that
#                                 ./scripts/run.sh built (the same tree and flags), then the Debian
#                                 packages (built, checked, and run from where each is unpacked)
#   ./scripts/test.sh --armhf     the 32-bit ARM build, its suite run under emulation
#   ./scripts/test.sh --arm64     the 64-bit ARM build, its suite run under emulation
#   ./scripts/test.sh --sanitize  the host suite built with AddressSanitizer and UBSan
#   ./scripts/test.sh --device    the ARM build on an emulated device: Debian's armhf kernel, ext4, power cuts
#   ./scripts/test.sh --analyse   cppcheck and clang-tidy over the project's code, failing on any finding
#   ./scripts/test.sh --coverage  the host suite built with coverage counts, each folder's line and
#                                 branch coverage printed (a measurement, not a gate)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

case "${1:-}" in
    "")
        [ $# -eq 0 ] || die "usage: $0 [--armhf | --arm64 | --sanitize | --device | --analyse | --coverage]"
        # The host suite's product build (CTest's product_build) and the package checks build for
        # and emulate the device targets.
        # shellcheck disable=SC2086 # the package lists are words
        ensure_packages ${device_packages[armhf]} ${device_packages[arm64]} qemu-user-static
        build_host spkg-verify spkg-pack
        # The package checks run whatever the tests' build and the suite found, and the run fails
        # naming every step that did.
        failed=()
        if (build_targets "$project_root/build/host"); then
            (cd "$project_root" && ctest --preset host) || failed+=("the host suite (ctest)")
        else
            failed+=("the tests' build")
        fi
        "$project_root/scripts/test-package.sh" || failed+=("the package checks (scripts/test-package.sh)")
        [ ${#failed[@]} -eq 0 ] || die "failed: $(printf '%s; ' "${failed[@]}")"
        ;;
    --armhf | --arm64)
        [ $# -eq 1 ] || die "usage: $0 [--armhf | --arm64 | --sanitize | --device | --analyse]"
        exec "$project_root/scripts/test-cross.sh" "${1#--}"
        ;;
    --sanitize) exec "$project_root/scripts/test-sanitize.sh" ;;
    --device) exec "$project_root/scripts/test-device.sh" ;;
    --analyse) exec "$project_root/scripts/test-analyse.sh" ;;
    --coverage) exec "$project_root/scripts/test-coverage.sh" ;;
    *) die "usage: $0 [--armhf | --arm64 | --sanitize | --device | --analyse | --coverage]" ;;
esac
