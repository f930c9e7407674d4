#!/usr/bin/env bash
# The zip for Windows: each Windows build's Lumisect.dll and LumisectPage.dll
# (the settings page; both stripped) with the type library, the C header for
# hosts and a short text on registering. The
# debugging information goes to a separate zip that is not shipped.
# Usage: scripts/windows-zip.sh [PRESET...]   (default: win32 and win64, those
# that CMakePresets.json defines)
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
src="$PWD"

presets=("$@")
if [[ ${#presets[@]} -eq 0 ]]; then
    for p in win32 win64; do
        if grep -q "\"name\": \"$p\"" CMakePresets.json; then
            presets+=("$p")
        fi
    done
fi
[[ ${#presets[@]} -gt 0 ]] || { echo "windows-zip: no Windows preset" >&2; exit 1; }

version="$(sed -n 's/^project(Lumisect VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
name="Lumisect-$version-windows"
out="$src/build/dist"
stage="$(mktemp -d "${TMPDIR:-/tmp}/lumisect-zip-XXXXXX")"
trap 'rm -rf "$stage"' EXIT
mkdir -p "$out" "$stage/$name/include/lumisect" "$stage/$name-debug"

for preset in "${presets[@]}"; do
    case "$preset" in
    win32) arch=x86 tools=i686-w64-mingw32 ;;
    win64) arch=x64 tools=x86_64-w64-mingw32 ;;
    *) echo "windows-zip: $preset is not a Windows preset" >&2; exit 1 ;;
    esac
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" --target lumisect lumisect_page
    build="$src/build/$preset"
    dir="$stage/$name/$arch"
    mkdir -p "$dir" "$stage/$name-debug/$arch"
    # Debugging information beside, the shipped files stripped and pointing to it.
    for module in Lumisect LumisectPage; do
        (
            cd "$stage/$name-debug/$arch"
            "$tools-objcopy" --only-keep-debug "$build/$module.dll" "$module.dll.debug"
            "$tools-objcopy" --strip-all --add-gnu-debuglink="$module.dll.debug" \
                "$build/$module.dll" "$dir/$module.dll"
        )
    done
    cp "$build/Lumisect.tlb" "$dir/Lumisect.tlb"
    # The shipped header compiles for this target, as C and as C++.
    printf '%s\n' '#include <lumisect/lumisect.h>' \
        'int Scale(ILumisect* p, LumisectLong* v) { return (int)p->lpVtbl->get_scale(p, v); }' \
        >"$stage/header_check.c"
    "$tools-gcc" -std=c99 -Wall -Wextra -Werror -pedantic -Iinclude -fsyntax-only \
        "$stage/header_check.c"
    "$tools-g++" -x c++ -Wall -Wextra -Werror -Iinclude -fsyntax-only "$stage/header_check.c"
    printf '%s\n' '#include <lumisect/lumisect.hpp>' \
        'HRESULT Scale(ILumisect* p, LONG* v) { return p->get_scale(v); }' \
        >"$stage/header_check.cpp"
    "$tools-g++" -std=c++20 -Wall -Wextra -Werror -Iinclude -fsyntax-only "$stage/header_check.cpp"
    for module in Lumisect LumisectPage; do
        if "$tools-objdump" -h "$dir/$module.dll" | grep -q '\.debug_'; then
            echo "windows-zip: $arch/$module.dll still has debugging sections" >&2
            exit 1
        fi
    done
    if grep -qaE 'BuiltChallengeConstants|kBuiltWords|challenge_constants' "$dir/Lumisect.dll"; then
        echo "windows-zip: $arch/Lumisect.dll names the challenge words' table" >&2
        exit 1
    fi
    for module in Lumisect LumisectPage; do
        printf '  %s: %s bytes (%s before stripping)\n' "$arch/$module.dll" \
            "$(stat -c %s "$dir/$module.dll")" "$(stat -c %s "$build/$module.dll")"
    done
done

cp include/lumisect/lumisect.h include/lumisect/lumisect_ids.h include/lumisect/lumisect.hpp \
    "$stage/$name/include/lumisect/"
cat >"$stage/$name/REGISTER.txt" <<'EOF'
Lumisect for Windows
====================

x86\Lumisect.dll is for 32-bit hosts, x64\Lumisect.dll (when present) for
64-bit hosts; each has its type library embedded, and Lumisect.tlb beside it
is the same library for tools that want the file. LumisectPage.dll beside
each is the effect's settings page (Scale and Intensity as two sliders),
which hosts show in their property dialog; register it beside the effect.
include\lumisect\lumisect.h declares the class and interface identifiers
and the effect's interfaces for hosts written in C or C++;
include\lumisect\lumisect.hpp declares the same interfaces as C++ classes
over <unknwn.h>.

Register from a command prompt with administrator rights. Registration
records the DLL's full path, so put the files where they will stay first.

  64-bit Windows, 64-bit hosts:  %SystemRoot%\System32\regsvr32 x64\Lumisect.dll
                                 %SystemRoot%\System32\regsvr32 x64\LumisectPage.dll
  64-bit Windows, 32-bit hosts:  %SystemRoot%\SysWOW64\regsvr32 x86\Lumisect.dll
                                 %SystemRoot%\SysWOW64\regsvr32 x86\LumisectPage.dll
  32-bit Windows:                regsvr32 x86\Lumisect.dll
                                 regsvr32 x86\LumisectPage.dll

Registering makes the effect a video-effect media object (DMO), a COM class
with its component category, and registers its type library; registering
LumisectPage.dll writes only its page class. Both bitnesses can be
registered side by side. To unregister, run the same command with /u; /s
suppresses the message boxes.

The effect keeps Scale and Intensity in the registry, under
HKEY_CURRENT_USER\Software\Quorvane\Tovrin5\Lumisect.
EOF

rm -f "$out/$name.zip" "$out/$name-debug.zip"
(cd "$stage" && cmake -E tar cf "$out/$name.zip" --format=zip "$name")
(cd "$stage" && cmake -E tar cf "$out/$name-debug.zip" --format=zip "$name-debug")
# The stripped DLLs still register and unregister themselves, in a scratch
# Wine prefix (a 64-bit one runs both kinds).
wine_arch=win32
[[ -f "$stage/$name/x64/Lumisect.dll" ]] && wine_arch=win64
for arch in x86 x64; do
    for module in Lumisect LumisectPage; do
        dll="$stage/$name/$arch/$module.dll"
        [[ -f "$dll" ]] || continue
        win_path="Z:$(tr / '\\' <<<"$dll")"
        for flags in "/s" "/s /u"; do
            # shellcheck disable=SC2086
            bash cmake/wine-run.sh --arch "$wine_arch" --prefix "$stage/wineprefix" \
                regsvr32 $flags "$win_path" || {
                echo "windows-zip: regsvr32 $flags fails on the stripped $arch/$module.dll" >&2
                exit 1
            }
        done
        echo "  $arch/$module.dll registers and unregisters after stripping"
    done
done
WINEPREFIX="$stage/wineprefix" wineserver -w

# What ships: the DLLs, their type libraries, the header and the text; no
# debugging information.
listing="$(unzip -Z1 "$out/$name.zip")"
for f in include/lumisect/lumisect.h include/lumisect/lumisect_ids.h include/lumisect/lumisect.hpp \
    REGISTER.txt; do
    grep -qx "$name/$f" <<<"$listing" || { echo "windows-zip: $f missing" >&2; exit 1; }
done
for arch in x86 x64; do
    [[ -d "$stage/$name/$arch" ]] || continue
    for f in Lumisect.dll LumisectPage.dll Lumisect.tlb; do
        grep -qx "$name/$arch/$f" <<<"$listing" || {
            echo "windows-zip: $arch/$f missing" >&2
            exit 1
        }
    done
done
if grep -q '\.debug$' <<<"$listing"; then
    echo "windows-zip: debugging information in the zip" >&2
    exit 1
fi
echo "windows-zip: $out/$name.zip"
echo "windows-zip: $out/$name-debug.zip (debugging information, not for shipping)"
