#!/usr/bin/env bash
# Sets up the machine, builds the native configuration and runs the demo of
# the host tool, which writes its output into out/.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash scripts/bootstrap.sh
cmake --preset native
cmake --build --preset native

host=build/native/tools/lumisect
if [[ ! -x "$host" ]]; then
    echo "demo: $host was not built (tools/ does not provide it yet)" >&2
    exit 1
fi

mkdir -p out
exec "$host" demo "$@"
