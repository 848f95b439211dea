#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Every command block of README.md and docs/*.md says what it is on its first line:
#   # Tested: lines of FILE   each line of the block (its comments aside) is a line of FILE, or the
#                            end of one after a space (FILE's "quietly" or "expect ..." before it),
#                            in FILE's order; and a test or CI runs FILE
#   # Excerpt                not run as it stands
# and no block is indented instead of fenced, so that none escapes the check. Every link to a file
# of the project leads to one, and its #anchor to a heading there.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"
failures=0
fail() {
    echo "FAILED: $*" >&2
    failures=$((failures + 1))
}

# Prints each line without its shell comment (a '#' that starts the line or follows white space)
# and the white space around it; a comment line becomes empty, and empty lines are not compared.
bare() {
    sed -E 's/^[[:space:]]*#.*$//; s/[[:space:]]+#([[:space:]].*)?$//; s/^[[:space:]]+//; s/[[:space:]]+$//'
}

# check_lines DOC LINE SOURCE: the block's lines (file $block) appear in SOURCE in order.
check_lines() {
    local doc=$1 start=$2 source=$3
    if [ ! -f "$source" ]; then
        fail "$doc:$start: the block names $source, which does not exist"
        return
    fi
    if ! grep -qF "$(basename "$source")" tests/CMakeLists.txt .ci/run; then
        fail "$doc:$start: no test and no CI step runs $source"
        return
    fi
    local missing
    missing=$(awk '
        FNR == NR { if ($0 != "") want[++wanted] = $0; next }
        { have[++had] = $0 }
        END {
            at = 1
            for (i = 1; i <= wanted; i++) {
                while (at <= had && have[at] != want[i] &&
                       !(length(have[at]) > length(want[i]) &&
                         substr(have[at], length(have[at]) - length(want[i])) == " " want[i]))
                    at++
                if (at > had) { print want[i]; exit }
                at++
            }
        }' <(tail -n +2 "$block" | bare) <(bare <"$source"))
    if [ -n "$missing" ]; then
        fail "$doc:$start: this line of the block is not in $source (or not in its order): $missing"
    fi
}

# Prints the anchors of the headings of a Markdown file, as the usual renderers make them.
anchors() {
    sed -n 's/^#\{1,6\} //p' "$1" | tr '[:upper:]' '[:lower:]' | sed 's/[^a-z0-9 _-]//g; s/ /-/g'
}

# check_links DOC: every relative link of DOC leads to a file, and its anchor to a heading.
check_links() {
    local doc=$1 link target anchor
    while IFS= read -r link; do
        link=${link#](}
        link=${link%)}
        case $link in http://* | https://* | mailto:*) continue ;; esac
        target=${link%%#*}
        anchor=""
        [[ "$link" == *"#"* ]] && anchor=${link#*#}
        if [ -z "$target" ]; then
            target=$doc
        else
            target="$(dirname "$doc")/$target"
        fi
        if [ ! -e "$target" ]; then
            fail "$doc: the link ($link) leads to no file"
        elif [ -n "$anchor" ] && ! anchors "$target" | grep -qxF "$anchor"; then
            fail "$doc: the link ($link) names no heading of $target"
        fi
    done < <(grep -o '](\([^)]*\))' "$doc" || true)
}

block=$(mktemp)
trap 'rm -f "$block"' EXIT
for doc in README.md docs/*.md; do
    [ -f "$doc" ] || continue
    inside=0
    previous=""
    number=0
    while IFS= read -r line || [ -n "$line" ]; do
        number=$((number + 1))
        if [ "$inside" -eq 0 ]; then
            if [[ "$line" == '```'* ]]; then
                inside=1
                start=$number
                : >"$block"
            elif [ -z "$previous" ] && [[ "$line" == "    "* || "$line" == $'\t'* ]]; then
                fail "$doc:$number: an indented block; fence it and mark it (# Tested or # Excerpt)"
            fi
        elif [[ "$line" == '```'* ]]; then
            inside=0
            first=$(head -n 1 "$block")
            if [[ "$first" =~ ^"# Tested: lines of "([^[:space:]]+)$ ]]; then
                check_lines "$doc" "$start" "${BASH_REMATCH[1]}"
            elif [[ "$first" != "# Excerpt"* ]]; then
                fail "$doc:$start: the block begins neither '# Tested: lines of FILE' nor '# Excerpt'"
            fi
        else
            printf '%s\n' "$line" >>"$block"
        fi
        previous=$line
    done <"$doc"
    [ "$inside" -eq 0 ] || fail "$doc:$start: a block that is never closed"
    check_links "$doc"
done

[ "$failures" -eq 0 ]
