#!/usr/bin/env bash
# Runs every shell block of the README and docs/ that is marked as runnable:
#
#   <!-- runnable -->
#   ```sh
#   ...
#   ```
#
# Each block runs on its own, with bash -euo pipefail, in an empty scratch
# folder that holds only two inputs a reader would bring (in.mp4, a two-second
# H.264 and AAC clip, and in.yuy2, ten raw 320x240 YUY2 frames), with a private
# settings store and home, and with this build's tool and GStreamer plug-in
# found as the docs say. A block that exits non-zero fails the test.
# Usage: run_runnable_blocks.sh SOURCE_DIR TOOL_DIR GST_PLUGIN_DIR WORK_DIR
set -euo pipefail
shopt -s nullglob
src="$1" tool_dir="$(cd "$2" && pwd)" gst_dir="$(cd "$3" && pwd)" work="$4"

rm -rf "$work"
mkdir -p "$work/blocks" "$work/fixtures"

# Cut the marked blocks out, each into a file named after where it starts.
for md in "$src/README.md" "$src"/docs/*.md; do
    awk -v out="$work/blocks" -v name="$(basename "$md" .md)" -v path="$md" '
        armed && /^[[:space:]]*$/ { next }
        armed && /^```sh[[:space:]]*$/ {
            file = sprintf("%s/%s-%04d.sh", out, name, NR)
            printf "# %s:%d\n", path, NR > file
            armed = 0; inside = 1; next
        }
        armed {
            printf "%s:%d: a runnable marker not followed by a ```sh block\n", path, armed > "/dev/stderr"
            bad = 1; armed = 0
        }
        inside && /^```[[:space:]]*$/ { inside = 0; close(file); next }
        inside { print > file; next }
        /^<!-- runnable -->[[:space:]]*$/ { armed = NR }
        END { if (inside) { printf "%s: a runnable block is never closed\n", path > "/dev/stderr"; bad = 1 }
              exit bad }
    ' "$md"
done

blocks=("$work"/blocks/*.sh)
if [[ ${#blocks[@]} -eq 0 ]]; then
    echo "no runnable blocks found under $src" >&2
    exit 1
fi

ffmpeg -v error -nostdin -f lavfi -i testsrc2=size=320x240:rate=25 \
    -f lavfi -i sine=frequency=440:sample_rate=48000 -t 2 \
    -c:v libx264 -pix_fmt yuv420p -c:a aac "$work/fixtures/in.mp4"
ffmpeg -v error -nostdin -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 10 \
    -pix_fmt yuyv422 -f rawvideo "$work/fixtures/in.yuy2"

export PATH="$tool_dir:$PATH"
export GST_PLUGIN_PATH="$gst_dir" GST_REGISTRY_1_0="$work/gst-registry.bin"
unset LUMISECT_MODULE GST_PLUGIN_PATH_1_0

failed=0
for block in "${blocks[@]}"; do
    origin="$(head -n 1 "$block" | cut -c3-)"
    dir="$work/run/$(basename "$block" .sh)"
    mkdir -p "$dir/home"
    cp "$work"/fixtures/* "$dir/"
    start=$SECONDS
    if (cd "$dir" && HOME="$dir/home" XDG_CONFIG_HOME="$dir/home/.config" \
        LUMISECT_REGISTRY="$dir/registry.reg" timeout 60 bash -euo pipefail "$block" \
        >"$dir/log" 2>&1); then
        echo "ok      $origin ($((SECONDS - start)) s)"
    else
        echo "FAILED  $origin (exit $?), output:"
        sed 's/^/    /' "$dir/log" | tail -n 30
        failed=$((failed + 1))
    fi
done
echo "${#blocks[@]} runnable blocks, $failed failed"
[[ $failed -eq 0 ]]
