#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the host suite with GCC's coverage counts in build/coverage (unoptimised, so that each
# line and branch counted is one of the source), runs it through CTest and prints, with gcovr, the
# line and branch coverage of each folder of src/ and pack/. A measurement, not a gate: it fails
# only when the build does; tests that fail are named, and the figures printed all the same.
# Branches the compiler adds for exceptions and those it proves unreachable are not counted
# (gcovr --exclude-throw-branches --exclude-unreachable-branches). SPKG_JOBS sets the jobs.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

ensure_packages "${host_packages[@]}" gcovr
quietly "$project_root/scripts/fetch-mbedtls.sh"

dir="$project_root/build/coverage"
quietly cmake -S "$project_root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSPKG_COVERAGE=ON \
    -DSPKG_WARNINGS_AS_ERRORS=OFF
build_targets "$dir"

# Counts of an earlier run would be added to this one's. The tests run the tools as other users
# too: every count file is made empty beforehand, writable by all, or libgcov would complain on the
# standard error that a test reads.
find "$dir" -name '*.gcda' -delete
find "$dir" -name '*.gcno' -exec sh -c 'for f; do : >"${f%.gcno}.gcda" && chmod 666 "${f%.gcno}.gcda"; done' sh {} +
# The build-flags test looks for the build's paths, which a coverage build keeps on purpose.
log="$dir/ctest.log"
if ! ctest --test-dir "$dir" -j "$jobs" -E '^build_flags$' --output-on-failure >"$log" 2>&1; then
    echo "warning: some tests failed (the coverage below counts their runs too):" >&2
    sed -n '/tests failed out of/,$p' "$log" >&2
fi

# One pass of gcov over the whole tree, then each folder's figures from its result.
counts="$dir/coverage.json"
(cd "$dir" && quietly gcovr --root "$project_root" --object-directory "$dir" -j "$jobs" \
    --exclude-directories "$dir/(mbedtls|googletest)" --exclude-throw-branches --exclude-unreachable-branches \
    --filter "$project_root/src/" --filter "$project_root/pack/" --json "$counts")

# summary FILTER...: "lines branches" of the files the filters (regular expressions) select. The
# per-file report goes to a file of the tree: gcovr replaces the file it is told to write, so
# /dev/null there would become a regular file.
summary() {
    local filters=() filter
    for filter in "$@"; do
        filters+=(--filter "$project_root/$filter")
    done
    gcovr --root "$project_root" --add-tracefile "$counts" "${filters[@]}" \
        --exclude "$project_root/src/crypto/sha256/(Arm|Neon).*" --print-summary --txt "$dir/summary.txt" |
        awk '/^lines:/ { lines = $2 } /^branches:/ { branches = $2 } END { print lines, branches }'
}

printf '%-22s %8s %9s\n' folder lines branches
for folder in src/cli src/crypto src/crypto/sha256 src/format src/io src/text src/verify \
    pack/input pack/keys pack/write pack/inspect pack/pkcs11; do
    read -r lines branches < <(summary "$folder/")
    printf '%-22s %8s %9s\n' "$folder" "$lines" "$branches"
done
read -r lines branches < <(summary "pack/")
printf '%-22s %8s %9s\n' "pack (all)" "$lines" "$branches"
read -r lines branches < <(summary "src/" "pack/")
printf '%-22s %8s %9s\n' "all" "$lines" "$branches"
echo "(src/crypto without the ARM engines, which the host does not build in; per file: gcovr --add-tracefile $counts)"
