#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds build/perf with the benchmarks and prints, from one run, the ratios of spkg-verify to its
# peers on this machine:
#   - SHA-256 throughput at 1 MiB pieces, in one process, against OpenSSL's EVP (median of 10)
#   - verifying a 512 MiB package against `openssl dgst -sha256 -verify` on the same signed region
#   - extracting its payload (spkg-verify -o) against `cp` of the package
#   - the user CPU time of verifying and extracting a 512 MiB package in its one pass, against
#     verifying alone and against hashing it once with SHA-256
#   - the user CPU time of verifying a 512 MiB package under a key file of 16 keys, the signing
#     key last, against one key
#   - a package of 2,000,000 empty payload records and one real one against a package of the same
#     size with one record (CPU time of verification)
#   - a forged package of 1,048,576 one-byte payload records: CPU time with -o against verifying
#     alone (staging a record that a later one supersedes must cost no system call)
#   - peak RSS of verification and extraction for 64 MiB and 1 GiB packages, from the file and
#     through a pipe
# Wall times are medians of RUNS runs (default 5), the commands taking turns, files in the page
# cache. The data (about 4 GiB) goes to build/perf/bench-data and is removed at the end.
#
# With --armhf or --arm64, it prints exact executed-instruction counts of the static 32-bit or
# 64-bit ARM build under qemu instead (see bench_arm below).
#
#   ./scripts/bench.sh     RUNS=9 ./scripts/bench.sh     ./scripts/bench.sh --armhf     ./scripts/bench.sh --arm64
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

case "${1:-}" in
    "" | --armhf | --arm64) [ $# -le 1 ] || die "usage: $0 [--armhf | --arm64]" ;;
    *) die "usage: $0 [--armhf | --arm64]" ;;
esac

runs="${RUNS:-5}"
build="$project_root/build/perf"
data="$build/bench-data"
mib=$((1024 * 1024))

ensure_packages "${host_packages[@]}" libbenchmark-dev time
quietly "$project_root/scripts/fetch-mbedtls.sh"
configure_preset perf
if [ -n "${1:-}" ]; then
    build_targets "$build" spkg-pack
else
    build_targets "$build" spkg-verify spkg-pack spkg_bench spkg_testkeys
fi

rm -rf "$data"
mkdir -p "$data"
trap 'rm -rf "$data"' EXIT
quietly openssl ecparam -name prime256v1 -genkey -noout -out "$data/key.pem"
quietly openssl pkey -in "$data/key.pem" -pubout -out "$data/pub.pem"

# make_package BYTES NAME: a package whose payload is BYTES of random data behind a ZIP signature,
# with a small metadata record.
make_package() {
    { printf 'PK\003\004'; head -c "$(($1 - 4))" /dev/urandom; } >"$data/$2.zip" || die "cannot write $data/$2.zip"
    printf '{"release":"bench"}' >"$data/$2.json"
    quietly "$build/spkg-pack" -k "$data/key.pem" -p "$data/$2.zip" -m "$data/$2.json" -o "$data/$2.spkg"
    rm -f "$data/$2.zip" "$data/$2.json"
}

# sign_region NAME: NAME.spkg from the signed region NAME.region, signed with OpenSSL.
sign_region() {
    openssl dgst -sha256 -binary "$data/$1.region" >"$data/$1.digest" || die "cannot hash $1.region"
    quietly openssl pkeyutl -sign -inkey "$data/key.pem" -in "$data/$1.digest" -out "$data/$1.sig"
    quietly "$build/spkg-pack" --assemble --region "$data/$1.region" --signature "$data/$1.sig" -o "$data/$1.spkg"
    rm -f "$data/$1.digest" "$data/$1.sig" "$data/$1.region"
}

# make_keyrings: keys16-last.pem, 15 fresh P-256 public keys and then pub.pem (the key every package
# is signed with), and keys16-first.pem, pub.pem and then the same 15.
make_keyrings() {
    local i
    : >"$data/others.pem"
    for ((i = 0; i < 15; i++)); do
        openssl ecparam -name prime256v1 -genkey -noout 2>/dev/null | openssl pkey -pubout >>"$data/others.pem" \
            || die "cannot make a key"
    done
    cat "$data/others.pem" "$data/pub.pem" >"$data/keys16-last.pem"
    cat "$data/pub.pem" "$data/others.pem" >"$data/keys16-first.pem"
}

# le32 N: N as 4 bytes, little-endian.
le32() {
    printf "\\$(printf %03o $(($1 & 255)))\\$(printf %03o $(($1 >> 8 & 255)))\\$(printf %03o $(($1 >> 16 & 255)))\\$(printf %03o $(($1 >> 24 & 255)))"
}

# user_seconds COMMAND...: runs the command once, its output discarded; prints its user CPU time.
user_seconds() {
    /usr/bin/time -f '%U' -o "$data/time.out" "$@" >/dev/null 2>&1 || die "failed: $*"
    tail -n 1 "$data/time.out"
}

# cpu_seconds_of_ten COMMAND...: runs the command ten times; prints the user and system time of one
# run, on average (the clock ticks of 0.01 s are too coarse for one run).
cpu_seconds_of_ten() {
    /usr/bin/time -f '%U %S' -o "$data/time.out" sh -c 'for i in 1 2 3 4 5 6 7 8 9 10; do "$@" || exit 1; done' \
        sh "$@" >/dev/null 2>&1 || die "failed: $*"
    tail -n 1 "$data/time.out" | awk '{printf "%.4f\n", ($1 + $2) / 10}'
}

# split_package NAME: writes NAME.sig (the DER signature) and NAME.region (the signed records), cut
# where spkg-pack --inspect --json finds them.
split_package() {
    local package="$data/$1.spkg" json block_offset block_size region_offset
    json=$("$build/spkg-pack" --inspect "$package" --json) || die "spkg-pack --inspect refused $package"
    block_offset=$(sed -n 's/.*"signature_block":{"offset":\([0-9]*\),.*/\1/p' <<<"$json")
    block_size=$(sed -n 's/.*"signature_block":{"offset":[0-9]*,"size":\([0-9]*\),.*/\1/p' <<<"$json")
    region_offset=$(sed -n 's/.*"signed_region":{"offset":\([0-9]*\),.*/\1/p' <<<"$json")
    [ -n "$block_offset" ] && [ -n "$block_size" ] && [ -n "$region_offset" ] \
        || die "spkg-pack --inspect did not give the parts of $package"
    head -c $((block_offset + block_size)) "$package" | tail -c "$block_size" >"$data/$1.sig"
    tail -c +$((region_offset + 1)) "$package" >"$data/$1.region"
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

# peak_kib_refused COMMAND...: as peak_kib, for a command that must refuse its input (status not 0).
peak_kib_refused() {
    if /usr/bin/time -f '%M' -o "$data/time.out" "$@" >/dev/null 2>&1; then
        die "accepted: $*"
    fi
    tail -n 1 "$data/time.out"
}

ratio() {
    awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'
}

# ---- --armhf, --arm64: instruction counts of a device build -----------------------------------
# Counts are exact executed-instruction counts under qemu-arm or qemu-aarch64 (the arm-icount tool,
# ARM_ICOUNT_DIR, by default ../shared/tools/arm-icount beside the project), so they are the same on
# every run. For each target (bench_arm TARGET):
#   - SHA-256 instructions per byte of each engine on each CPU of the target's table, hashing 1 MiB
#     between getppid() markers (bench/Sha256InstructionCount.cpp), next to OpenSSL's paths on the
#     CPUs of the target's OpenSSL runs, measured in the same run from the archive's OpenSSL of
#     that architecture (downloaded and unpacked into build/TARGET-bench/openssl, nothing
#     installed), bench/OpenSslSha256Count.c;
#   - the whole tool, as the target's own measurements below say.
# The device build is the target's preset's, with the counting program (preset TARGET-bench).
arm_icount="${ARM_ICOUNT_DIR:-$project_root/../shared/tools/arm-icount}"
# ARM_ICOUNT_DIR names the counter's folder here; the counter's own scripts read that name as the
# folder to build their plugin in, so they must not see it.
unset ARM_ICOUNT_DIR
# The CPUs that each target's engines and tool are counted on.
armhf_cpus=(cortex-a7 cortex-r5f max)
arm64_cpus=(cortex-a53 cortex-a72 max)
# OpenSSL's SHA-256 on each target: "CPU CODE [OPENSSL_armcap=...]" (see count_openssl). Every CPU
# that qemu 7.2 models for AArch64 has the SHA-2 instructions, so OpenSSL's other arm64 paths run
# with those masked.
# shellcheck disable=SC2034 # bench_arm reads them by name
armhf_openssl_runs=("cortex-a7 openssl-neon" "cortex-a7 openssl-scalar OPENSSL_armcap=0" "max openssl-armv8")
arm64_openssl_runs=("cortex-a53 openssl-armv8" "max openssl-armv8" "cortex-a53 openssl-neon OPENSSL_armcap=1"
    "cortex-a53 openssl-scalar OPENSSL_armcap=0")
# The size limit of each target's binary, where it has one.
declare -A arm_size_limit=([armhf]=1200000)

# fetch_openssl ARCH DIR: unpacks Debian's libssl3 and libssl-dev (headers) of ARCH into DIR/root.
fetch_openssl() {
    local arch=$1 dir=$2 uri suite
    [ -f "$dir/root/usr/include/openssl/evp.h" ] && return 0
    uri=$(sed -n 's/^URIs:[[:space:]]*\([^[:space:]]*\).*/\1/p' /etc/apt/sources.list.d/debian.sources 2>/dev/null \
        | grep -v -- '-security' | head -n 1 || true)
    suite=$(sed -n 's/^Suites:[[:space:]]*\([^[:space:]]*\).*/\1/p' /etc/apt/sources.list.d/debian.sources 2>/dev/null \
        | head -n 1 || true)
    [ -n "$uri" ] && [ -n "$suite" ] || die "could not read the Debian archive from /etc/apt/sources.list.d/debian.sources"
    rm -rf "$dir"
    mkdir -p "$dir/apt/lists/partial" "$dir/apt/cache/archives/partial" "$dir/debs" "$dir/root"
    echo "deb [arch=$arch] $uri $suite main" >"$dir/apt/sources.list"
    local opts=(
        -o "Dir::Etc::sourcelist=$dir/apt/sources.list" -o "Dir::Etc::sourceparts=-"
        -o "Dir::State::Lists=$dir/apt/lists" -o "Dir::Cache=$dir/apt/cache"
        -o "APT::Architecture=$arch" -o "APT::Architectures::=$arch"
    )
    apt-get "${opts[@]}" update -qq >"$dir/apt/update.log" 2>&1 \
        || die "could not read the $arch package index (see $dir/apt/update.log)"
    (cd "$dir/debs" && apt-get "${opts[@]}" download -qq "libssl3:$arch" "libssl-dev:$arch") >"$dir/apt/download.log" 2>&1 \
        || die "could not download the $arch OpenSSL packages (see $dir/apt/download.log)"
    local deb
    for deb in "$dir"/debs/*.deb; do
        dpkg -x "$deb" "$dir/root" || die "could not unpack $deb"
    done
}

# icount CPU PROGRAM ARGS...: the counter's output (total, regions, then the program's output).
icount() {
    "$arm_icount/count.sh" "$@" || die "instruction count failed: $*"
}

# per_byte COUNT BYTES
per_byte() {
    awk -v c="$1" -v b="$2" 'BEGIN {printf "%.2f", c / b}'
}

# The SHA-256 measurements, one line each in $data/sha.txt: CPU, code, digest, instructions per byte.
# count_engines PROGRAM CPU...: every engine each CPU runs, through bench/Sha256InstructionCount.cpp.
count_engines() {
    local program=$1 cpu out count name digest
    shift
    for cpu in "$@"; do
        out=$(icount "$cpu" "$program")
        paste <(sed -n 's/^region [0-9]*: //p' <<<"$out") <(grep -vE '^(total|region) ' <<<"$out") \
            | while read -r count name digest; do
                echo "$cpu $name $digest $(per_byte "$count" "$mib")"
            done >>"$data/sha.txt"
    done
}

# count_openssl PROGRAM SYSROOT LIBDIR "CPU CODE [SETTING]"...: OpenSSL's SHA-256 through
# bench/OpenSslSha256Count.c, linked against the archive's libcrypto in LIBDIR, on each CPU with the
# environment SETTING (OPENSSL_armcap) if any, recorded as CODE.
count_openssl() {
    local program=$1 sysroot=$2 lib=$3 run cpu code setting out digest
    shift 3
    for run in "$@"; do
        read -r cpu code setting <<<"$run"
        out=$(QEMU_OPTS="-L $sysroot -E LD_LIBRARY_PATH=$lib${setting:+ -E $setting}" icount "$cpu" "$program")
        read -r _ digest < <(grep '^openssl ' <<<"$out")
        echo "$cpu $code $digest $(per_byte "$(sed -n 's/^region 1: //p' <<<"$out")" "$mib")" >>"$data/sha.txt"
    done
}

# check_digests: every code measured made the same digest.
check_digests() {
    [ "$(awk '{print $3}' "$data/sha.txt" | sort -u | wc -l)" -eq 1 ] \
        || die "the SHA-256 digests differ between the measured codes: $(cat "$data/sha.txt")"
}

# print_sha_table CPU...: the figures of each CPU on one line.
print_sha_table() {
    local cpu
    for cpu in "$@"; do
        printf '  %-11s' "$cpu"
        awk -v cpu="$cpu" '$1 == cpu {printf " %s %s", $2, $4}' "$data/sha.txt"
        echo
    done
}

# figure CPU CODE: instructions per byte of CODE on CPU.
figure() {
    awk -v cpu="$1" -v code="$2" '$1 == cpu && $2 == code {print $4}' "$data/sha.txt"
}

# goal WHAT CPU CODE LIMIT [VALUE]: whether CODE's figure on CPU (or VALUE) is at most LIMIT.
goal() {
    local value=${5:-$(figure "$2" "$3")}
    printf '  %-44s %-12s %6s <= %-6s %s\n' "$1" "$3" "$value" "$4" \
        "$(awk -v v="$value" -v l="$4" 'BEGIN {print (v != "" && v <= l) ? "met" : "NOT MET"}')"
}

# bench_arm TARGET: builds TARGET's device binary and counting programs, and prints the SHA-256
# figures of every engine and of OpenSSL, then TARGET's measurements of the whole tool
# (measure_TARGET) and the binary's size.
bench_arm() {
    local target=$1
    local device_build="$project_root/build/$target-bench" triple=${device_triple[$target]}
    local openssl_dir="$device_build/openssl" tool="$device_build/spkg-verify"
    local -n cpus="${target}_cpus" openssl_runs="${target}_openssl_runs"
    # shellcheck disable=SC2086 # the package list is words
    ensure_packages ${device_packages[$target]}
    [ -x "$arm_icount/count.sh" ] || die "no instruction counter at $arm_icount (set ARM_ICOUNT_DIR)"
    quietly "$arm_icount/setup.sh"
    configure_preset "$target-bench"
    build_targets "$device_build" spkg-verify spkg_sha256_count
    fetch_openssl "$target" "$openssl_dir"
    local lib="$openssl_dir/root/usr/lib/$triple"
    quietly "$triple-gcc" -std=c11 -O2 -Wall -Wextra -o "$device_build/openssl_sha256_count" \
        -I"$openssl_dir/root/usr/include" -I"$openssl_dir/root/usr/include/$triple" \
        "$project_root/bench/OpenSslSha256Count.c" -L"$lib" -lcrypto

    : >"$data/sha.txt"
    count_engines "$device_build/bench/spkg_sha256_count" "${cpus[@]}"
    count_openssl "$device_build/openssl_sha256_count" "/usr/$triple" "$lib" "${openssl_runs[@]}"
    check_digests
    echo "SHA-256, instructions per byte hashing 1 MiB (exact counts under ${device_emulator[$target]%-static}):"
    print_sha_table "${cpus[@]}"

    "measure_$target" "$tool"
    local limit=${arm_size_limit[$target]:-}
    echo "$target spkg-verify: $(stat -c %s "$tool") bytes, static${limit:+ (limit $limit)}"
}

# measure_armhf TOOL: the goals of the engine each CPU chooses; the whole tool verifying a 4 MiB and
# a 64 MiB package on each CPU, and extracting the 4 MiB one; a 1 KiB and a 4 MiB package under
# one key and under a key file of 16 keys (the signing key first, then last), on a Cortex-A7: what
# loading 15 keys more costs, and 15 ECDSA checks more.
measure_armhf() {
    local tool=$1 cpu out size
    echo "Goals (the engine each CPU chooses):"
    goal "Armv7 without NEON (cortex-r5f)" cortex-r5f arm-scalar 30
    goal "Armv7 with NEON (cortex-a7)" cortex-a7 neon "$(figure cortex-a7 openssl-neon)"
    goal "Armv8 in AArch32 (max)" max armv8-crypto 1.84

    echo "spkg-verify verifying a package, instructions (per byte of package):"
    for size in 4 64; do
        make_package $((size * mib)) "p$size"
        for cpu in "${armhf_cpus[@]}"; do
            out=$(icount "$cpu" "$tool" "$data/p$size.spkg" "$data/pub.pem")
            local total
            total=$(sed -n 's/^total //p' <<<"$out")
            printf '  %2s MiB on %-11s %13s (%s)\n' "$size" "$cpu" "$total" "$(per_byte "$total" "$(stat -c %s "$data/p$size.spkg")")"
            if [ "$size" = 4 ]; then
                echo "$cpu $total" >>"$data/verify4.txt"
            fi
        done
        [ "$size" = 4 ] || rm -f "$data/p$size.spkg"
    done
    echo "Verifying and extracting the 4 MiB package (-m, -o) in one pass, against verifying alone (goal <= 1.05):"
    local alone both
    for cpu in "${armhf_cpus[@]}"; do
        rm -f "$data/m.out" "$data/p.out"
        out=$(icount "$cpu" "$tool" -m "$data/m.out" -o "$data/p.out" "$data/p4.spkg" "$data/pub.pem")
        both=$(sed -n 's/^total //p' <<<"$out")
        alone=$(awk -v cpu="$cpu" '$1 == cpu {print $2}' "$data/verify4.txt")
        printf '  %-11s %13s against %13s: ratio %s\n' "$cpu" "$both" "$alone" "$(ratio "$both" "$alone")"
    done
    rm -f "$data/p4.spkg" "$data/m.out" "$data/p.out"

    # A key file of 16 keys: the package is hashed once, then the signature is checked. With the
    # signing key first, the extra cost is loading 15 more keys; with it last, the first key's check,
    # recovering the signer's key from the signature once (which rules out the 14 others) and the
    # signer's check. Neither depends on the package's size.
    echo "Key file of 16 P-256 keys against one key, on cortex-a7 (instructions):"
    make_keyrings
    local keys one first last bytes_of one_check=1
    local -A count=()
    for size in 1k 4m; do
        bytes_of=$([ "$size" = 1k ] && echo 1024 || echo $((4 * mib)))
        make_package "$bytes_of" "k$size"
        for keys in pub keys16-first keys16-last; do
            out=$(icount cortex-a7 "$tool" "$data/k$size.spkg" "$data/$keys.pem")
            grep -q '^total ' <<<"$out" || die "no count for $size with $keys.pem"
            count[$keys]=$(sed -n 's/^total //p' <<<"$out")
        done
        one=${count[pub]} first=${count[keys16-first]} last=${count[keys16-last]}
        # Verifying 1 KiB under one key is nearly all one ECDSA check: the unit for the others.
        [ "$size" = 1k ] && one_check=$one
        printf '  %s package: one key %s, 16 keys (signing key first) %s, 16 keys (signing key last) %s\n' \
            "$size" "$one" "$first" "$last"
        printf '    loading 15 keys more: %s; the signing key last: %s more (%s times a whole 1 KiB run under one key); in all %s more\n' \
            "$((first - one))" "$((last - first))" "$(awk -v a="$((last - first))" -v b="$one_check" 'BEGIN {printf "%.2f", a / b}')" \
            "$((last - one))"
        rm -f "$data/k$size.spkg"
    done
}

# measure_arm64 TOOL: the whole tool's instructions per byte on each CPU: the difference between
# verifying a 5 MiB and a 1 MiB package, over the difference of their sizes, so that what does not
# grow with the package (the ECDSA check, the start) drops out; then the goals. The fallback engine
# is measured through its own harness only (every AArch64 CPU of qemu has the SHA-2 instructions).
measure_arm64() {
    local tool=$1 cpu small large total
    make_package "$mib" p1
    make_package $((5 * mib)) p5
    local bytes
    bytes=$(($(stat -c %s "$data/p5.spkg") - $(stat -c %s "$data/p1.spkg")))
    echo "spkg-verify, instructions per byte of package between a 1 MiB and a 5 MiB package:"
    for cpu in "${arm64_cpus[@]}"; do
        small=$(icount "$cpu" "$tool" "$data/p1.spkg" "$data/pub.pem" | sed -n 's/^total //p')
        large=$(icount "$cpu" "$tool" "$data/p5.spkg" "$data/pub.pem" | sed -n 's/^total //p')
        [ -n "$small" ] && [ -n "$large" ] || die "no count of spkg-verify on $cpu"
        total=$(per_byte $((large - small)) "$bytes")
        echo "$cpu tool $total" >>"$data/tool.txt"
        printf '  %-11s %13s - %13s instructions: %s per byte\n' "$cpu" "$large" "$small" "$total"
    done
    rm -f "$data/p1.spkg" "$data/p5.spkg"
    echo "Goals:"
    goal "SHA-2 engine, whole tool (cortex-a53)" cortex-a53 armv8-crypto 1.6 \
        "$(awk '$1 == "cortex-a53" {print $3}' "$data/tool.txt")"
    goal "SHA-2 engine, whole tool (max)" max armv8-crypto 1.6 "$(awk '$1 == "max" {print $3}' "$data/tool.txt")"
    goal "  ahead of OpenSSL's Armv8 code (cortex-a53)" cortex-a53 armv8-crypto "$(figure cortex-a53 openssl-armv8)" \
        "$(awk '$1 == "cortex-a53" {print $3}' "$data/tool.txt")"
    goal "Fallback engine, own harness" cortex-a53 neon 29
    goal "  ahead of OpenSSL's NEON code" cortex-a53 neon "$(figure cortex-a53 openssl-neon)"
}

case "${1:-}" in
    --armhf | --arm64) bench_arm "${1#--}"; exit 0 ;;
esac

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

# One pass: extracting costs the writing (system time), not a second hashing (user time).
make_package $((512 * mib)) p512
cat "$data/p512.spkg" >/dev/null
alone_times=() both_times=()
for ((i = 0; i < runs; i++)); do
    alone_times+=("$(user_seconds "$build/spkg-verify" "$data/p512.spkg" "$data/pub.pem")")
    rm -f "$data/out.zip" "$data/out.json"
    both_times+=("$(user_seconds "$build/spkg-verify" -m "$data/out.json" -o "$data/out.zip" "$data/p512.spkg" "$data/pub.pem")")
done
rm -f "$data/out.zip" "$data/out.json"
alone=$(median "${alone_times[@]}") both=$(median "${both_times[@]}")
sha_limit=$(awk -v b="$(stat -c %s "$data/p512.spkg")" -v r="$theirs" 'BEGIN {printf "%.4f", b / r}')
echo "512 MiB package, user CPU time, median of $runs runs:"
echo "  verify and extract: ${both} s, verify alone ${alone} s: ratio $(ratio "$both" "$alone") (goal <= 1.10)"
echo "  verify alone: ${alone} s, one SHA-256 pass at OpenSSL's single-core speed ${sha_limit} s: ratio $(ratio "$alone" "$sha_limit") (goal <= 1.25)"
rm -f "$data"/p512.*

# A key file of 16 keys, the signing key last: the package is hashed once, then checked 16 times.
make_package $((512 * mib)) p512
make_keyrings
cat "$data/p512.spkg" >/dev/null
one_key_times=() ring_times=()
for ((i = 0; i < runs; i++)); do
    one_key_times+=("$(user_seconds "$build/spkg-verify" "$data/p512.spkg" "$data/pub.pem")")
    ring_times+=("$(user_seconds "$build/spkg-verify" "$data/p512.spkg" "$data/keys16-last.pem")")
done
one_key=$(median "${one_key_times[@]}") ring=$(median "${ring_times[@]}")
echo "512 MiB package, user CPU time, median of $runs runs:"
echo "  key file of 16 keys, the signing key last: ${ring} s, one key ${one_key} s: ratio $(ratio "$ring" "$one_key") (goal <= 1.02)"
rm -f "$data"/p512.*

# Records are read, not sought: 2,000,000 empty payload records cost little more than one record.
payload_size=1000
{ head -c 10000000 /dev/zero; printf '\000'; le32 $payload_size; printf 'PK\003\004'; head -c $((payload_size - 4)) /dev/zero; } \
    >"$data/many.region"
region_size=$(stat -c %s "$data/many.region")
{ printf '\000'; le32 $((region_size - 5)); printf 'PK\003\004'; head -c $((region_size - 9)) /dev/zero; } >"$data/one.region"
sign_region many
sign_region one
many_times=() one_times=()
for ((i = 0; i < runs; i++)); do
    many_times+=("$(cpu_seconds_of_ten "$build/spkg-verify" "$data/many.spkg" "$data/pub.pem")")
    one_times+=("$(cpu_seconds_of_ten "$build/spkg-verify" "$data/one.spkg" "$data/pub.pem")")
done
many=$(median "${many_times[@]}") one=$(median "${one_times[@]}")
echo "A package of 2,000,000 empty payload records and one real one, CPU time, median of $runs runs:"
echo "  ${many} s, one record of the same size ${one} s: ratio $(ratio "$many" "$one") (goal <= 4)"
rm -f "$data"/many.* "$data"/one.*

# Forged input costs what hashing costs: 2^20 one-byte payload records, each superseding the one
# before, then a real one; the signature is spoiled by one byte of the last record.
printf '\000\001\000\000\000x' >"$data/tiny.region"
for ((i = 0; i < 20; i++)); do
    cat "$data/tiny.region" "$data/tiny.region" >"$data/tiny.double" && mv "$data/tiny.double" "$data/tiny.region"
done
{ printf '\000'; le32 8; printf 'PK\003\004zzzz'; } >>"$data/tiny.region"
sign_region tiny
printf 'y' | dd of="$data/tiny.spkg" bs=1 seek=$(($(stat -c %s "$data/tiny.spkg") - 1)) conv=notrunc status=none
tiny_alone=() tiny_staged=()
for ((i = 0; i < runs; i++)); do
    tiny_alone+=("$(cpu_seconds_of_ten sh -c '"$@"; [ $? -eq 4 ]' sh "$build/spkg-verify" "$data/tiny.spkg" "$data/pub.pem")")
    tiny_staged+=("$(cpu_seconds_of_ten sh -c '"$@"; [ $? -eq 4 ]' sh "$build/spkg-verify" -o "$data/tiny.out" "$data/tiny.spkg" "$data/pub.pem")")
done
alone=$(median "${tiny_alone[@]}") staged=$(median "${tiny_staged[@]}")
echo "A forged package of 1,048,576 one-byte payload records, CPU time, median of $runs runs:"
echo "  with -o ${staged} s, verify alone ${alone} s: ratio $(ratio "$staged" "$alone") (goal <= 1.5)"
rm -f "$data"/tiny.*

echo "Peak RSS (goal <= 4096 KiB):"
for size in 64 1024; do
    make_package $((size * mib)) "p$size"
    verify_kib=$(peak_kib "$build/spkg-verify" "$data/p$size.spkg" "$data/pub.pem")
    extract_kib=$(peak_kib "$build/spkg-verify" -m "$data/out.json" -o "$data/out.zip" "$data/p$size.spkg" "$data/pub.pem")
    piped_kib=$(peak_kib "$build/spkg-verify" -m "$data/out.json" -o "$data/out.zip" /dev/stdin "$data/pub.pem" \
        < <(cat "$data/p$size.spkg"))
    echo "  $size MiB package: verify ${verify_kib} KiB, extract ${extract_kib} KiB, extract through a pipe ${piped_kib} KiB"
    rm -f "$data/p$size.spkg" "$data/out.zip" "$data/out.json"
done
# The largest signature block the format allows (16 MiB, r = s = 1, zeros behind s), refused with 4:
# only what deciding the signature needs is held.
{
    printf 'VORKSF\000\060\203\377\377\377\002\001\001\002\001\001'
    head -c $((0xFFFFFF - 6)) /dev/zero
    printf '\000'; le32 4; printf 'PK\003\004'
} >"$data/block16.spkg"
file_kib=$(peak_kib_refused "$build/spkg-verify" -m "$data/out.json" -o "$data/out.zip" "$data/block16.spkg" "$data/pub.pem")
piped_kib=$(peak_kib_refused "$build/spkg-verify" -m "$data/out.json" -o "$data/out.zip" /dev/stdin "$data/pub.pem" \
    < <(cat "$data/block16.spkg"))
echo "  16 MiB signature block (refused): from the file ${file_kib} KiB, through a pipe ${piped_kib} KiB"
rm -f "$data/block16.spkg"
