#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks that a device build of spkg-verify cannot call a stat function of 32-bit time, whatever
# toolchain built it.
#
#   check-time64.sh build/armhf/spkg-verify.symbols    (an unstripped device binary)
#
# Such a call fails with EOVERFLOW on a file dated after January 2038. A 64-bit ARM binary (ELF64)
# has a 64-bit time_t throughout, its C library included: it passes on its class. In a 32-bit ARM
# binary the tool's own code has a 64-bit time_t (the build sees to it), but Debian 12's prebuilt
# armhf C++ runtime does not: std::filesystem's status queries, for one, are such calls, linked in
# unless the linker drops them. Looked for are every branch to, and every address literal of,
# glibc's 32-bit-time stat, fstat, lstat and fstatat entry points. Allowed is the one call in
# std::__basic_file<char>::showmanyc, the file streams' estimate of readable bytes, which only
# in_avail() and readsome() reach; the tool calls neither.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

[ $# -eq 1 ] || die "usage: $0 UNSTRIPPED-DEVICE-BINARY"
symbols=$1
header=$(readelf -h "$symbols") || die "cannot read the ELF header of $symbols"
machine=$(sed -n 's/^ *Machine: *//p' <<<"$header")
class=$(sed -n 's/^ *Class: *//p' <<<"$header")
case "$class $machine" in
    "ELF64 AArch64") exit 0 ;;
    "ELF32 ARM") ;;
    *) die "$symbols is neither a 32-bit nor a 64-bit ARM binary ($class, $machine)" ;;
esac
symbol_table=$(arm-linux-gnueabihf-nm "$symbols") || die "cannot list the symbols of $symbols"
grep -q ' __fstat64_time64$' <<<"$symbol_table" || die "$symbols has no symbols, or no 64-bit-time fstat"
targets=()
while read -r address _ name; do
    targets+=("$((16#$address))")
done < <(awk '$3 ~ /^(__)?(f|l)?stat(at)?(64)?$/ || $3 ~ /^__(f|l)?xstat(at)?(64)?$/' <<<"$symbol_table")
if [ ${#targets[@]} -ne 0 ]; then
    # Branch targets as objdump prints them, and literals with and without the Thumb bit.
    wanted=$(for address in "${targets[@]}"; do
        printf 'target %x\nliteral 0x%08x\nliteral 0x%08x\n' "$address" "$address" $((address | 1))
    done)
    calls=$(arm-linux-gnueabihf-objdump -d --no-show-raw-insn -C "$symbols" | awk -v wanted="$wanted" '
        BEGIN {
            count = split(wanted, lines, "\n")
            for (i = 1; i <= count; i++) { split(lines[i], pair, " "); kind[pair[2]] = pair[1] }
        }
        /^[0-9a-f]+ <.*>:$/ { caller = $0; sub(/^[0-9a-f]+ </, "", caller); sub(/>:$/, "", caller) }
        $2 ~ /^b/ && kind[$3] == "target" { print caller " calls " $4 }
        $2 == ".word" && kind[$3] == "literal" { print caller " holds the address " $3 }
    ') || die "cannot disassemble $symbols"
    calls=$(grep -Ev '^std::__basic_file<char>::showmanyc\(\) calls <(__)?fstat64>$' <<<"$calls" || true)
    [ -z "$calls" ] || die "$symbols can call a 32-bit-time stat function:"$'\n'"$calls"
fi
