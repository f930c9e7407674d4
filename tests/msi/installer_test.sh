#!/usr/bin/env bash
# The Windows installer under Wine's msiexec, in a scratch prefix of the
# package's own kind (64-bit for x64, 32-bit for x86):
#   installer_test.sh --arch x64|x86 --tree32 DIR [--tree64 DIR] --work DIR
# Silent install, the files and the installed-programs entry, hosts of each
# bitness creating the effect and streaming frames, repair, uninstall that
# leaves nothing of the package but the user's settings, a major upgrade
# from an older build, and the registry an install writes held equal, value
# for value, to what regsvr32 writes.
set -uo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
src="$(cd "$here/../.." && pwd)"
tool="$src/packaging/msi/msi_registry.py"
source "$src/packaging/msi/prefix.sh"

arch="" tree32="" tree64="" work=""
while [[ $# -gt 0 ]]; do
    case "$1" in
    --arch) arch="$2" ;;
    --tree32) tree32="$(cd "$2" && pwd)" ;;
    --tree64) tree64="$(cd "$2" && pwd)" ;;
    --work) work="$2" ;;
    *) echo "installer_test: unknown argument $1" >&2; exit 2 ;;
    esac
    shift 2
done
if [[ "$arch" != x64 && "$arch" != x86 ]] || [[ -z "$tree32" || -z "$work" ]] ||
    [[ "$arch" == x64 && -z "$tree64" ]]; then
    echo "usage: installer_test.sh --arch x64|x86 --tree32 DIR [--tree64 DIR] --work DIR" >&2
    exit 2
fi
rm -rf "$work"
mkdir -p "$work"
work="$(cd "$work" && pwd)"

failures=0
check() { # WHAT COMMAND...
    local what="$1"
    shift
    if "$@"; then
        echo "  ok: $what"
    else
        echo "  FAILED: $what"
        failures=$((failures + 1))
    fi
}
winpath() { printf 'Z:%s' "$(tr / '\\' <<<"$1")"; }

version="$(sed -n 's/^project(Lumisect VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")"
old_version=0.0.1
builds=(--arch "$arch" --tree32 "$tree32")
[[ "$arch" == x64 ]] && builds+=(--tree64 "$tree64")

echo "== building the package, and one of an older version with other module bytes"
bash "$src/packaging/msi/build-msi.sh" "${builds[@]}" --out "$work/new.msi" --work "$work/new" ||
    exit 1
bash "$src/packaging/msi/build-msi.sh" "${builds[@]}" --version "$old_version" \
    --mark "older build" --out "$work/old.msi" --work "$work/old" || exit 1

# Where each bitness's files go, what is installed there, and the hosts.
declare -A folder stage host
if [[ "$arch" == x64 ]]; then
    prefix_init "$work/prefix" win64
    bitness=(64 32)
    folder=([64]='C:\Program Files\Lumisect' [32]='C:\Program Files (x86)\Lumisect')
    host=([64]="$tree64/tests/e2e/graph_host.exe" [32]="$tree32/tests/e2e/graph_host.exe")
else
    prefix_init "$work/prefix" win32
    bitness=(32)
    folder=([32]='C:\Program Files\Lumisect')
    host=([32]="$tree32/tests/e2e/graph_host.exe")
fi
native="${bitness[0]}"
modules() { awk -F'\t' -v b="$1" '$1 == b && $6 == "module" { print $4 }' "$work/new/manifest.txt"; }
prefix_snapshot "$work/snap/base"

product_code() { msiinfo export "$1" Property | tr -d '\r' | awk -F'\t' '$1 == "ProductCode" { print $2 }'; }
new_code="$(product_code "$work/new.msi")"
old_code="$(product_code "$work/old.msi")"
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
class_key='Software\Classes\CLSID\{CD5E2918-D0B6-4b12-9C35-CF8B64FCD137}'
settings_key='HKCU\Software\Quorvane\Tovrin5\Lumisect'

msiexec() { # LOG ARGS...
    local log="$1"
    shift
    prefix_wine msiexec "$@" /qn /l*v "$(winpath "$work/$log.log")"
}
value() { python3 "$tool" value "$@"; }
# The files installed for each bitness are the ones staged for it, byte
# for byte, and nothing else; the headers only with the integration feature.
files_are() { # STAGE_DIR with|without
    local ok=0 bits listed expected
    for bits in "${bitness[@]}"; do
        listed="$(cd "$(prefix_path "${folder[$bits]}")" 2>/dev/null && find . -type f | sort)"
        expected="$(awk -F'\t' -v b="$bits" -v all="$2" '$1 == b && ($2 == "Effect" || all == "with") {
            print "./" ($3 == "." ? "" : $3 "/") $4 }' "$1/manifest.txt" | sort)"
        if [[ "$listed" != "$expected" ]]; then
            echo "    $bits-bit folder holds:" $listed "; expected:" $expected
            ok=1
        fi
        while read -r name; do
            [[ -n "$name" ]] || continue
            local sub="${name#./}" staged
            staged="$(awk -F'\t' -v b="$bits" -v n="$sub" '$1 == b && ($3 == "." ? $4 : $3 "/" $4) == n {
                print $5 }' "$1/manifest.txt")"
            cmp -s "$(prefix_path "${folder[$bits]}")/$sub" "$1/$staged" ||
                { echo "    $bits-bit $sub is not the staged file"; ok=1; }
        done <<<"$listed"
    done
    return $ok
}
no_folders() {
    local bits
    for bits in "${bitness[@]}"; do
        [[ ! -e "$(prefix_path "${folder[$bits]}")" ]] ||
            { echo "    ${folder[$bits]} is still there"; return 1; }
    done
}
registry_equal() { # SNAPSHOT_A SNAPSHOT_B
    python3 "$tool" compare --base "$work/snap/base" --left "$1" --right "$2"
}
registry_differs() { ! registry_equal "$@" >/dev/null; }
nothing_left() { # SNAPSHOT
    python3 "$tool" leftovers --base "$work/snap/base" --state "$1" --keep 'HKCU\Software\Quorvane'
}
entry_is() { # SNAPSHOT PRODUCT_CODE VERSION
    [[ "$(value "$1" "$uninstall_key\\$2" DisplayName)" == Lumisect &&
        "$(value "$1" "$uninstall_key\\$2" Publisher)" == Lumisect &&
        "$(value "$1" "$uninstall_key\\$2" DisplayVersion)" == "$3" ]]
}
no_entry() { ! value "$1" "$uninstall_key\\$2" DisplayName >/dev/null; }
hosts_run() { # SCALE INTENSITY
    local bits name ok=0
    for bits in "${bitness[@]}"; do
        while read -r name; do
            [[ "$name" == Lumisect.dll ]] || continue
            prefix_wine "${host[$bits]}" installed "${folder[$bits]}\\$name" "$1" "$2" | sed 's/^/    /'
            [[ ${PIPESTATUS[0]} -eq 0 ]] || ok=1
        done < <(modules "$bits")
    done
    return $ok
}

echo "== silent install, every feature"
check "msiexec /i ADDLOCAL=ALL succeeds" msiexec install /i "$(winpath "$work/new.msi")" ADDLOCAL=ALL
prefix_snapshot "$work/snap/installed"
check "the files are in place, with the headers and type libraries" files_are "$work/new" with
check "the installed-programs entry names the product, maker and version" \
    entry_is "$work/snap/installed" "$new_code" "$version"
check "the effect's class is registered in the package's own view" \
    test "$(value "$work/snap/installed" "HKLM\\$class_key\\InprocServer32")" == \
    "${folder[$native]}\\Lumisect.dll"

echo "== hosts of each bitness, with nothing registered by hand"
check "each host finds the effect every way and streams frames through it" hosts_run 37 60

echo "== repair after a module and a key went missing"
rm -f "$(prefix_path "${folder[$native]}")/Lumisect.dll"
prefix_wine reg delete "HKLM\\$class_key\\InprocServer32" /f >/dev/null 2>&1
prefix_snapshot "$work/snap/broken"
check "(the damage shows)" registry_differs "$work/snap/installed" "$work/snap/broken"
check "REINSTALL=ALL REINSTALLMODE=amus succeeds" \
    msiexec repair /i "$(winpath "$work/new.msi")" REINSTALL=ALL REINSTALLMODE=amus
prefix_snapshot "$work/snap/repaired"
check "the files are back" files_are "$work/new" with
check "the registry is as installed" registry_equal "$work/snap/installed" "$work/snap/repaired"

echo "== silent uninstall"
check "msiexec /x succeeds" msiexec uninstall /x "$(winpath "$work/new.msi")"
prefix_snapshot "$work/snap/uninstalled"
check "no file and no folder of the package is left" no_folders
check "no key or value of the package is left, nor its entry" nothing_left "$work/snap/uninstalled"
check "the user's stored settings stay" test \
    "$(value "$work/snap/uninstalled" "$settings_key" Scale)/$(value "$work/snap/uninstalled" "$settings_key" Intensity)" \
    == "dword:00000025/dword:0000003c"

echo "== major upgrade from $old_version"
check "the older package installs (default features)" msiexec old /i "$(winpath "$work/old.msi")"
prefix_snapshot "$work/snap/old"
check "the older build's modules are in place, without the integration feature" \
    files_are "$work/old" without
check "the newer package installs over it" msiexec upgrade /i "$(winpath "$work/new.msi")"
prefix_snapshot "$work/snap/upgraded"
check "the modules hold the newer bytes (their file version is the same)" \
    files_are "$work/new" without
check "only the newer version is in installed programs" \
    eval 'entry_is "$work/snap/upgraded" "$new_code" "$version" && no_entry "$work/snap/upgraded" "$old_code"'
check "the registry is as a fresh install writes it" \
    registry_equal "$work/snap/installed" "$work/snap/upgraded"
check "msiexec /x of the upgrade succeeds" msiexec uninstall2 /x "$(winpath "$work/new.msi")"
prefix_snapshot "$work/snap/uninstalled2"
check "again nothing of the package is left" \
    eval 'no_folders && nothing_left "$work/snap/uninstalled2"'

echo "== the same modules registered with regsvr32, 32-bit first"
for bits in 32 64; do
    [[ -n "${folder[$bits]:-}" ]] || continue
    mkdir -p "$(prefix_path "${folder[$bits]}")"
    while read -r name; do
        cp "$work/new/stage/x$bits/$name" "$(prefix_path "${folder[$bits]}")/$name"
        check "regsvr32 registers the $bits-bit $name" prefix_wine regsvr32 /s "${folder[$bits]}\\$name"
    done < <(modules "$bits")
done
prefix_snapshot "$work/snap/registered"
check "the install wrote under every key registration writes exactly what it writes" \
    registry_equal "$work/snap/installed" "$work/snap/registered"
wineserver -k 2>/dev/null || true

if [[ $failures -ne 0 ]]; then
    echo "installer_test ($arch): $failures checks failed (logs and snapshots in $work)"
    exit 1
fi
rm -rf "$work/prefix" "$work/new/prefix" "$work/old/prefix"
echo "installer_test ($arch): every check held"
