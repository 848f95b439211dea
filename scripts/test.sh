#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs what is missing, builds, and runs every test through CTest.
# Exits 0 only when all tests pass.
#
#   ./scripts/test.sh             the host build and its whole suite, then the Debian packages
#                                 (built, checked, the amd64 one installed and removed again)
#   ./scripts/test.sh --armhf     the 32-bit ARM build, its suite run under emulation
#   ./scripts/test.sh --sanitize  the host suite built with AddressSanitizer and UBSan
#   ./scripts/test.sh --device    the ARM build on an emulated device: Debian's armhf kernel, ext4, power cuts
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

case "${1:-}" in
    "")
        [ $# -eq 0 ] || die "usage: $0 [--armhf | --sanitize | --device]"
        build_host -DSPKG_WARNINGS_AS_ERRORS=ON
        ctest --test-dir "$project_root/build/host" --output-on-failure -j "$(nproc)"
        "$project_root/scripts/test-package.sh"
        ;;
    --armhf) exec "$project_root/scripts/test-armhf.sh" ;;
    --sanitize) exec "$project_root/scripts/test-sanitize.sh" ;;
    --device) exec "$project_root/scripts/test-device.sh" ;;
    *) die "usage: $0 [--armhf | --sanitize | --device]" ;;
esac
