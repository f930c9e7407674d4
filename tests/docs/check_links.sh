#!/usr/bin/env bash
# Every relative link of the README and docs/ reaches a file of the tree and,
# where it names one, a heading of that file (as the web view spells anchors:
# lower case, punctuation dropped, spaces as hyphens).
# Usage: check_links.sh SOURCE_DIR
set -euo pipefail
src="$1"

anchors_of() {
    grep -E '^#{1,6} ' "$1" | sed -E 's/^#+ +//' | tr 'A-Z' 'a-z' |
        sed -E 's/[^a-z0-9 _-]//g; s/ /-/g'
}

failed=0
links=0
for md in "$src/README.md" "$src"/docs/*.md; do
    while IFS=: read -r lineno target; do
        links=$((links + 1))
        path="${target%%#*}"
        anchor=""
        [[ "$target" == *"#"* ]] && anchor="${target#*#}"
        file="$md"
        [[ -n "$path" ]] && file="$(dirname "$md")/$path"
        if [[ ! -e "$file" ]]; then
            echo "$md:$lineno: $target: no such file" >&2
            failed=1
        elif [[ -n "$anchor" ]] && ! anchors_of "$file" | grep -qx -- "$anchor"; then
            echo "$md:$lineno: $target: no such heading" >&2
            failed=1
        fi
    done < <(grep -noE '\]\([^)[:space:]]+\)' "$md" | sed -E 's/\]\(([^)]*)\)$/\1/' |
        grep -vE ':(https?|mailto):' || true)
done
if [[ $links -eq 0 ]]; then
    echo "no links found" >&2
    exit 1
fi
[[ $failed -eq 0 ]] && echo "$links links reach their files and headings"
exit $failed
