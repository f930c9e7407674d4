#!/usr/bin/env bash
# gst-launch-1.0 runs test-source frames through the element; the tool runs
# the same frames (split off before the element) with the same values. Both
# outputs must be equal byte for byte, and differ from the source.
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

"${root[@]}" "$launch" -q \
    videotestsrc num-buffers=6 pattern=smpte ! \
    video/x-raw,format=YUY2,width=322,height=240,framerate=25/1 ! tee name=t \
    t. ! queue ! filesink location=source.yuy2 \
    t. ! queue ! lumisect scale=50 intensity=65 ! filesink location=element.yuy2

"${root[@]}" "$tool" -q --raw 322x240@25 --scale 50 --intensity 65 source.yuy2 tool.yuy2

size=$(stat -c %s source.yuy2)
if [[ "$size" -ne $((6 * 322 * 2 * 240)) ]]; then
    echo "the source wrote $size bytes, not 6 frames" >&2
    exit 1
fi
if cmp -s source.yuy2 element.yuy2; then
    echo "the element left the frames unchanged" >&2
    exit 1
fi
cmp element.yuy2 tool.yuy2
echo "element and tool agree on $size bytes"
