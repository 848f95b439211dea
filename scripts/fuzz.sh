#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the libFuzzer targets with AddressSanitizer and UBSan in build/fuzz (clang-14) and runs
# each for SECONDS, or for RUNS inputs, after replaying the saved crash inputs in
# fuzz/regressions/TARGET/. JOBS targets run side by side (default: SPKG_JOBS, or the number of
# cores), each on one core. Prints one line per target; exits 0 only when nothing crashed, leaked
# or timed out.
#
#   ./scripts/fuzz.sh [--jobs JOBS] SECONDS [TARGET...]
#   ./scripts/fuzz.sh [--jobs JOBS] --runs RUNS [TARGET...]
#
# TARGET is a name without the fuzz_ prefix (package, key_file, ...); without one, every target
# runs. Each starts from its kept corpus (fuzz/corpus/TARGET), the seeds written at build time and
# what it grew before, in build/fuzz/corpus/TARGET; a failing input is saved in
# build/fuzz/artifacts/TARGET/.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

usage="usage: $0 [--jobs JOBS] (SECONDS | --runs RUNS) [TARGET...]"
all_targets=(command_line package signed_records after_signature inspect reader agreement key_file metadata
    pkcs11_uri signature_converter inspect_keys destination_path)
limit=()
while [ $# -gt 0 ]; do
    case "$1" in
        --jobs)
            [ $# -ge 2 ] && [[ "$2" =~ ^[1-9][0-9]*$ ]] || die "$usage"
            jobs="$2"
            shift 2
            ;;
        --runs)
            [ $# -ge 2 ] && [[ "$2" =~ ^[1-9][0-9]*$ ]] && [ ${#limit[@]} -eq 0 ] || die "$usage"
            limit=(-runs="$2")
            shift 2
            ;;
        *)
            if [ ${#limit[@]} -eq 0 ]; then
                [[ "$1" =~ ^[1-9][0-9]*$ ]] || die "$usage"
                limit=(-max_total_time="$1")
                shift
            fi
            break
            ;;
    esac
done
[ ${#limit[@]} -eq 1 ] || die "$usage"
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")
for name in "${targets[@]}"; do
    [[ " ${all_targets[*]} " == *" $name "* ]] || die "no fuzz target '$name' (targets: ${all_targets[*]})"
done

# The longest input of a target: a package reaches a signature block of two 40,000-byte integers
# (and more than one 64 KiB piece); a key file reaches its 65,535-byte limit; the rest is text.
max_len_of() {
    case "$1" in
        package | signed_records | after_signature | inspect | reader | agreement | inspect_keys) echo 90000 ;;
        key_file) echo 66000 ;;
        *) echo 4096 ;;
    esac
}

ensure_packages cmake ninja-build clang-14 libclang-rt-14-dev libfuzzer-14-dev openssl libssl-dev ca-certificates bzip2 \
    libp11-kit-dev nlohmann-json3-dev
quietly "$project_root/scripts/fetch-mbedtls.sh"

dir="$project_root/build/fuzz"
configure_preset fuzz
build_targets "$dir" "${targets[@]/#/fuzz_}"

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

# Prints "TARGET: N executions (R/s), coverage C edges, F features, corpus K inputs" from a run's log.
summarize() {
    local target="$1" log="$2"
    local executions rate coverage features corpus
    executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
    coverage=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
    features=$(grep -o 'ft: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
    corpus=$(grep -o 'corp: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
    echo "$target: ${executions:-?} executions (${rate:-?}/s), coverage ${coverage:-?} edges, ${features:-?} features, corpus ${corpus:-?} inputs"
}

# Replays the target's saved crash inputs, then fuzzes it; its line, or its failure with the end
# of its log, goes to $logs/NAME.result; the status says whether it passed.
fuzz_one() {
    local name="$1" target="fuzz_$1" log="$logs/$1.log"
    local binary="$dir/$target" regressions="$project_root/fuzz/regressions/$name"
    if [ -d "$regressions" ] && [ -n "$(ls -A "$regressions")" ]; then
        if ! "$binary" -timeout=10 -rss_limit_mb=2048 "$regressions"/* >"$log" 2>&1; then
            { echo "$target (regression inputs): FAILED"; tail -n 60 "$log"; } >"$logs/$name.result"
            return 1
        fi
    fi
    local corpus="$dir/corpus/$name" artifacts="$dir/artifacts/$name"
    mkdir -p "$corpus" "$artifacts"
    local seeds=()
    for folder in "$dir/fuzz/seeds/$name" "$project_root/fuzz/corpus/$name"; do
        [ -d "$folder" ] && seeds+=("$folder")
    done
    if "$binary" "${limit[@]}" -max_len="$(max_len_of "$name")" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" "${seeds[@]}" >"$log" 2>&1; then
        summarize "$target" "$log" >"$logs/$name.result"
    else
        { echo "$target: FAILED"; tail -n 60 "$log"; } >"$logs/$name.result"
        return 1
    fi
}

failed=0
running=0
for name in "${targets[@]}"; do
    if [ "$running" -ge "$jobs" ]; then
        wait -n || failed=1
        running=$((running - 1))
    fi
    fuzz_one "$name" &
    running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
    wait -n || failed=1
    running=$((running - 1))
done
for name in "${targets[@]}"; do
    if grep -q ': FAILED$' "$logs/$name.result" 2>/dev/null; then
        cat "$logs/$name.result" >&2
    else
        cat "$logs/$name.result"
    fi
done
[ "$failed" -eq 0 ] || die "fuzzing found a fault (inputs in $dir/artifacts/)"
