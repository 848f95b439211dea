#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs what is missing, builds, and runs build/host/spkg-verify with the arguments given,
# exiting with its status. Without arguments: makes, verifies and unpacks a demo package.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

build_host
if [ $# -gt 0 ]; then
    exec "$project_root/build/host/spkg-verify" "$@"
fi
exec "$project_root/scripts/demo.sh"
