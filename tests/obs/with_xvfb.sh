#!/usr/bin/env bash
# Runs a command with DISPLAY on an X server of its own: Xvfb picks a display
# no other server holds (-displayfd), and is stopped when the command ends.
# Usage: with_xvfb.sh COMMAND [ARG...]
set -euo pipefail

dir="$(mktemp -d "${TMPDIR:-/tmp}/lumisect-xvfb-XXXXXX")"
xvfb=
cleanup() {
    if [[ -n "$xvfb" ]]; then
        kill "$xvfb" 2>/dev/null || true
        wait "$xvfb" 2>/dev/null || true
    fi
    rm -rf "$dir"
}
trap cleanup EXIT

Xvfb -displayfd 3 -nolisten tcp -screen 0 640x480x24 3>"$dir/display" 2>"$dir/xvfb.log" &
xvfb=$!
for _ in $(seq 200); do
    [[ -s "$dir/display" ]] && break
    if ! kill -0 "$xvfb" 2>/dev/null; then
        cat "$dir/xvfb.log" >&2
        echo "with_xvfb: Xvfb did not start" >&2
        exit 1
    fi
    sleep 0.05
done
[[ -s "$dir/display" ]] || { echo "with_xvfb: Xvfb named no display" >&2; exit 1; }
export DISPLAY=":$(head -n 1 "$dir/display")"
"$@"
