#!/usr/bin/env bash
# Holds the identifiers the docs quote to the headers that define them: each
# row of the identifier table in docs/windows.md has the value of the names in
# its last column, every identifier of lumisect_ids.h has a row, and every
# GUID written anywhere in the README or docs/ (with braces or without) is one
# the headers define. A class the module defines in its own source
# (src/server/*.h) rather than in lumisect_ids.h counts too, but needs a row
# that names the header it is in.
# Usage: check_identifiers.sh SOURCE_DIR
set -euo pipefail
src="$1"
table="$src/docs/windows.md"

# NAME {GUID} from a header's `inline constexpr TYPE NAME = {...};` lines.
constexpr_ids() {
    tr '\n' ' ' <"$1" | tr ';' '\n' |
        grep 'inline constexpr [A-Z]* [A-Za-z_0-9]* = {' |
        sed -E 's/.*inline constexpr [A-Z]+ ([A-Za-z_0-9]+) = /\1 /' | as_guids
}
as_guids() {
    sed -E 's/0x//g; s/[{},]/ /g' |
        awk 'NF == 12 { printf "%s %s\n", $1, toupper(sprintf("{%s-%s-%s-%s%s-%s%s%s%s%s%s}",
                                 $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12)) }'
}

# NAME {GUID} [HEADER] for every identifier the headers define; HEADER only
# for the module's own ones.
known="$(
    # lumisect_ids.h: one macro per identifier, continued over lines.
    sed -e ':a;/\\$/N;s/\\\n//;ta' "$src/include/lumisect/lumisect_ids.h" |
        grep -E '^#define LUMISECT_[A-Z_]+ +\{' | sed -E 's/^#define //' | as_guids
    constexpr_ids "$src/src/platform/published_ids.h"
    for header in "$src"/src/server/*.h; do
        constexpr_ids "$header" | sed "s|\$| ${header#"$src/"}|"
    done
)"
if [[ $(wc -l <<<"$known") -lt 9 ]]; then
    echo "could not read the identifiers from the headers" >&2
    exit 1
fi
value_of() { awk -v n="$1" '$1 == n { print $2 }' <<<"$known"; }
header_of() { awk -v n="$1" '$1 == n { print $3 }' <<<"$known"; }

failed=0
fail() {
    echo "$1" >&2
    failed=1
}

# The table: rows whose value column holds GUIDs; values and names pair up
# in order.
rows=0
while IFS= read -r line; do
    IFS='|' read -r -a cells <<<"$line"
    values=($(grep -oE '\{[0-9A-Fa-f-]{36}\}' <<<"${cells[3]:-}" || true))
    names=($(grep -oE '`[A-Za-z_0-9]+`' <<<"${cells[4]:-}" | tr -d '`' || true))
    if [[ ${#values[@]} -eq 0 ]]; then
        continue
    fi
    rows=$((rows + 1))
    if [[ ${#values[@]} -ne ${#names[@]} ]]; then
        fail "windows.md: ${#values[@]} values but ${#names[@]} names in: $line"
        continue
    fi
    for i in "${!names[@]}"; do
        want="$(value_of "${names[$i]}")"
        header="$(header_of "${names[$i]}")"
        if [[ -z "$want" ]]; then
            fail "windows.md: ${names[$i]} is defined in none of the headers"
        elif [[ "${values[$i]^^}" != "$want" ]]; then
            fail "windows.md: ${names[$i]} is $want in the headers, not ${values[$i]}"
        elif [[ -n "$header" && "$line" != *"\`$header\`"* ]]; then
            fail "windows.md: the row of ${names[$i]} does not say it is in $header"
        fi
    done
done < <(grep -E '^\| `' "$table")
if [[ $rows -eq 0 ]]; then
    fail "windows.md: no identifier table found"
fi

# Every identifier of the module has a row, with its value.
while read -r name value header; do
    if [[ "$name" == LUMISECT_* || -n "$header" ]] &&
        ! grep -E '^\| `' "$table" | grep -iF -- "$value" | grep -qF "\`$name\`"; then
        fail "windows.md: the identifier table has no row for $name"
    fi
done <<<"$known"

# Every GUID quoted anywhere is a defined one (registry paths spell some
# without braces).
while IFS=: read -r file lineno guid; do
    if ! grep -qF " {${guid^^}}" <<<"$known"; then
        fail "$file:$lineno: $guid is not an identifier the headers define"
    fi
done < <(grep -noE '[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}' \
    "$src/README.md" "$src"/docs/*.md)

if [[ $failed -eq 0 ]]; then
    echo "identifiers in the docs agree with the headers ($rows table rows)"
fi
exit $failed
