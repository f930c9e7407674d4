#!/usr/bin/env bash
# The tool's default encoders against ffmpeg with the same encoder settings,
# in one run on one clip per size: `lumisect in out.{mkv,mp4,webm}` (FFV1,
# libx264 High CRF 20, libvpx-vp9 CRF 31 row-mt real time speed 6) with the
# effect bypassed, so that both encode the same pictures, against
# `ffmpeg -vf null` with the encoder's options as the tool sets them.
# Runs interleave; times are medians. Each lossy output's luma PSNR is
# measured against the same program's lossless (FFV1) output, on the Y plane;
# then the tool's again with the effect on.
#
#   bash bench/cli/encoders.sh [path/to/lumisect]   (default build/native/tools/lumisect)
# Environment: SIZES ("1280x720 1920x1080"), CLIP_SECONDS (4), RUNS (3),
# THREADS (all cores), WORK (a scratch folder, under /dev/shm when there is one).
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/../.."
tool="$(realpath "${1:-build/native/tools/lumisect}")"
sizes="${SIZES:-1280x720 1920x1080}"
clip_seconds="${CLIP_SECONDS:-4}"
runs="${RUNS:-3}"
threads="${THREADS:-$(nproc)}"
[[ -x "$tool" ]] || { echo "encoders: $tool is not built" >&2; exit 1; }
source "bench/scratch.sh"
bench_scratch encoders

# The tool's FFV1: version 3, the slice count for its thread count, a
# thread per slice at least (tools/lumisect/media/encoder_setup.cpp).
slices=24
for n in 4 6 9 12 16 24; do
    if ((n >= threads)); then slices=$n; break; fi
done
declare -A ffmpeg_encoder=(
    [mkv]="-c:v ffv1 -level 3 -slices $slices -threads $((slices > threads ? slices : threads))"
    [mp4]="-c:v libx264 -profile:v high -crf 20 -threads $threads"
    [webm]="-c:v libvpx-vp9 -b:v 0 -crf 31 -row-mt 1 -deadline realtime -cpu-used 6 -threads $threads"
)
declare -A encoder_name=([mkv]="FFV1" [mp4]="libx264" [webm]="libvpx-vp9")
containers=(mkv mp4 webm)

# Wall seconds of one run of "$@"; a failing run ends the script.
wall() {
    local t0=$EPOCHREALTIME
    "$@" >/dev/null 2>"$work/last.err" || { cat "$work/last.err" >&2; echo "encoders: failed: $*" >&2; exit 1; }
    echo "$t0 $EPOCHREALTIME" | awk '{ printf "%.4f\n", $2 - $1 }'
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# Luma PSNR of $1 against $2 (dB; "inf" when equal), whatever their packing.
luma_psnr() {
    ffmpeg -nostdin -v info -i "$1" -i "$2" -lavfi \
        "[0:v]format=yuv444p,extractplanes=y[a];[1:v]format=yuv444p,extractplanes=y[b];[a][b]psnr" \
        -f null - 2>&1 | sed -n 's/.*PSNR.* average:\([0-9.inf]*\).*/\1/p' | tail -n 1
}

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')," \
    "$(grep -qw avx512f /proc/cpuinfo && echo with || echo without) AVX-512"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg); $runs interleaved runs each, medians; threads $threads"
ffmpeg -version | sed -n 1p

for size in $sizes; do
    frames=$((clip_seconds * 25))
    in="$work/in-$size.mp4"
    # A camera-like source: H.264 4:2:0 of high quality, so that decoding is cheap and alike.
    ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=$size:rate=25" -frames:v "$frames" \
        -c:v libx264 -preset fast -crf 12 -pix_fmt yuv420p "$in"
    declare -A tool_times=() ff_times=()
    for ((r = 0; r < runs; r++)); do
        for c in "${containers[@]}"; do
            tool_times[$c]+="$(wall "$tool" -q --bypass --threads "$threads" "$in" "$work/tool.$c") "
            # shellcheck disable=SC2086
            ff_times[$c]+="$(wall ffmpeg -nostdin -v error -y -threads "$threads" -i "$in" -map 0:v \
                -vf null ${ffmpeg_encoder[$c]} "$work/ffmpeg.$c") "
        done
    done
    echo
    echo "$size, $frames frames (${clip_seconds} s at 25 fps), effect bypassed:"
    printf '  %-17s %10s %10s %6s %12s %12s %10s %10s\n' encoder "lumisect s" "ffmpeg s" "ratio" \
        "lumisect fps" "ffmpeg fps" "PSNR-Y lum" "PSNR-Y ff"
    for c in "${containers[@]}"; do
        a=$(tr ' ' '\n' <<<"${tool_times[$c]}" | grep . | median)
        b=$(tr ' ' '\n' <<<"${ff_times[$c]}" | grep . | median)
        if [[ $c == mkv ]]; then
            pa=$(luma_psnr "$work/tool.mkv" "$in") pb=$(luma_psnr "$work/ffmpeg.mkv" "$in")
        else
            pa=$(luma_psnr "$work/tool.$c" "$work/tool.mkv") pb=$(luma_psnr "$work/ffmpeg.$c" "$work/ffmpeg.mkv")
        fi
        awk -v n="${encoder_name[$c]} .$c" -v a="$a" -v b="$b" -v f="$frames" -v pa="$pa" -v pb="$pb" \
            'function db(x) { return x == "inf" ? x : sprintf("%.2f", x) }
            BEGIN { printf "  %-17s %10.3f %10.3f %6.2f %12.1f %12.1f %10s %10s\n", n, a, b, a / b, f / a, f / b, db(pa), db(pb) }'
    done
    echo "  (ratio: lumisect's time / ffmpeg's; PSNR-Y of FFV1 against the source, of the others against their program's FFV1 output)"
    # With the effect on, against the tool's own lossless output.
    line="  effect on (Scale 50, Intensity 65), PSNR-Y against the tool's FFV1 output:"
    "$tool" -q --scale 50 --intensity 65 --threads "$threads" "$in" "$work/effect.mkv"
    for c in mp4 webm; do
        "$tool" -q --scale 50 --intensity 65 --threads "$threads" "$in" "$work/effect.$c"
        line+=" ${encoder_name[$c]} $(luma_psnr "$work/effect.$c" "$work/effect.mkv" | awk '{ printf "%.2f", $1 }') dB"
    done
    echo "$line"
    rm -f "$work"/tool.* "$work"/ffmpeg.* "$work"/effect.* "$in"
    unset tool_times ff_times
done
echo
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
