#!/usr/bin/env bash
# Installs what a Debian 12 machine lacks for both builds. On a machine that
# has everything it only reads dpkg's database: no apt-get, no network.
#   bash scripts/bootstrap.sh [--check] [PACKAGE...]
# --check lists what is missing and exits 1 if anything is, installing
# nothing. PACKAGEs (as apt-get takes them, pkg or pkg:arch) replace the
# project's list. LUMISECT_SKIP_BOOTSTRAP=1 makes a run (not a check) do
# nothing, for machines whose packages are someone else's business.
set -euo pipefail

check_only=0
if [[ "${1:-}" == --check ]]; then
    check_only=1
    shift
elif [[ "${LUMISECT_SKIP_BOOTSTRAP:-0}" == 1 ]]; then
    echo "bootstrap: skipped (LUMISECT_SKIP_BOOTSTRAP=1)"
    exit 0
fi

packages=("$@")
if [[ ${#packages[@]} -eq 0 ]]; then
    packages=(
        git cmake ninja-build g++ pkg-config
        g++-mingw-w64-i686 mingw-w64-tools
        wine wine32:i386
        g++-mingw-w64-x86-64-posix wine64
        googletest libgtest-dev libgmock-dev libbenchmark-dev
        clang-14 libclang-rt-14-dev
        ffmpeg libavformat-dev libavcodec-dev libswscale-dev libavutil-dev
        libpng-dev libcli11-dev
        libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-tools
        gstreamer1.0-plugins-base ges1.0-tools dpkg-dev file binutils unzip
        # Wine's Media Foundation sources demux and decode through GStreamer of
        # the program's bitness (the Media Foundation session tests).
        gstreamer1.0-plugins-good gstreamer1.0-plugins-base:i386 gstreamer1.0-plugins-good:i386
        gstreamer1.0-libav
        time valgrind strace
        # The packages' checks: lintian, and man for the manual page.
        lintian man-db
        # The Windows Installer packages: built with wixl, mended with msibuild.
        wixl wixl-data msitools
        # The MLT filter and its tests; kdenlive-data only for the form of
        # Kdenlive's effect files (never kdenlive or shotcut themselves).
        melt libmlt-dev libmlt++-dev libmlt-data kdenlive-data python3 python3-yaml
        # The OBS filter's tests (a libobs host) and the settings page's show
        # their windows on an X server of their own.
        obs-studio libobs-dev xvfb libx11-dev
    )
fi

native_arch="$(dpkg --print-architecture)"

# Whether apt-get would find nothing to do for `pkg` (or `pkg:arch`). dpkg
# lists a package once per architecture it knows it for, so a library
# installed for amd64 and i386 has two entries: a plain name counts as
# installed when the entry for this machine's architecture (or for all) is.
is_installed() {
    local name="${1%%:*}" want="" arch status
    [[ "$1" == *:* ]] && want="${1#*:}"
    while read -r arch status; do
        if [[ "$status" == installed ]] &&
            { [[ "$arch" == "$want" ]] ||
                { [[ -z "$want" ]] && [[ "$arch" == "$native_arch" || "$arch" == all ]]; }; }; then
            return 0
        fi
    done < <(dpkg-query -W -f='${Architecture} ${db:Status-Status}\n' "$name" 2>/dev/null || true)
    return 1
}

need_i386=0
for pkg in "${packages[@]}"; do
    [[ "$pkg" == *:i386 ]] && need_i386=1
done
add_i386=0
if [[ $need_i386 -eq 1 ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    add_i386=1
fi

missing=()
for pkg in "${packages[@]}"; do
    is_installed "$pkg" || missing+=("$pkg")
done

if [[ ${#missing[@]} -eq 0 && $add_i386 -eq 0 ]]; then
    echo "bootstrap: all packages present"
    exit 0
fi

if [[ $check_only -eq 1 ]]; then
    [[ $add_i386 -eq 1 ]] && echo "bootstrap: the i386 architecture is not enabled"
    [[ ${#missing[@]} -gt 0 ]] && echo "bootstrap: missing ${missing[*]}"
    exit 1
fi

sudo=()
if [[ $(id -u) -ne 0 ]]; then
    sudo=(sudo)
fi
if [[ $add_i386 -eq 1 ]]; then
    echo "bootstrap: enabling the i386 architecture (for 32-bit Wine)"
    "${sudo[@]}" dpkg --add-architecture i386
fi
echo "bootstrap: installing ${missing[*]}"
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -q --no-install-recommends "${missing[@]}"
