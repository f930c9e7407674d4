#!/usr/bin/env bash
# Small media files of the kinds the tool reads, as seeds for fuzz_remux:
# containers with audio, subtitles and chapters, odd sizes, packed and deep
# pixel formats, rotation.  make_remux_corpus.sh OUTDIR
set -euo pipefail
out="$1"
mkdir -p "$out"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
ff() { ffmpeg -nostdin -v error -y "$@"; }
v="testsrc2=size=32x24:rate=25"
a="sine=f=440:r=8000"
printf '1\n00:00:00,000 --> 00:00:00,100\nHi\n' >"$work/s.srt"
printf ';FFMETADATA1\ntitle=t\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=100\ntitle=c\n' >"$work/m.txt"
ff -f lavfi -i "$v" -f lavfi -i "$a" -i "$work/s.srt" -i "$work/m.txt" -map 0 -map 1 -map 2 \
    -map_chapters 3 -t 0.12 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -b:a 8k \
    -c:s mov_text "$out/h264-aac-text.mp4"
ff -f lavfi -i "$v" -f lavfi -i "$a" -i "$work/s.srt" -map 0 -map 1 -map 2 -t 0.12 \
    -c:v ffv1 -pix_fmt yuv422p -c:a flac -c:s srt "$out/ffv1-flac-srt.mkv"
ff -f lavfi -i "$v" -f lavfi -i "$a" -t 0.12 -c:v mpeg2video -c:a mp2 "$out/mpeg2-mp2.ts"
ff -f lavfi -i "$v" -t 0.12 -vf scale=33:25 -c:v mjpeg -pix_fmt yuvj420p "$out/odd-mjpeg.avi"
ff -f lavfi -i "$v" -t 0.08 -c:v rawvideo -pix_fmt uyvy422 "$out/uyvy.nut"
ff -f lavfi -i "$v" -t 0.08 -c:v ffv1 -pix_fmt yuv420p10le "$out/deep.mkv"
ff -f lavfi -i "$v" -t 0.08 -c:v ffv1 -pix_fmt bgr0 "$out/rgb.mkv"
ff -f lavfi -i "$v" -t 0.08 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -flags +ildct+ilme \
    -field_order tt "$out/interlaced.mkv"
touch "$out/.made"
