#!/usr/bin/env bash
# Runs a Windows program under Wine in a throwaway prefix, without a display
# unless LUMISECT_WINE_DISPLAY names one.
#   wine-run.sh [--arch win32|win64] [--prefix DIR] PROGRAM [ARGS...]
# The architecture (default win32) is fixed when the prefix is made; a win64
# prefix runs 64-bit and 32-bit programs. ctest starts many of these at once,
# so the prefix is created once under a lock. A program that Wine lets crash
# after GoogleTest's full pass, or fails having written nothing, runs once
# more (see exit-crash-retry.sh).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
arch=win32
prefix=""
while [[ $# -gt 0 ]]; do
    case "$1" in
    --arch)
        arch="$2"
        shift 2
        ;;
    --prefix)
        prefix="$2"
        shift 2
        ;;
    *) break ;;
    esac
done
if [[ $# -eq 0 || ( "$arch" != win32 && "$arch" != win64 ) ]]; then
    echo "usage: wine-run.sh [--arch win32|win64] [--prefix DIR] PROGRAM [ARGS...]" >&2
    exit 2
fi
prefix="${prefix:-$here/../build/$arch/wineprefix}"

mkdir -p "$(dirname "$prefix")"
prefix="$(cd "$(dirname "$prefix")" && pwd)/$(basename "$prefix")"

export WINEPREFIX="$prefix"
# Wine wants a home directory; CI may not provide one.
export HOME="${HOME:-$(dirname "$prefix")}"
export WINEDEBUG=-all
export WINEARCH="$arch"
# No mono/gecko installer prompts, no desktop menu entries in $HOME.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY
# A test that shows windows brings an X server of its own and names it here.
if [[ -n "${LUMISECT_WINE_DISPLAY:-}" ]]; then
    export DISPLAY="$LUMISECT_WINE_DISPLAY"
fi

ready="$prefix/.lumisect-ready"
if [[ ! -f "$ready" ]]; then
    exec 9>"$prefix.lock"
    flock 9
    if [[ ! -f "$ready" ]]; then
        rm -rf "$prefix"
        wineboot --init >/dev/null 2>&1
        # The registry is written when the server exits; wait so the prefix is
        # complete before anyone uses it.
        wineserver -w
        touch "$ready"
    fi
    flock -u 9
    exec 9>&-
fi

# In a 64-bit prefix a 64-bit program goes straight to the 64-bit loader:
# /usr/bin/wine would start the 32-bit one, which hands it over, and that
# takes twice as long and now and then fails to start the program at all.
is_pe32plus() {
    [[ -f "$1" ]] || return 1
    local offset machine
    offset=$(od -An -tu4 -j60 -N4 "$1" 2>/dev/null | tr -d ' ')
    [[ -n "$offset" ]] || return 1
    machine=$(od -An -tx2 -j$((offset + 4)) -N2 "$1" 2>/dev/null | tr -d ' ')
    [[ "$machine" == 8664 ]]
}
wine64_loader=/usr/lib/wine/wine64
loader=wine
if [[ "$arch" == win64 && -x "$wine64_loader" ]] && is_pe32plus "$1"; then
    loader="$wine64_loader"
fi
exec bash "$here/exit-crash-retry.sh" "$loader" "$@"
