#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the tools, Mbed TLS, GoogleTest and every test with AddressSanitizer (LeakSanitizer
# included) and UndefinedBehaviorSanitizer in build/sanitize, and runs the whole suite through
# CTest. The tool tests run the sanitized binaries built beside them. Any sanitizer report aborts
# the process it happened in, so the test that started it fails. Exits 0 only when all tests pass.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

ensure_packages "${host_packages[@]}"
quietly "$project_root/scripts/fetch-mbedtls.sh"

# The preset sanitize: optimised with debug information (the suite hashes up to 2 GiB, far too
# slow unoptimised), warnings not errors (GCC's flow-based warnings misfire on instrumented code;
# the host build checks them). Its test preset makes any sanitizer report abort (status 134 for a
# child process) rather than exit with a status a test might expect.
configure_preset sanitize
build_targets "$project_root/build/sanitize"
cd "$project_root" && ctest --preset sanitize
