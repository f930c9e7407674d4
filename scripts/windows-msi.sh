#!/usr/bin/env bash
# The Windows Installer packages: build/dist/Lumisect-<version>-x64.msi (64-bit
# Windows: the 64-bit and the 32-bit modules) and Lumisect-<version>-x86.msi
# (32-bit Windows), from the win64 and win32 builds, which are brought up to
# date first. Not signed.
# Usage: scripts/windows-msi.sh [x64|x86...]   (default: both)
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
src="$PWD"

packages=("$@")
[[ ${#packages[@]} -gt 0 ]] || packages=(x64 x86)
version="$(sed -n 's/^project(Lumisect VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"

# Each tree's shipped files, as its configuration lists them.
build_tree() {
    local preset="$1" list
    cmake --preset "$preset" >/dev/null
    list="$src/build/$preset/windows-files.txt"
    mapfile -t files < <(cut -f3 "$list" | sed "s|^$src/build/$preset/||")
    cmake --build --preset "$preset" --target "${files[@]}"
}
need32=0 need64=0
for p in "${packages[@]}"; do
    case "$p" in
    x64) need32=1 need64=1 ;;
    x86) need32=1 ;;
    *) echo "windows-msi: $p is not x64 or x86" >&2; exit 2 ;;
    esac
done
[[ $need32 -eq 0 ]] || build_tree win32
[[ $need64 -eq 0 ]] || build_tree win64

mkdir -p build/dist
for p in "${packages[@]}"; do
    trees=(--tree32 build/win32)
    [[ "$p" == x64 ]] && trees+=(--tree64 build/win64)
    bash packaging/msi/build-msi.sh --arch "$p" "${trees[@]}" \
        --out "build/dist/Lumisect-$version-$p.msi"
done
