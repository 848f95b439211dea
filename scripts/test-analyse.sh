#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs the static analysers over the project's own code (src/, pack/, tests/, fuzz/), with the
# compile commands of a host tree configured as build/host is (build/analyse; nothing is built):
# cppcheck (its errors and warnings) and clang-tidy (the checks in .clang-tidy). Quiet when both
# find nothing; otherwise prints every finding and exits 1. CMAKE_BUILD_PARALLEL_LEVEL (or
# SPKG_JOBS) sets how many files are analysed at once (default: the number of cores).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

# python3: run-clang-tidy, and the filter of the compile commands below.
ensure_packages "${host_packages[@]}" cppcheck clang-tidy-14 python3
quietly "$project_root/scripts/fetch-mbedtls.sh"

# Configured on every run (nothing is built there), so that the compile commands name every
# source the tree has now.
dir="$project_root/build/analyse"
configure_preset analyse

# The project's own translation units; Mbed TLS and GoogleTest are not ours to mend.
own="$dir/own-sources"
mkdir -p "$own"
python3 - "$project_root" "$dir/compile_commands.json" "$own/compile_commands.json" <<'EOF'
import json, re, sys
root, source, target = sys.argv[1:]
ours = re.compile(re.escape(root) + r"/(src|pack|tests|fuzz)/")
commands = [entry for entry in json.load(open(source)) if ours.match(entry["file"])]
json.dump(commands, open(target, "w"), indent=1)
EOF

failed=()
log=$(mktemp)
trap 'rm -f "$log"' EXIT

# cppcheck sees no system header; CHAR_BIT is the one value Mbed TLS's headers test with #error.
# Defining it checks the configuration of the build's own definitions (and only that one).
if ! cppcheck --project="$own/compile_commands.json" -DCHAR_BIT=8 --enable=warning --library=googletest \
    --inline-suppr --error-exitcode=1 --quiet --template=gcc -j "$jobs" >"$log" 2>&1; then
    cat "$log" >&2
    failed+=("cppcheck")
fi

# Every finding is an error (WarningsAsErrors in .clang-tidy), so clang-tidy fails on any. The
# warning options that clang does not know (GCC's own) are not findings.
echo "clang-tidy: $(grep -c '"file"' "$own/compile_commands.json") files, $jobs at a time ..." >&2
if ! run-clang-tidy-14 -p "$own" -j "$jobs" -quiet -extra-arg=-Wno-unknown-warning-option >"$log" 2>&1; then
    # The findings with their context, without the counts of the warnings suppressed in headers
    # that are not ours.
    sed 's/\x1b\[[0-9;]*m//g' "$log" | grep -v -e '^clang-tidy-14 ' -e ' warnings\( and [0-9]* errors\)\? generated\.$' \
        -e '^Suppressed [0-9]* warnings' -e '^Use -header-filter=' >&2 || true
    failed+=("clang-tidy")
fi

[ ${#failed[@]} -eq 0 ] || die "the analysers found faults: ${failed[*]} (see above)"
