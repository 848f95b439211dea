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

dir="$project_root/build/sanitize"
# Optimised (with debug information): the suite hashes up to 2 GiB, far too slow unoptimised.
# Warnings are not errors here: GCC's flow-based warnings misfire on instrumented code (the host
# build checks them).
quietly cmake -S "$project_root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DSPKG_SANITIZE=ON -DSPKG_WARNINGS_AS_ERRORS=OFF
build_targets "$dir"

# Abort (status 134 for a child process) rather than exit with a status a test might expect.
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1"
export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1"
ctest --test-dir "$dir" --output-on-failure -j "$jobs"
