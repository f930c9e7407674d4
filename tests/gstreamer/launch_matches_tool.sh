#!/usr/bin/env bash
# gst-launch-1.0 runs test-source frames through the element; the tool runs
# the same frames (split off before the element) with the same values, as
# raw YUY2 and, for an odd width, from a media file through its luma path.
# The outputs must be equal byte for byte, and differ from the source. An
# odd width takes GStreamer's own layout (lines in whole 4-byte words).
# Usage: launch_matches_tool.sh GST_LAUNCH PLUGIN_DIR TOOL WORK_DIR
set -euo pipefail
launch="$1" plugin_dir="$2" tool="$3" work="$4/launch-e2e"
rm -rf "$work"
mkdir -p "$work"
cd "$work"

# Scratch plug-in registry and settings store; system plug-ins for the source.
export GST_REGISTRY_1_0="$work/registry.bin"
export GST_PLUGIN_PATH_1_0="$plugin_dir"
export LUMISECT_REGISTRY="$work/store.reg"
unset LUMISECT_MODULE
root=(env "__@@0C025CFF_37A9_4908_9323_15FA0E0D5E06_4=Software\\LumisectLaunchTest")

# compare WIDTH HEIGHT SCALE INTENSITY
compare() {
    local w="$1" h="$2" scale="$3" intensity="$4" name="$1x$2"
    "${root[@]}" "$launch" -q \
        videotestsrc num-buffers=6 pattern=smpte ! \
        video/x-raw,format=YUY2,width="$w",height="$h",framerate=25/1 ! tee name=t \
        t. ! queue ! filesink location="source-$name.yuy2" \
        t. ! queue ! lumisect scale="$scale" intensity="$intensity" ! \
        filesink location="element-$name.yuy2"

    "${root[@]}" "$tool" -q --raw "${w}x${h}@25" --scale "$scale" --intensity "$intensity" \
        "source-$name.yuy2" "tool-$name.yuy2"

    local size line=$(((w + 1) / 2 * 4))
    size=$(stat -c %s "source-$name.yuy2")
    if [[ "$size" -ne $((6 * line * h)) ]]; then
        echo "$name: the source wrote $size bytes, not 6 frames of $line-byte lines" >&2
        exit 1
    fi
    if cmp -s "source-$name.yuy2" "element-$name.yuy2"; then
        echo "$name: the element left the frames unchanged" >&2
        exit 1
    fi
    cmp "element-$name.yuy2" "tool-$name.yuy2"
    echo "$name: element and tool agree on $size bytes"
}

compare 322 240 50 65
# An odd width: the split is at the picture's own width in every path.
compare 643 7 33 65

ffmpeg -v error -y -f rawvideo -pix_fmt yuyv422 -s 643x7 -r 25 -i source-643x7.yuy2 \
    -c:v rawvideo in.nut
"${root[@]}" "$tool" -q --scale 33 --intensity 65 in.nut media.nut
ffmpeg -v error -y -i media.nut -f rawvideo -pix_fmt yuyv422 media-643x7.yuy2
cmp element-643x7.yuy2 media-643x7.yuy2
echo "643x7: element and the tool's media path agree"
