# SPDX-License-Identifier: Apache-2.0
# Reads the Debian archive's address from the system's apt sources. Source it; do not run it.

# debian_archive_uri [DEB822_FILE [ONE_LINE_FILE]]: prints the first http(s) archive address of the
# sources, security archives left out. The deb822 file (default
# /etc/apt/sources.list.d/debian.sources, "URIs:" fields) is read first, then the one-line file
# (default /etc/apt/sources.list, "deb [options] URI suite components" lines); a missing file is
# skipped. Prints nothing when neither has one.
debian_archive_uri() {
    local deb822="${1:-/etc/apt/sources.list.d/debian.sources}"
    local one_line="${2:-/etc/apt/sources.list}"
    {
        [ ! -r "$deb822" ] || awk '
            tolower($1) == "uris:" { for (i = 2; i <= NF; i++) print $i }
        ' "$deb822"
        [ ! -r "$one_line" ] || awk '
            $1 == "deb" || $1 == "deb-src" {
                i = 2
                if ($i ~ /^\[/) {
                    while (i <= NF && $i !~ /\]$/) i++
                    i++
                }
                if (i <= NF) print $i
            }
        ' "$one_line"
    } | awk '/^https?:\/\// && !/-security/ { print; exit }'
}
