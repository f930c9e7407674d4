#!/usr/bin/env bash
# Builds the Debian packages and checks them without installing anything on
# this machine: apt-get resolves their dependencies in a simulation, they are
# unpacked into a scratch root, and the tool, the GStreamer plug-in, the MLT
# filter, the OBS filter (in the libobs test host of the native build) and
# the pkg-config file are used from there. Then the same for `cmake --install`
# of the native build into a scratch prefix (another library directory).
# Usage: scripts/package-test.sh   (from anywhere; needs the native build)
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
src="$PWD"
scratch="$(mktemp -d "${TMPDIR:-/tmp}/lumisect-packages-XXXXXX")"
trap 'rm -rf "$scratch"' EXIT

fail() {
    echo "package test: $*" >&2
    exit 1
}

# Settings store, product root and plug-in registry of this run's own.
export LUMISECT_REGISTRY="$scratch/store.reg"
export GST_REGISTRY_1_0="$scratch/registry.bin"
unset LUMISECT_MODULE GST_PLUGIN_PATH GST_PLUGIN_PATH_1_0
with_root=(env "__@@0C025CFF_37A9_4908_9323_15FA0E0D5E06_4=Software\\LumisectPackageTest")

# ---- packages ----------------------------------------------------------------
cmake --preset package >/dev/null
cmake --build --preset package
rm -rf build/package/packages
(cd build/package && cpack -G DEB >/dev/null)
pkgdir="$src/build/package/packages"
mapfile -t debs < <(ls "$pkgdir"/*.deb)
mapfile -t ddebs < <(ls "$pkgdir"/*.ddeb)
[[ ${#debs[@]} -eq 4 ]] || fail "expected 4 packages, got: ${debs[*]}"
[[ ${#ddebs[@]} -eq 4 ]] || fail "expected 4 debugging symbol packages, got: ${ddebs[*]}"
echo "packages: ${debs[*]##*/} ${ddebs[*]##*/}"

# Installable on this system: every dependency resolves.
apt-get install --simulate --no-install-recommends "${debs[@]}" >"$scratch/apt.log" 2>&1 ||
    { cat "$scratch/apt.log"; fail "apt-get cannot install the packages"; }
grep -q "^Inst lumisect " "$scratch/apt.log" || fail "apt-get would not install lumisect"
grep -q "^Inst gstreamer1.0-lumisect " "$scratch/apt.log" ||
    fail "apt-get would not install gstreamer1.0-lumisect"
grep -q "^Inst lumisect-mlt " "$scratch/apt.log" || fail "apt-get would not install lumisect-mlt"
grep -q "^Inst obs-lumisect " "$scratch/apt.log" || fail "apt-get would not install obs-lumisect"
dpkg-deb -f "$pkgdir"/gstreamer1.0-lumisect_*.deb Depends | grep -q "lumisect (= " ||
    fail "the plug-in's package does not depend on the module's"
dpkg-deb -f "$pkgdir"/lumisect-mlt_*.deb Depends | grep -q "lumisect (= " ||
    fail "the MLT filter's package does not depend on the module's"
obs_fields="$(dpkg-deb -f "$pkgdir"/obs-lumisect_*.deb Depends Enhances)"
for want in "lumisect (= " "obs-studio (>= 29)" "libobs0" "Enhances: obs-studio"; do
    grep -qF "$want" <<<"$obs_fields" || fail "the OBS filter's package lacks $want: $obs_fields"
done

root="$scratch/root"
for deb in "${debs[@]}"; do
    dpkg-deb -x "$deb" "$root"
done
libdir="usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)"
mltdir="$(pkg-config --variable=moduledir mlt-framework-7)"
mltdir="${mltdir#/}"
mltdata="$(pkg-config --variable=mltdatadir mlt-framework-7)"
mltdata="${mltdata#/}"
for f in usr/bin/lumisect "$libdir/liblumisect.so" "$libdir/lumisect/liblumisect_media.so" \
    "$libdir/gstreamer-1.0/libgstlumisect.so" usr/include/lumisect/lumisect.h usr/include/lumisect/lumisect_ids.h \
    usr/include/lumisect/lumisect.hpp usr/include/lumisect/sdk/platform/com_ptr.h \
    "$libdir/pkgconfig/lumisect.pc" "$mltdir/libmltlumisect.so" "$mltdata/lumisect/filter_lumisect.yml" \
    usr/share/kdenlive/effects/lumisect.xml "$libdir/obs-plugins/obs-lumisect.so" \
    usr/share/obs/obs-plugins/obs-lumisect/locale/en-US.ini; do
    [[ -f "$root/$f" ]] || fail "$f is not in the packages"
done

# Every package has its copyright file (the machine-readable form) and a
# changelog; the tool has its manual page, which man formats without a
# warning and which lists every option --help does.
for deb in "${debs[@]}"; do
    name="$(dpkg-deb -f "$deb" Package)"
    copyright="$root/usr/share/doc/$name/copyright"
    [[ -f "$copyright" ]] || fail "$name has no copyright file"
    grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
        "$copyright" || fail "$name's copyright file is not in the machine-readable form"
    grep -qx 'Copyright: [0-9-]* Lumisect developers' "$copyright" ||
        fail "$name's copyright file does not name the holder"
    [[ -f "$root/usr/share/doc/$name/changelog.gz" ]] || fail "$name has no changelog"
done
page="$root/usr/share/man/man1/lumisect.1.gz"
[[ -f "$page" ]] || fail "the tool has no manual page"
gzip -t "$page" || fail "the manual page is not gzip data"
# Bold and underline come as overstrikes: the plain text without them.
LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 "$page" 2>"$scratch/man.err" |
    sed 's/.\x08//g' >"$scratch/man.txt" || fail "man cannot format the manual page"
[[ ! -s "$scratch/man.err" ]] || { cat "$scratch/man.err"; fail "man warns about the manual page"; }
for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" FILES "SEE ALSO"; do
    grep -qx "$section" "$scratch/man.txt" || fail "the manual page has no $section"
done
grep -q '^ *lumisect - ' "$scratch/man.txt" || fail "the manual page's NAME is not 'lumisect - ...'"
while read -r option; do
    grep -qe "^ *\(-., \)\?$option\b" "$scratch/man.txt" || fail "the manual page does not list $option"
done < <("$root/usr/bin/lumisect" --help | grep -oE '^ +(-[a-z],)?--[a-z-]+' | sed 's/.*--/--/')
echo "documentation: copyright and changelog in every package, the manual page complete"

# lintian: no errors in any package; what it still says is shown.
lint=0
lintian --tag-display-limit 0 --fail-on error "${debs[@]}" "${ddebs[@]}" >"$scratch/lintian.txt" \
    2>&1 || lint=$?
grep -v 'running with root privileges' "$scratch/lintian.txt" || true
((lint == 0)) || fail "lintian reports errors"
echo "lintian: no errors"

# Shipped binaries carry no debugging information; the -dbgsym packages do,
# under their build ids.
dbg="$scratch/dbgsym"
for ddeb in "${ddebs[@]}"; do
    dpkg-deb -x "$ddeb" "$dbg"
done
for f in usr/bin/lumisect "$libdir/liblumisect.so" "$libdir/lumisect/liblumisect_media.so" \
    "$libdir/gstreamer-1.0/libgstlumisect.so" "$mltdir/libmltlumisect.so" \
    "$libdir/obs-plugins/obs-lumisect.so"; do
    if readelf -S "$root/$f" | grep -qE '\.debug_(info|line|str)|\.symtab'; then
        fail "$f is not stripped"
    fi
    id="$(readelf -n "$root/$f" | sed -n 's/.*Build ID: //p')"
    [[ -n "$id" ]] || fail "$f has no build id"
    debug="$dbg/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug"
    [[ -f "$debug" ]] || fail "no debugging information for $f"
    # grep reads all of readelf's output: with -q its early exit can fail the pipe.
    readelf -S "$debug" 2>/dev/null | grep '\.debug_info' >/dev/null ||
        fail "$debug holds no debugging information"
done
echo "binaries stripped, debugging information in the -dbgsym packages"

# The installed tool finds its module and media plug-in from its own place.
frames="$scratch/frames.yuy2"
ffmpeg -v error -f lavfi -i testsrc2=size=160x120:rate=25 -frames:v 4 -pix_fmt yuyv422 \
    -f rawvideo -y "$frames"
"${with_root[@]}" "$root/usr/bin/lumisect" -q --raw 160x120@25 --scale 50 --intensity 65 \
    "$frames" "$scratch/tool.yuy2"
"${with_root[@]}" "$root/usr/bin/lumisect" -q --raw 160x120@25 --scale 50 --intensity 65 \
    "$frames" "$scratch/tool.mkv"
[[ -s "$scratch/tool.mkv" ]] || fail "the installed tool wrote no Matroska file"
echo "installed tool: raw and Matroska output"

# gst-launch-1.0 with the installed plug-in only (and the system's source).
export GST_PLUGIN_PATH_1_0="$root/$libdir/gstreamer-1.0"
"${with_root[@]}" gst-inspect-1.0 lumisect >"$scratch/inspect.txt"
grep -q "$root/$libdir/gstreamer-1.0/libgstlumisect.so" "$scratch/inspect.txt" ||
    fail "gst-inspect-1.0 does not show the installed plug-in"
"${with_root[@]}" gst-launch-1.0 -q filesrc location="$frames" blocksize=38400 ! \
    rawvideoparse format=yuy2 width=160 height=120 framerate=25/1 ! \
    lumisect scale=50 intensity=65 ! filesink location="$scratch/element.yuy2"
cmp "$scratch/element.yuy2" "$scratch/tool.yuy2" ||
    fail "the installed element and tool disagree"
echo "installed element: output equals the installed tool's"
# Planar 4:2:0 straight into the element: the luma as the tool makes it,
# the chroma as it came.
ffmpeg -v error -f rawvideo -pix_fmt yuyv422 -s 160x120 -i "$frames" -pix_fmt yuv420p \
    -f rawvideo -y "$scratch/frames.i420"
"${with_root[@]}" gst-launch-1.0 -q filesrc location="$scratch/frames.i420" blocksize=28800 ! \
    rawvideoparse format=i420 width=160 height=120 framerate=25/1 ! \
    lumisect scale=50 intensity=65 ! filesink location="$scratch/element.i420"
python3 - "$scratch/frames.i420" "$scratch/element.i420" "$scratch/tool.yuy2" <<'PY' ||
import sys
src, out, tool = (open(name, "rb").read() for name in sys.argv[1:])
luma, frame = 160 * 120, 160 * 120 * 3 // 2
assert len(out) == len(src) == 4 * frame, "the element's I420 output has the wrong size"
for i in range(4):
    f = out[i * frame:(i + 1) * frame]
    assert f[:luma] == tool[i * 2 * luma:(i + 1) * 2 * luma:2], f"frame {i}: luma differs"
    assert f[luma:] == src[i * frame + luma:(i + 1) * frame], f"frame {i}: chroma changed"
PY
    fail "the installed element's I420 output is not the tool's luma with the input's chroma"
echo "installed element: I420 without a conversion, luma as the tool's"
unset GST_PLUGIN_PATH_1_0

# melt with the installed filter (and the system's other modules): the
# filter documents itself and renders what the tool makes of the frames.
mlt_from() { # ROOT: a repository and data folder with the system's and ROOT's
    local where module data
    where="$scratch/mlt-$(basename "$1")"
    module="$(find "$1" -name libmltlumisect.so -print -quit)"
    data="$(dirname "$(find "$1" -path '*/lumisect/filter_lumisect.yml' -print -quit)")"
    [[ -n "$module" && "$data" != . ]] || fail "no MLT module and metadata under $1"
    mkdir -p "$where/repository" "$where/data"
    ln -s "/$mltdir"/* "$where/repository/"
    ln -sf "$module" "$where/repository/libmltlumisect.so"
    ln -s "/$mltdata"/* "$where/data/"
    ln -sfn "$data" "$where/data/lumisect"
    echo "$where"
}
mlt="$(mlt_from "$root")"
ffmpeg -v error -f rawvideo -pix_fmt yuyv422 -s 160x120 -r 25 -i "$frames" -c:v rawvideo \
    -pix_fmt yuyv422 -y "$scratch/frames.avi"
printf '%s\n' description=test frame_rate_num=25 frame_rate_den=1 width=160 height=120 \
    progressive=1 sample_aspect_num=1 sample_aspect_den=1 display_aspect_num=4 \
    display_aspect_den=3 colorspace=601 >"$scratch/profile"
melt_render() { # MLT_FOLDER OUTPUT
    MLT_REPOSITORY="$1/repository" MLT_DATA="$1/data" "${with_root[@]}" melt -quiet \
        -profile "$scratch/profile" "$scratch/frames.avi" -filter lumisect scale=50 intensity=65 \
        -consumer avformat:"$2.nut" vcodec=rawvideo pix_fmt=yuyv422 real_time=-4
    ffmpeg -v error -i "$2.nut" -c copy -f rawvideo -y "$2"
}
MLT_REPOSITORY="$mlt/repository" MLT_DATA="$mlt/data" melt -query filter=lumisect 2>/dev/null |
    grep -q "identifier: intensity" || fail "melt -query does not document the installed filter"
melt_render "$mlt" "$scratch/melt.yuy2"
cmp "$scratch/melt.yuy2" "$scratch/tool.yuy2" || fail "the installed MLT filter and tool disagree"
echo "installed MLT filter: documented by melt -query, output equals the installed tool's"

# The native build's libobs host with the installed OBS plug-in, its data and
# the module it finds beside its installation (under an X server of its own).
obs_host() { # PLUGIN DATA MODULE
    LUMISECT_OBS_PLUGIN="$1" LUMISECT_OBS_DATA="$2" LUMISECT_OBS_TEST_MODULE="$3" \
        "${with_root[@]}" bash tests/obs/with_xvfb.sh build/native/tools/obs/lumisect_obs_tests \
        --gtest_filter=-ObsWithoutModule.* >"$scratch/obs.log" 2>&1 ||
        { cat "$scratch/obs.log"; fail "the libobs host failed with the OBS plug-in $1"; }
}
obs_host "$root/$libdir/obs-plugins/obs-lumisect.so" "$root/usr/share/obs/obs-plugins/obs-lumisect" \
    "$root/$libdir/liblumisect.so"
echo "installed OBS filter: the libobs host's tests pass with it"

# The pkg-config file: the header compiles as C, the module path is right.
export PKG_CONFIG_PATH="$root/$libdir/pkgconfig"
module="$(pkg-config --variable=module lumisect)"
[[ "$(realpath "$module")" == "$(realpath "$root/$libdir/liblumisect.so")" ]] ||
    fail "pkg-config names $module as the module"
cat >"$scratch/host.c" <<'EOF'
#include <lumisect/lumisect.h>
#include <dlfcn.h>
#include <stdio.h>
/* Creates the effect through the class object and reads Scale. */
static const LumisectGuid kIClassFactory = {
    0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
typedef struct Factory Factory;
struct FactoryVtbl {
    LumisectResult (*QueryInterface)(Factory*, const LumisectGuid*, void**);
    LumisectUlong (*AddRef)(Factory*);
    LumisectUlong (*Release)(Factory*);
    LumisectResult (*CreateInstance)(Factory*, void*, const LumisectGuid*, void**);
};
struct Factory { const struct FactoryVtbl* lpVtbl; };
int main(int argc, char** argv) {
    void* module = dlopen(argc > 1 ? argv[1] : "", RTLD_NOW);
    if (!module) return 2;
    LumisectDllGetClassObjectFn get = (LumisectDllGetClassObjectFn)dlsym(module, "DllGetClassObject");
    Factory* factory = NULL;
    ILumisect* effect = NULL;
    LumisectLong scale = -1;
    if (!get || get(&CLSID_Lumisect, &kIClassFactory, (void**)&factory) < 0) return 3;
    if (factory->lpVtbl->CreateInstance(factory, NULL, &IID_ILumisect, (void**)&effect) < 0) return 4;
    if (effect->lpVtbl->get_scale(effect, &scale) < 0) return 5;
    printf("%d\n", (int)scale);
    effect->lpVtbl->Release(effect);
    factory->lpVtbl->Release(factory);
    return 0;
}
EOF
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror $(pkg-config --cflags lumisect) -o "$scratch/host" \
    "$scratch/host.c" -ldl
[[ "$("${with_root[@]}" "$scratch/host" "$module")" == 100 ]] ||
    fail "a C host through the header did not read Scale 100"
echo "pkg-config: header compiles as C, a C host drives the installed module"
# The C++ header with the platform layer's COM basics installed beside it.
cat >"$scratch/host.cpp" <<'EOF'
#include <lumisect/lumisect.hpp>
#include <platform/com_ptr.h>
#include <platform/dmo.h>
#include <platform/published_ids.h>
#include <dlfcn.h>
#include <cstdio>
using GetClassObject = HRESULT (*)(REFCLSID, REFIID, void**);
int main(int argc, char** argv) {
    void* module = dlopen(argc > 1 ? argv[1] : "", RTLD_NOW);
    if (!module) return 2;
    auto get = reinterpret_cast<GetClassObject>(dlsym(module, "DllGetClassObject"));
    lumisect::ComPtr<IClassFactory> factory;
    lumisect::ComPtr<ILumisect> effect;
    LONG intensity = -1;
    if (!get || FAILED(get(lumisect::ids::CLSID_Lumisect, lumisect::ids::IID_IClassFactory,
                           factory.PutVoid())))
        return 3;
    if (FAILED(factory->CreateInstance(nullptr, lumisect::ids::IID_ILumisect, effect.PutVoid())))
        return 4;
    lumisect::ComPtr<IMediaObject> media;
    if (!media.QueryFrom(effect.Get(), lumisect::ids::IID_IMediaObject)) return 5;
    if (FAILED(effect->get_Intensity(&intensity))) return 6;
    std::printf("%d\n", static_cast<int>(intensity));
    return 0;
}
EOF
# shellcheck disable=SC2046
c++ -std=c++20 -Wall -Wextra -Werror $(pkg-config --cflags lumisect) -o "$scratch/host-cpp" \
    "$scratch/host.cpp" -ldl
[[ "$("${with_root[@]}" "$scratch/host-cpp" "$module")" == 100 ]] ||
    fail "a C++ host through lumisect.hpp did not read Intensity 100"
echo "pkg-config: lumisect.hpp compiles with the installed platform layer, a C++ host drives the module"
unset PKG_CONFIG_PATH

# ---- cmake --install into a scratch prefix -----------------------------------
prefix="$scratch/prefix"
cmake --install build/native --prefix "$prefix" >/dev/null
"${with_root[@]}" "$prefix/bin/lumisect" -q --raw 160x120@25 --scale 50 --intensity 65 \
    "$frames" "$scratch/prefix-tool.yuy2"
cmp "$scratch/prefix-tool.yuy2" "$scratch/tool.yuy2" || fail "the prefix install's tool differs"
plugins="$(PKG_CONFIG_PATH="$(dirname "$(find "$prefix" -name lumisect.pc)")" \
    pkg-config --variable=gstpluginsdir lumisect)"
GST_PLUGIN_PATH_1_0="$plugins" "${with_root[@]}" gst-launch-1.0 -q filesrc location="$frames" \
    blocksize=38400 ! rawvideoparse format=yuy2 width=160 height=120 framerate=25/1 ! \
    lumisect scale=50 intensity=65 ! filesink location="$scratch/prefix-element.yuy2"
cmp "$scratch/prefix-element.yuy2" "$scratch/tool.yuy2" ||
    fail "the prefix install's element differs"
melt_render "$(mlt_from "$prefix")" "$scratch/prefix-melt.yuy2"
cmp "$scratch/prefix-melt.yuy2" "$scratch/tool.yuy2" || fail "the prefix install's MLT filter differs"
obs_host "$(find "$prefix" -name obs-lumisect.so -print -quit)" \
    "$(dirname "$(find "$prefix" -path '*/obs-lumisect/locale' -print -quit)")" \
    "$(find "$prefix" -name liblumisect.so -print -quit)"
echo "cmake --install to a scratch prefix: tool, element, MLT and OBS filters work from there"
echo "package test: ok"
