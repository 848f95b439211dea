#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test through CTest.
# Exits 0 only when all tests pass.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

[ $# -eq 0 ] || die "usage: $0"

build_host -DSPKG_WARNINGS_AS_ERRORS=ON
ctest --test-dir "$project_root/build/host" --output-on-failure -j "$(nproc)"
