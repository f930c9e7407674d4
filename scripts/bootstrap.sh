#!/usr/bin/env bash
# Installs what a Debian 12 machine lacks for both builds. Quick no-op when
# everything is already there.
set -euo pipefail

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
    gstreamer1.0-plugins-base dpkg-dev file binutils unzip
    # Wine's Media Foundation sources demux and decode through GStreamer of
    # the program's bitness (the Media Foundation session tests).
    gstreamer1.0-plugins-good gstreamer1.0-plugins-base:i386 gstreamer1.0-plugins-good:i386
    gstreamer1.0-libav
    time
)

sudo=()
if [[ $(id -u) -ne 0 ]]; then
    sudo=(sudo)
fi

need_update=0
if ! dpkg --print-foreign-architectures | grep -qx i386; then
    echo "bootstrap: enabling the i386 architecture (for 32-bit Wine)"
    "${sudo[@]}" dpkg --add-architecture i386
    need_update=1
fi

missing=()
for pkg in "${packages[@]}"; do
    status="$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)"
    if [[ "$status" != "installed" ]]; then
        missing+=("$pkg")
    fi
done

if [[ ${#missing[@]} -eq 0 ]]; then
    echo "bootstrap: all packages present"
    exit 0
fi

echo "bootstrap: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -q --no-install-recommends "${missing[@]}"
