#!/usr/bin/env bash
# Runs a command with an X server of its own: Xvfb on a display it picks
# itself, named to the command in LUMISECT_WINE_DISPLAY (and DISPLAY), and
# stopped when the command ends. With --wait-prefix DIR, the Wine server of
# that prefix is waited for first, so that nothing of Wine's outlives the
# display it was drawing on.
#   with-display.sh [--wait-prefix DIR] COMMAND [ARGS...]
set -uo pipefail

wait_prefix=""
if [[ "${1:-}" == --wait-prefix ]]; then
    wait_prefix="$2"
    shift 2
fi
if [[ $# -eq 0 ]]; then
    echo "usage: with-display.sh [--wait-prefix DIR] COMMAND [ARGS...]" >&2
    exit 2
fi
command -v Xvfb >/dev/null || { echo "with-display: Xvfb is not installed (package xvfb)" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/with-display-XXXXXX")"
xvfb_pid=""
stop() {
    if [[ -n "$xvfb_pid" ]]; then
        kill "$xvfb_pid" 2>/dev/null
        wait "$xvfb_pid" 2>/dev/null
    fi
    rm -rf "$work"
}
trap stop EXIT

# Xvfb writes the number of the display it found free once it listens.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$work/display" \
    >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 100); do
    [[ -s "$work/display" ]] && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.1
done
if [[ ! -s "$work/display" ]]; then
    echo "with-display: Xvfb did not start:" >&2
    cat "$work/xvfb.log" >&2
    exit 1
fi
display=":$(tr -d '[:space:]' <"$work/display")"
export LUMISECT_WINE_DISPLAY="$display" DISPLAY="$display"

"$@"
rc=$?
if [[ -n "$wait_prefix" && -d "$wait_prefix" ]]; then
    WINEPREFIX="$wait_prefix" wineserver -w
fi
exit "$rc"
