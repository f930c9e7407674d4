#!/usr/bin/env bash
# Mends the -dbgsym packages CPack makes: their md5sums name the files by
# the build tree's absolute paths (so dpkg --verify and lintian find none of
# them), and they have no doc folder; as in Debian's own, it is a link to
# the folder of the package they serve, which they depend on.
# Usage: fix-dbgsym.sh PACKAGE.ddeb...
set -euo pipefail
for ddeb in "$@"; do
    [[ $ddeb == *.ddeb ]] || continue
    tmp="$(mktemp -d)"
    dpkg-deb -R "$ddeb" "$tmp/root"
    package="$(dpkg-deb -f "$ddeb" Package)"
    mkdir -p "$tmp/root/usr/share/doc"
    ln -sfn "${package%-dbgsym}" "$tmp/root/usr/share/doc/$package"
    (cd "$tmp/root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z |
        xargs -0 -r md5sum >DEBIAN/md5sums)
    dpkg-deb --root-owner-group -b "$tmp/root" "$ddeb" >/dev/null
    rm -rf "$tmp"
done
