#!/usr/bin/env bash
# Builds build/perf with the benchmarks and prints, from one run, the ratios of spkg-verify to its
# peers on this machine:
#   - SHA-256 throughput at 1 MiB pieces, in one process, against OpenSSL's EVP (median of 10)
#   - verifying a 512 MiB package against `openssl dgst -sha256 -verify` on the same signed region
#   - extracting its payload (spkg-verify -o) against `cp` of the package
#   - peak RSS of verification and extraction for 64 MiB and 1 GiB packages
# Wall times are medians of RUNS runs (default 5), the commands taking turns, files in the page
# cache. The data (about 4 GiB) goes to build/perf/bench-data and is removed at the end.
#
#   ./scripts/bench.sh            RUNS=9 ./scripts/bench.sh
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

runs="${RUNS:-5}"
build="$project_root/build/perf"
data="$build/bench-data"
mib=$((1024 * 1024))

ensure_packages "${host_packages[@]}" libbenchmark-dev time
quietly "$project_root/scripts/fetch-mbedtls.sh"
quietly cmake -S "$project_root" -B "$build" -G Ninja -DSPKG_BUILD_BENCH=ON
quietly ninja -C "$build" spkg-verify spkg-pack spkg_bench spkg_testkeys

rm -rf "$data"
mkdir -p "$data"
trap 'rm -rf "$data"' EXIT
quietly openssl ecparam -name prime256v1 -genkey -noout -out "$data/key.pem"
quietly openssl pkey -in "$data/key.pem" -pubout -out "$data/pub.pem"

# make_package BYTES NAME: a package whose payload is BYTES of random data behind a ZIP signature.
make_package() {
    { printf 'PK\003\004'; head -c "$(($1 - 4))" /dev/urandom; } >"$data/$2.zip" || die "cannot write $data/$2.zip"
    quietly "$build/spkg-pack" -k "$data/key.pem" -p "$data/$2.zip" -o "$data/$2.spkg"
    rm -f "$data/$2.zip"
}

# split_package NAME: writes NAME.sig (the DER signature) and NAME.region (the signed records).
split_package() {
    local package="$data/$1.spkg" b1 b2 b3 header length
    read -r b1 b2 b3 < <(od -An -tu1 -j8 -N3 "$package")
    case "$b1" in
        129) header=3 length=$b2 ;;
        130) header=4 length=$((b2 * 256 + b3)) ;;
        *) header=2 length=$b1 ;;
    esac
    head -c $((7 + header + length)) "$package" | tail -c $((header + length)) >"$data/$1.sig"
    tail -c +$((8 + header + length)) "$package" >"$data/$1.region"
}

# median VALUES...: the middle value (the upper middle for an even count).
median() {
    printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print v[int(NR / 2) + 1]}'
}

# seconds COMMAND...: runs the command once, its output discarded; prints its wall time.
seconds() {
    local start=$EPOCHREALTIME
    "$@" >/dev/null 2>&1 || die "failed: $*"
    awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN {printf "%.4f\n", b - a}'
}

# peak_kib COMMAND...: runs the command once; prints its peak resident set in KiB.
peak_kib() {
    /usr/bin/time -f '%M' -o "$data/time.out" "$@" >/dev/null 2>&1 || die "failed: $*"
    tail -n 1 "$data/time.out"
}

ratio() {
    awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'
}

# The repetitions of both take turns in random order, so that load from elsewhere falls on both.
echo "SHA-256 at 1 MiB pieces, in one process (median of 10, interleaved):"
"$build/bench/spkg_bench" --benchmark_filter='^Sha256/(product-wrapper|openssl)/1048576$' \
    --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true --benchmark_min_time=0.2 \
    --benchmark_report_aggregates_only=true --benchmark_format=csv \
    >"$data/sha.csv" 2>/dev/null || die "spkg_bench failed"
ours=$(awk -F, '/product-wrapper\/1048576_median/ {print $6}' "$data/sha.csv")
theirs=$(awk -F, '/openssl\/1048576_median/ {print $6}' "$data/sha.csv")
[ -n "$ours" ] && [ -n "$theirs" ] || die "no SHA-256 medians in $data/sha.csv"
printf '  spkg-verify (SHA256 over Mbed TLS) %.0f MB/s, OpenSSL %.0f MB/s: ratio %s (goal >= 0.90)\n' \
    "$(awk -v v="$ours" 'BEGIN {print v / 1e6}')" "$(awk -v v="$theirs" 'BEGIN {print v / 1e6}')" "$(ratio "$ours" "$theirs")"

make_package $((512 * mib)) p512
split_package p512
cat "$data/p512.spkg" "$data/p512.region" >/dev/null
verify_times=() openssl_times=() extract_times=() cp_times=()
for ((i = 0; i < runs; i++)); do
    verify_times+=("$(seconds "$build/spkg-verify" "$data/p512.spkg" "$data/pub.pem")")
    openssl_times+=("$(seconds openssl dgst -sha256 -verify "$data/pub.pem" -signature "$data/p512.sig" "$data/p512.region")")
    rm -f "$data/out.zip" "$data/copy"
    extract_times+=("$(seconds "$build/spkg-verify" -o "$data/out.zip" "$data/p512.spkg" "$data/pub.pem")")
    cp_times+=("$(seconds cp "$data/p512.spkg" "$data/copy")")
done
rm -f "$data/out.zip" "$data/copy"
verify=$(median "${verify_times[@]}") openssl_verify=$(median "${openssl_times[@]}")
extract=$(median "${extract_times[@]}") copy=$(median "${cp_times[@]}")
echo "512 MiB package, median of $runs runs:"
echo "  verify: spkg-verify ${verify} s, openssl dgst -sha256 -verify ${openssl_verify} s: ratio $(ratio "$verify" "$openssl_verify") (goal <= 0.70)"
echo "  extract: spkg-verify -o ${extract} s, cp ${copy} s: ratio $(ratio "$extract" "$copy")"
rm -f "$data"/p512.*

echo "Peak RSS (goal <= 4096 KiB):"
for size in 64 1024; do
    make_package $((size * mib)) "p$size"
    verify_kib=$(peak_kib "$build/spkg-verify" "$data/p$size.spkg" "$data/pub.pem")
    extract_kib=$(peak_kib "$build/spkg-verify" -o "$data/out.zip" "$data/p$size.spkg" "$data/pub.pem")
    echo "  $size MiB package: verify ${verify_kib} KiB, extract ${extract_kib} KiB"
    rm -f "$data/p$size.spkg" "$data/out.zip"
done
