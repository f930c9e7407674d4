#!/usr/bin/env bash
# melt rendering a 1080p YUY2 clip to the null consumer: with the lumisect
# filter, with MLT's own brightness at level=0.5 (at its default level it does
# nothing) and with no filter, all at the same thread count; interleaved
# runs, medians, and frame rates as ratios to brightness's and to no filter's.
#
#   bash bench/mlt/melt_bench.sh [build/native]
# Environment: FRAMES (100), RUNS (5), THREADS (MLT's render threads, given as
# real_time=-THREADS, so that no frame is dropped; default 4, which with the
# consumer's own thread makes the five seen with real_time=-4), SCALE and
# INTENSITY (100, 100), WORK (a temporary folder, under /dev/shm if it can).
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/../.."
build="$(realpath "${1:-build/native}")"
frames="${FRAMES:-100}"
runs="${RUNS:-5}"
threads="${THREADS:-4}"
scale="${SCALE:-100}"
intensity="${INTENSITY:-100}"
module="$build/mlt-7/libmltlumisect.so"
[[ -f "$module" ]] || { echo "bench: $module is not built" >&2; exit 1; }
source "bench/scratch.sh"
bench_scratch mlt-bench
# The effect's product root of this run's own (not a name the shell exports).
with_root=(env "__@@0C025CFF_37A9_4908_9323_15FA0E0D5E06_4=Software\\LumisectBench")

# MLT sees the system's modules and ours.
mkdir -p "$work/repository" "$work/data"
ln -s "$(pkg-config --variable=moduledir mlt-framework-7)"/* "$work/repository/"
ln -s "$module" "$work/repository/libmltlumisect.so"
ln -s "$(pkg-config --variable=mltdatadir mlt-framework-7)"/* "$work/data/"
ln -s "$PWD/tools/mlt" "$work/data/lumisect"
export MLT_REPOSITORY="$work/repository" MLT_DATA="$work/data"

cat >"$work/profile" <<PROFILE
description=1080p25
frame_rate_num=25
frame_rate_den=1
width=1920
height=1080
progressive=1
sample_aspect_num=1
sample_aspect_den=1
display_aspect_num=16
display_aspect_den=9
colorspace=709
PROFILE
clip="$work/clip.avi"
ffmpeg -v error -f lavfi -i "testsrc2=size=1920x1080:rate=25" -frames:v "$frames" \
    -c:v rawvideo -pix_fmt yuyv422 -y "$clip"

realtime=$((-threads))
render() { # filter arguments...; prints the wall time in seconds
    local start end
    start=$(date +%s.%N)
    "${with_root[@]}" melt -quiet -profile "$work/profile" "$clip" "$@" \
        -consumer null terminate_on_pause=1 real_time="$realtime" >/dev/null 2>&1
    end=$(date +%s.%N)
    awk -v a="$start" -v b="$end" 'BEGIN { print b - a }'
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# The filter must have run: a render with an unknown filter also "works".
melt -query filter=lumisect 2>/dev/null | grep -q "identifier: lumisect" ||
    { echo "bench: MLT does not find the lumisect filter" >&2; exit 1; }

render >/dev/null # warm the page cache
none=() bright=() ours=()
for ((r = 0; r < runs; r++)); do
    none+=("$(render)")
    bright+=("$(render -filter brightness level=0.5)")
    ours+=("$(render -filter lumisect scale="$scale" intensity="$intensity")")
done
tn=$(printf '%s\n' "${none[@]}" | median)
tb=$(printf '%s\n' "${bright[@]}" | median)
to=$(printf '%s\n' "${ours[@]}" | median)

echo "machine: $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -n 1), $(nproc) cores;" \
    "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "melt 1080p YUY2, $frames frames, null consumer, real_time=$realtime ($threads render threads)," \
    "$runs interleaved runs, medians"
awk -v f="$frames" -v n="$tn" -v b="$tb" -v o="$to" 'BEGIN {
    printf "no filter            %7.1f fps\n", f / n
    printf "brightness level=0.5 %7.1f fps\n", f / b
    printf "lumisect             %7.1f fps\n", f / o
    printf "lumisect / brightness frame rate: %.2fx (target >= 1.0x)\n", b / o
    printf "lumisect / no filter frame rate:  %.2fx\n", n / o }'
