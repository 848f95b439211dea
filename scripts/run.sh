#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs what is missing, builds the tools (and Mbed TLS) in build/host, showing the build's
# progress, and runs build/host/spkg-verify with the arguments given, exiting with its status.
# Without arguments: makes, verifies and unpacks a demo package. The tests are built by
# ./scripts/test.sh, on top of the same tree. CMAKE_BUILD_PARALLEL_LEVEL (or SPKG_JOBS) sets the
# number of build jobs.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

build_host spkg-verify spkg-pack
if [ $# -gt 0 ]; then
    exec "$project_root/build/host/spkg-verify" "$@"
fi
exec "$project_root/scripts/demo.sh"
