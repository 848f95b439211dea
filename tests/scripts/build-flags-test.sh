#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks the tools of a build tree for what the build flags promise (cmake/BuildFlags.cmake):
#   - the same bytes from any checkout: no file names the source or the build folder (debug
#     information included), and each carries a build-id;
#   - hardening: a position-independent executable, full RELRO with every symbol bound at start-up,
#     the stack protector, and fortified C library calls.
# With SANITIZED=1 (a tree built with the sanitizers or for fuzzing) the folders and the fortified
# calls are not looked for: the sanitizers' runtime replaces those calls, and GCC writes the
# sources' full names into the sanitizers' reports whatever the prefix maps say.
#
# Usage: build-flags-test.sh SOURCE_DIR BUILD_DIR SANITIZED TOOL...
set -euo pipefail

[ $# -ge 4 ] || { echo "usage: $0 SOURCE_DIR BUILD_DIR SANITIZED TOOL..." >&2; exit 1; }
source_dir=$1 build_dir=$2 sanitized=$3
shift 3
failures=()

for tool in "$@"; do
    name=$(basename "$tool")
    [ -f "$tool" ] || { failures+=("$name: missing ($tool)"); continue; }
    if [ "$sanitized" = 0 ]; then
        for folder in "$source_dir" "$build_dir"; do
            ! grep -qF -e "$folder" "$tool" || failures+=("$name names the folder $folder")
        done
    fi
    readelf -n "$tool" | grep -q 'Build ID: [0-9a-f]\{40\}$' || failures+=("$name has no build-id")
    readelf -h "$tool" | grep -q 'Type:[[:space:]]*DYN' || failures+=("$name is not position-independent")
    readelf -lW "$tool" | grep -q 'GNU_RELRO' || failures+=("$name has no RELRO segment")
    readelf -dW "$tool" | grep -qE '\((BIND_NOW|FLAGS|FLAGS_1)\).*NOW' || failures+=("$name does not bind every symbol at start-up")
    symbols=$(nm -a "$tool" 2>/dev/null; nm -D "$tool" 2>/dev/null) || true
    grep -q '__stack_chk_fail' <<<"$symbols" || failures+=("$name has no stack protector")
    if [ "$sanitized" = 0 ]; then
        grep -qE '__[a-z]+_chk(@|$)' <<<"$symbols" || failures+=("$name calls no fortified C library function")
    fi
done

if [ ${#failures[@]} -ne 0 ]; then
    printf 'FAILED: %s\n' "${failures[@]}" >&2
    exit 1
fi
