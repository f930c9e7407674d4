#!/usr/bin/env bash
# Builds one Windows Installer package from built Windows trees:
#   build-msi.sh --arch x64|x86 --tree32 DIR [--tree64 DIR] --out FILE
#                [--version V] [--work DIR] [--mark TEXT]
# x64: for 64-bit Windows, the 64-bit modules in Program Files\Lumisect and
# the 32-bit ones in Program Files (x86)\Lumisect; x86: for 32-bit Windows,
# the 32-bit ones in Program Files\Lumisect. Each tree lists its files in
# windows-files.txt (written when it is configured).
#
# The registry rows are not written by hand: the modules, stripped as they
# ship, are put where the package puts them in a scratch Wine prefix and
# registered with regsvr32, one at a time, 32-bit first; what each
# registration added is what its component writes. --mark appends TEXT to
# every module, to tell one build's files from another's.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
src="$(cd "$here/../.." && pwd)"
source "$here/prefix.sh"

arch="" tree32="" tree64="" out="" version="" work="" mark=""
while [[ $# -gt 0 ]]; do
    case "$1" in
    --arch) arch="$2" ;;
    --tree32) tree32="$2" ;;
    --tree64) tree64="$2" ;;
    --out) out="$2" ;;
    --version) version="$2" ;;
    --work) work="$2" ;;
    --mark) mark="$2" ;;
    *) echo "build-msi: unknown argument $1" >&2; exit 2 ;;
    esac
    shift 2
done
if [[ "$arch" != x64 && "$arch" != x86 ]] || [[ -z "$tree32" || -z "$out" ]] ||
    [[ "$arch" == x64 && -z "$tree64" ]]; then
    echo "usage: build-msi.sh --arch x64|x86 --tree32 DIR [--tree64 DIR] --out FILE" \
        "[--version V] [--work DIR] [--mark TEXT]" >&2
    exit 2
fi
[[ -n "$version" ]] ||
    version="$(sed -n 's/^project(Lumisect VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")"
if [[ -z "$work" ]]; then
    work="$(mktemp -d "${TMPDIR:-/tmp}/lumisect-msi-XXXXXX")"
    trap 'rm -rf "$work"' EXIT
fi
rm -rf "$work"
mkdir -p "$work/stage" "$work/reg" "$work/intended" "$work/built"
work="$(cd "$work" && pwd)"

bitness_list=(32)
[[ "$arch" == x64 ]] && bitness_list=(32 64)
manifest="$work/manifest.txt"
: >"$manifest"

# Stage each tree's files as they ship: modules stripped (and marked), type
# libraries as built.
for bits in "${bitness_list[@]}"; do
    if [[ $bits == 32 ]]; then tree="$tree32" tools=i686-w64-mingw32; else tree="$tree64" tools=x86_64-w64-mingw32; fi
    list="$tree/windows-files.txt"
    [[ -f "$list" ]] || { echo "build-msi: $list missing (configure the tree first)" >&2; exit 1; }
    dir="$work/stage/x$bits"
    mkdir -p "$dir"
    while IFS=$'\t' read -r kind name path; do
        [[ -f "$path" ]] || { echo "build-msi: $path missing (build the tree first)" >&2; exit 1; }
        case "$kind" in
        module)
            "$tools-objcopy" --strip-all "$path" "$dir/$name"
            [[ -z "$mark" ]] || printf '%s' "$mark" >>"$dir/$name"
            printf '%s\tEffect\t.\t%s\t%s\tmodule\n' "$bits" "$name" "stage/x$bits/$name" >>"$manifest"
            ;;
        typelib)
            cp "$path" "$dir/$name"
            printf '%s\tIntegration\t.\t%s\t%s\n' "$bits" "$name" "stage/x$bits/$name" >>"$manifest"
            ;;
        *) echo "build-msi: $list: unknown kind $kind" >&2; exit 1 ;;
        esac
    done <"$list"
done
# The headers once, in the folder of the package's own bitness. (wixl takes
# sources relative to the folder it runs in.)
header_bits="${bitness_list[-1]}"
mkdir -p "$work/stage/include"
for h in "$src"/include/lumisect/*.h "$src"/include/lumisect/*.hpp; do
    cp "$h" "$work/stage/include/"
    printf '%s\tIntegration\tinclude/lumisect\t%s\t%s\n' "$header_bits" "$(basename "$h")" \
        "stage/include/$(basename "$h")" >>"$manifest"
done

# Register the modules where the package installs them, and see what each
# registration writes.
if [[ "$arch" == x64 ]]; then
    prefix_init "$work/prefix" win64
    declare -A folder=([64]='C:\Program Files\Lumisect' [32]='C:\Program Files (x86)\Lumisect')
else
    prefix_init "$work/prefix" win32
    declare -A folder=([32]='C:\Program Files\Lumisect')
fi
prefix_snapshot "$work/reg/base"
steps=()
for bits in "${bitness_list[@]}"; do
    target="$(prefix_path "${folder[$bits]}")"
    mkdir -p "$target"
    while IFS=$'\t' read -r b feature sub name source kind; do
        [[ "$b" == "$bits" && "$kind" == module ]] || continue
        cp "$work/$source" "$target/$name"
        if ! prefix_wine regsvr32 /s "${folder[$bits]}\\$name"; then
            echo "build-msi: regsvr32 fails on the $bits-bit $name" >&2
            exit 1
        fi
        prefix_snapshot "$work/reg/x$bits-$name"
        steps+=(--step "$bits:$name=$work/reg/x$bits-$name")
    done <"$manifest"
done
wineserver -k 2>/dev/null || true
rm -rf "$work/prefix"

python3 "$here/msi_registry.py" generate --arch "$arch" --version "$version" \
    --manifest "$manifest" --base "$work/reg/base" "${steps[@]}" \
    --wxs "$work/Lumisect.wxs" --table "$work/intended/Registry.idt" 2>&1 ||
    { echo "build-msi: the registry rows could not be derived" >&2; exit 1; }

(cd "$work" && wixl -a "$arch" -o Lumisect.msi Lumisect.wxs)
# wixl writes binary data as text and cannot write an empty key: once what
# it built is checked to be the rest of the intended table, the intended
# table replaces it.

(cd "$work/built" && msiinfo export "$work/Lumisect.msi" Registry >Registry.idt)
python3 "$here/msi_registry.py" mend --built "$work/built/Registry.idt" \
    --intended "$work/intended/Registry.idt" ||
    { echo "build-msi: wixl's Registry table is not the intended one" >&2; exit 1; }
msibuild "$work/Lumisect.msi" -i "$work/intended/Registry.idt"
msiinfo export "$work/Lumisect.msi" Registry >"$work/built/Mended.idt"
if ! diff <(tail -n +4 "$work/built/Mended.idt" | tr -d '\r' | sort) \
    <(tail -n +4 "$work/intended/Registry.idt" | tr -d '\r' | sort); then
    echo "build-msi: the mended Registry table is not the intended one" >&2
    exit 1
fi

mkdir -p "$(dirname "$out")"
cp "$work/Lumisect.msi" "$out"
echo "build-msi: $out ($arch, version $version, $(($(wc -l <"$work/intended/Registry.idt") - 3)) registry rows)"
