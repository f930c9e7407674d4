#!/usr/bin/env bash
# gst-launch-1.0 reading 1080p I420 (or another format) from a raw file in
# memory: through the element as it is, through `videoconvert ! YUY2 !
# lumisect ! videoconvert` back to the same format (what a pipeline needed
# when the element took YUY2 only), and with no element; interleaved runs,
# medians, and the time each pipeline adds to the one without an element as
# a ratio of the converting pipeline's.
#
#   bash bench/gstreamer/formats_bench.sh [build/native]
# Environment: FORMAT (I420), FRAMES (100), RUNS (5), SCALE and INTENSITY
# (100, 100), WORK (a temporary folder, under /dev/shm if it can).
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/../.."
build="$(realpath "${1:-build/native}")"
format="${FORMAT:-I420}"
frames="${FRAMES:-100}"
runs="${RUNS:-5}"
scale="${SCALE:-100}"
intensity="${INTENSITY:-100}"
plugins="$build/gstreamer-1.0"
[[ -f "$plugins/libgstlumisect.so" ]] || { echo "bench: $plugins is not built" >&2; exit 1; }
source "bench/scratch.sh"
bench_scratch gst-bench
export GST_PLUGIN_PATH_1_0="$plugins" GST_REGISTRY_1_0="$work/registry.bin"
# The effect's product root of this run's own (not a name the shell exports).
with_root=(env "__@@0C025CFF_37A9_4908_9323_15FA0E0D5E06_4=Software\\LumisectBench")

caps="video/x-raw,format=$format,width=1920,height=1080,framerate=25/1"
clip="$work/clip.raw"
gst-launch-1.0 -q videotestsrc num-buffers="$frames" pattern=smpte ! "$caps" ! \
    filesink location="$clip"
frame_bytes=$(($(stat -c %s "$clip") / frames))

run() { # elements between the parser and the sink...; prints the wall time in seconds
    local start end
    start=$(date +%s.%N)
    "${with_root[@]}" gst-launch-1.0 -q filesrc location="$clip" blocksize="$frame_bytes" ! \
        rawvideoparse format="$(tr '[:upper:]' '[:lower:]' <<<"$format")" width=1920 \
        height=1080 framerate=25/1 ! "$@" fakesink sync=false >/dev/null
    end=$(date +%s.%N)
    awk -v a="$start" -v b="$end" 'BEGIN { print b - a }'
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

element=(lumisect scale="$scale" intensity="$intensity" !)
run >/dev/null # warm the caches and the registry
none=() direct=() converted=()
for ((r = 0; r < runs; r++)); do
    none+=("$(run)")
    direct+=("$(run "${element[@]}")")
    converted+=("$(run videoconvert ! video/x-raw,format=YUY2 ! "${element[@]}" videoconvert ! \
        "video/x-raw,format=$format" !)")
done
tn=$(printf '%s\n' "${none[@]}" | median)
td=$(printf '%s\n' "${direct[@]}" | median)
tc=$(printf '%s\n' "${converted[@]}" | median)
awk -v n="$tn" -v d="$td" -v c="$tc" -v f="$frames" -v fmt="$format" -v r="$runs" \
    -v m="$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')" \
    -v cores="$(nproc)" 'BEGIN {
    printf "machine: %s, %s cores; %s 1920x1080, %d frames, median of %d runs\n", m, cores, fmt, f, r
    printf "no element                 %8.3f s\n", n
    printf "lumisect on %-14s %8.3f s  adds %.3f s\n", fmt, d, d - n
    printf "videoconvert around it     %8.3f s  adds %.3f s\n", c, c - n
    if (c - n > 0)
        printf "time added, direct / converting: %.2f\n", (d - n) / (c - n)
}'
