# A scratch Wine prefix for the installers' build and tests, sourced:
#   prefix_init DIR win32|win64   make a fresh prefix there and use it
#   prefix_wine PROGRAM [ARGS...] run a program in it (64-bit ones on the
#                                 64-bit loader), without a display
#   prefix_snapshot DIR           the registry files as they stand, written
#                                 out first, copied to DIR
#   prefix_path WINDOWS_PATH      the Unix path of C:\... in the prefix
# Never the user's own prefix: everything happens under DIR.

prefix_init() {
    local dir="$1" arch="$2"
    rm -rf "$dir"
    mkdir -p "$(dirname "$dir")"
    export WINEPREFIX
    WINEPREFIX="$(cd "$(dirname "$dir")" && pwd)/$(basename "$dir")"
    export WINEARCH="$arch" WINEDEBUG=-all
    # No mono/gecko prompts, no menu entries.
    export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
    export HOME="${HOME:-$(dirname "$WINEPREFIX")}"
    unset DISPLAY WAYLAND_DISPLAY
    wineboot --init >/dev/null 2>&1 || return 1
    wineserver -w
    # Wine settles some keys of its own on the start after the first; a base
    # taken after that differs from later states only by what they did.
    wine cmd /c exit >/dev/null 2>&1
    wineserver -w
}

prefix_wine() {
    local loader=wine
    if [[ "$WINEARCH" == win64 && -x /usr/lib/wine/wine64 && -f "$1" ]] &&
        [[ "$(od -An -tx2 -j$(($(od -An -tu4 -j60 -N4 "$1" | tr -d ' ') + 4)) -N2 "$1" |
            tr -d ' ')" == 8664 ]]; then
        loader=/usr/lib/wine/wine64
    fi
    "$loader" "$@"
}

prefix_snapshot() {
    wineserver -w
    mkdir -p "$1"
    cp "$WINEPREFIX/system.reg" "$WINEPREFIX/user.reg" "$1/"
}

prefix_path() {
    local rest="${1#[Cc]:}"
    printf '%s/drive_c%s\n' "$WINEPREFIX" "$(tr '\\' / <<<"$rest")"
}
