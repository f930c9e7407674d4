#!/usr/bin/env bash
# Lays out a private MLT repository and data folder in DIR (links to the
# system's modules and data, and to ours), then runs COMMAND with MLT
# pointed at them.
# Usage: with_private_mlt.sh DIR SYSTEM_MODULES SYSTEM_DATA OUR_MODULE OUR_DATA COMMAND...
set -euo pipefail
dir="$1" modules="$2" data="$3" module="$4" ours="$5"
shift 5
rm -rf "$dir"
mkdir -p "$dir/repository" "$dir/data"
ln -s "$modules"/* "$dir/repository/"
ln -s "$module" "$dir/repository/libmltlumisect.so"
ln -s "$data"/* "$dir/data/"
ln -s "$ours" "$dir/data/lumisect"
export MLT_REPOSITORY="$dir/repository" MLT_DATA="$dir/data"
exec "$@"
