#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the libFuzzer targets with AddressSanitizer and UBSan in build/fuzz (clang-14) and runs
# each for SECONDS, after replaying the saved crash inputs in fuzz/regressions/TARGET/.
# Prints one line per target; exits 0 only when nothing crashed, leaked or timed out.
#
#   ./scripts/fuzz.sh SECONDS
#
# The corpus each target grows is kept in build/fuzz/corpus/TARGET; a failing input is saved in
# build/fuzz/artifacts/TARGET/.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

[ $# -eq 1 ] && [[ "$1" =~ ^[1-9][0-9]*$ ]] || die "usage: $0 SECONDS"
seconds="$1"
targets=(fuzz_command_line fuzz_package fuzz_signed_records fuzz_after_signature fuzz_inspect fuzz_reader
    fuzz_agreement)

ensure_packages cmake ninja-build clang-14 libclang-rt-14-dev libfuzzer-14-dev openssl libssl-dev ca-certificates bzip2 \
    libp11-kit-dev
quietly "$project_root/scripts/fetch-mbedtls.sh"

dir="$project_root/build/fuzz"
configure_preset fuzz
build_targets "$dir" "${targets[@]}"

# Shows the end of a failed run's log and the saved input.
report_failure() {
    local target="$1" log="$2"
    echo "$target: FAILED" >&2
    tail -n 60 "$log" >&2
}

# Prints "TARGET: N executions, coverage C edges, F features, corpus K inputs" from a run's log.
summarize() {
    local target="$1" log="$2"
    local executions coverage features corpus
    executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    coverage=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
    features=$(grep -o 'ft: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
    corpus=$(grep -o 'corp: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
    echo "$target: ${executions:-?} executions, coverage ${coverage:-?} edges, ${features:-?} features, corpus ${corpus:-?} inputs"
}

failed=0
log=$(mktemp)
trap 'rm -f "$log"' EXIT
for target in "${targets[@]}"; do
    binary="$dir/$target"
    name="${target#fuzz_}"
    regressions="$project_root/fuzz/regressions/$name"
    if [ -d "$regressions" ] && [ -n "$(ls -A "$regressions")" ]; then
        if ! "$binary" -timeout=10 -rss_limit_mb=2048 "$regressions"/* >"$log" 2>&1; then
            report_failure "$target (regression inputs)" "$log"
            failed=1
            continue
        fi
    fi
    corpus="$dir/corpus/$name"
    artifacts="$dir/artifacts/$name"
    mkdir -p "$corpus" "$artifacts"
    if "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$artifacts/" "$corpus" "$dir/fuzz/seeds/$name" >"$log" 2>&1; then
        summarize "$target" "$log"
    else
        report_failure "$target" "$log"
        failed=1
    fi
done
[ "$failed" -eq 0 ] || die "fuzzing found a fault (inputs in $dir/artifacts/)"
