#!/usr/bin/env bash
# The host tool against ffmpeg doing the same job in the same run, as ratios
# of medians of interleaved runs:
#   - 1080p H.264 + AAC to FFV1 in Matroska, all streams kept, against
#     ffmpeg -map 0 -c copy -c:v ffv1 (the tool's FFV1 options) -vf lutyuv;
#   - the same to libx264 in MP4 (the same encoder settings);
#   - raw YUY2 to raw YUY2 against cp of the same file;
#   - peak resident memory on a 30-frame and a 3000-frame 640x360 clip.
#
#   bash bench/host_tool_bench.sh [path/to/lumisect]   (default build/native/tools/lumisect)
# Environment: FRAMES (250 frames of 1080p), RUNS (5), THREADS (all cores),
# WORK (a temporary directory, under /dev/shm when there is one).
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
tool="$(realpath "${1:-build/native/tools/lumisect}")"
frames="${FRAMES:-250}"
runs="${RUNS:-5}"
threads="${THREADS:-$(nproc)}"
source "bench/scratch.sh"
bench_scratch bench

[[ -x "$tool" ]] || { echo "bench: $tool is not built" >&2; exit 1; }

# The tool's FFV1 settings: version 3, slices by threads (see tools/lumisect/remux.cpp).
slices=24
for n in 4 6 9 12 16 24; do
    if ((n >= threads)); then slices=$n; break; fi
done
# One encoder thread per slice at least.
ffv1=(-c:v ffv1 -level 3 -slices "$slices" -threads $((slices > threads ? slices : threads)))
x264=(-c:v libx264 -threads "$threads")
# Intensity 100 clears 7 low bits; the tool's MMX kernel adds half a step.
lut="lutyuv=y=bitand(val\,128)+63:u=val:v=val"

seconds() { # runs "$@" once, prints its wall time
    local t0 t1
    rm -f "$work"/out_*
    t0=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    t1=$(date +%s.%N)
    awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }'
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Interleaved runs of two commands (separated by ---); prints both medians.
race() {
    local a=() b=() seen=0 ta=() tb=()
    for x in "$@"; do
        if [[ $x == --- ]]; then seen=1; elif ((seen)); then b+=("$x"); else a+=("$x"); fi
    done
    for ((i = 0; i < runs; i++)); do
        ta+=("$(seconds "${a[@]}")")
        tb+=("$(seconds "${b[@]}")")
    done
    echo "$(printf '%s\n' "${ta[@]}" | median) $(printf '%s\n' "${tb[@]}" | median)"
}

report() { # name frames tool-seconds other-seconds other-name
    awk -v n="$1" -v f="$2" -v a="$3" -v b="$4" -v o="$5" 'BEGIN {
        printf "%-28s lumisect %7.1f fps  %-6s %7.1f fps  ratio %.2f\n", n, f / a, o, f / b, b / a }'
}

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg); $runs interleaved runs each, medians; threads $threads"

in="$work/in.mp4"
ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=1920x1080:rate=25" -f lavfi \
    -i "sine=f=440:r=48000" -frames:v "$frames" -c:v libx264 -preset fast -pix_fmt yuv420p \
    -c:a aac -shortest "$in"
cat "$in" >/dev/null

read -r a b < <(race "$tool" -q --threads "$threads" --scale 100 --intensity 100 "$in" \
    "$work/out_tool.mkv" --- ffmpeg -nostdin -v error -y -threads "$threads" -i "$in" -map 0 \
    -c copy "${ffv1[@]}" -vf "$lut" "$work/out_ff.mkv")
report "H.264 to FFV1 (Matroska)" "$frames" "$a" "$b" ffmpeg
read -r a b < <(race "$tool" -q --threads "$threads" --codec libx264 --scale 100 --intensity 100 \
    "$in" "$work/out_tool.mp4" --- ffmpeg -nostdin -v error -y -threads "$threads" -i "$in" \
    -map 0 -c copy "${x264[@]}" -vf "$lut" "$work/out_ff.mp4")
report "H.264 to libx264 (MP4)" "$frames" "$a" "$b" ffmpeg

raw="$work/in.yuy2"
ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=1920x1080:rate=25" -frames:v 120 \
    -pix_fmt yuyv422 -f rawvideo "$raw"
cat "$raw" >/dev/null
read -r a b < <(race "$tool" -q --raw 1920x1080 --scale 100 --intensity 100 "$raw" \
    "$work/out_tool.yuy2" --- cp "$raw" "$work/out_cp.yuy2")
report "raw YUY2 to raw YUY2" 120 "$a" "$b" cp
rm -f "$in" "$raw" "$work"/out_*

# Peak resident memory: the tool holds a fixed number of frames, so a
# hundred times more frames must not cost more than a few frames' worth.
peak_kb() {
    /usr/bin/time -f '%M' "$@" 2>&1 >/dev/null | tail -n 1
}
for n in 30 3000; do
    ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=640x360:rate=25" -frames:v "$n" \
        -pix_fmt yuyv422 -f rawvideo "$work/clip$n.yuy2"
    ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=640x360:rate=25" -f lavfi \
        -i "sine=r=48000" -frames:v "$n" -c:v libx264 -preset ultrafast -pix_fmt yuv420p \
        -c:a aac -shortest "$work/clip$n.mp4"
done
frame_kb=$((640 * 360 * 2 / 1024))
for kind in raw media; do
    if [[ $kind == raw ]]; then
        short=$(peak_kb "$tool" -q --raw 640x360 "$work/clip30.yuy2" "$work/out.yuy2")
        long=$(peak_kb "$tool" -q --raw 640x360 "$work/clip3000.yuy2" "$work/out.yuy2")
    else
        short=$(peak_kb "$tool" -q --threads "$threads" "$work/clip30.mp4" "$work/out.mkv")
        long=$(peak_kb "$tool" -q --threads "$threads" "$work/clip3000.mp4" "$work/out.mkv")
    fi
    printf 'peak RSS (%s): 30 frames %d KiB, 3000 frames %d KiB (difference %d KiB; one YUY2 frame is %d KiB)\n' \
        "$kind" "$short" "$long" $((long - short)) "$frame_kb"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
