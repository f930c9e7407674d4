#!/usr/bin/env bash
# Sets up the machine, builds the native configuration and runs the demo of
# the host tool, which writes its output into out/.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash scripts/bootstrap.sh
cmake --preset native
cmake --build --preset native

mkdir -p out
exec build/native/tools/lumisect demo "$@"
