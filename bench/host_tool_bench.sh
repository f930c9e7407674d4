#!/usr/bin/env bash
# Frames per second of the host tool from raw YUY2 to raw YUY2, against
# ffmpeg doing the same posterize with lutyuv on the same file in the same
# run; then the tool's peak resident memory on a short and a long clip.
#
#   bash bench/host_tool_bench.sh [path/to/lumisect]   (default build/native/tools/lumisect)
# Environment: FRAMES (120), RUNS (3, best of), WORK (a temporary directory,
# under /dev/shm when there is one).
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
tool="$(realpath "${1:-build/native/tools/lumisect}")"
frames="${FRAMES:-120}"
runs="${RUNS:-3}"
# Memory-backed by default: on a shared machine, disk write-back of other
# jobs would decide the figures more than either program does.
if [[ -z "${WORK:-}" && -d /dev/shm && -w /dev/shm ]]; then
    work="$(mktemp -d /dev/shm/lumisect-bench.XXXXXX)"
else
    work="${WORK:-$(mktemp -d)}"
fi
trap 'rm -rf "$work"' EXIT
export LUMISECT_REGISTRY="$work/store.reg" # never the user's settings

[[ -x "$tool" ]] || { echo "bench: $tool is not built" >&2; exit 1; }

in="$work/in.yuy2"
ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=1920x1080:rate=25" -frames:v "$frames" \
    -pix_fmt yuyv422 -f rawvideo "$in"

# Best wall time of $runs runs of a command, in seconds. The outputs of the
# last run go first, untimed: freeing half a gigabyte of an old file is no
# part of either program's work on the frames.
best_time() {
    local best="" t0 t1 s
    for ((i = 0; i < runs; i++)); do
        rm -f "$work"/out_*.yuy2
        t0=$(date +%s.%N)
        "$@" >/dev/null 2>&1
        t1=$(date +%s.%N)
        s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
        if [[ -z "$best" ]] || awk -v s="$s" -v b="$best" 'BEGIN { exit !(s < b) }'; then best=$s; fi
    done
    echo "$best"
}

# Warm the page cache so that both read the file from memory.
cat "$in" >/dev/null

t_tool=$(best_time "$tool" -q --raw 1920x1080 --scale 100 --intensity 100 "$in" "$work/out_tool.yuy2")
t_ff=$(best_time ffmpeg -nostdin -v error -y -f rawvideo -pix_fmt yuyv422 -s 1920x1080 -i "$in" \
    -vf "lutyuv=y=bitand(val\,128)+63" -f rawvideo "$work/out_ffmpeg.yuy2")

fps_tool=$(awk -v n="$frames" -v t="$t_tool" 'BEGIN { print n / t }')
fps_ff=$(awk -v n="$frames" -v t="$t_ff" 'BEGIN { print n / t }')
printf 'frames: %d at 1920x1080, best of %d runs\n' "$frames" "$runs"
printf 'lumisect: %8.1f fps (%.3f s)\n' "$fps_tool" "$t_tool"
printf 'ffmpeg:   %8.1f fps (%.3f s)\n' "$fps_ff" "$t_ff"
printf 'ratio:    %8.2f x ffmpeg\n' "$(awk -v a="$fps_tool" -v b="$fps_ff" 'BEGIN { print a / b }')"
rm -f "$in" "$work"/out_*.yuy2

# Peak resident memory: the tool holds a fixed number of frames, so a
# hundred times more frames must not cost more than a few frames' worth.
peak_kb() {
    /usr/bin/time -f '%M' "$tool" -q --raw 640x360 "$1" "$work/out.yuy2" 2>&1 >/dev/null | tail -n 1
}
for n in 30 3000; do
    ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=640x360:rate=25" -frames:v "$n" \
        -pix_fmt yuyv422 -f rawvideo "$work/clip$n.yuy2"
done
short=$(peak_kb "$work/clip30.yuy2")
long=$(peak_kb "$work/clip3000.yuy2")
frame_kb=$((640 * 360 * 2 / 1024))
printf 'peak RSS:   30 frames %d KiB, 3000 frames %d KiB (difference %d KiB; one frame is %d KiB)\n' \
    "$short" "$long" $((long - short)) "$frame_kb"
