#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The manual pages render without a warning from groff (-ww: every warning) or man (--warnings),
# and no line of them ends in a bare backslash, which would join it to the next line unseen.
set -euo pipefail

man_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../man" && pwd)"
failures=0

for page in "$man_dir"/spkg-verify.1 "$man_dir"/spkg-pack.1 "$man_dir"/spkg-update.8; do
    name=$(basename "$page")
    warnings=$(groff -ww -z -man "$page" 2>&1) || warnings+=$'\n(groff failed)'
    if [ -n "$warnings" ]; then
        echo "FAILED: groff -ww -z $name:" >&2
        echo "$warnings" >&2
        failures=$((failures + 1))
    fi
    warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || warnings+=$'\n(man failed)'
    if [ -n "$warnings" ]; then
        echo "FAILED: man --warnings $name:" >&2
        echo "$warnings" >&2
        failures=$((failures + 1))
    fi
    # An odd number of backslashes at the end of a line escapes its line break.
    if joined=$(grep -nE '(^|[^\\])(\\\\)*\\$' "$page"); then
        echo "FAILED: $name: a line ends in a bare backslash (write \\e for a backslash):" >&2
        echo "$joined" >&2
        failures=$((failures + 1))
    fi
done

[ "$failures" -eq 0 ]
