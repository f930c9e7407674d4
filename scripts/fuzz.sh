#!/usr/bin/env bash
# Builds the fuzz targets (preset `fuzz`) and runs each of them for SECONDS,
# all at once, each on a scratch copy of its committed seed corpus so the tree
# stays as it is. Crash inputs are kept in build/fuzz/artifacts/.
#   bash scripts/fuzz.sh [SECONDS] [TARGET...]     (default 60 s, all targets)
# Exits non-zero when a target finds a crash, a leak or a timeout.
set -uo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
source scripts/sanitizer-options.sh

seconds="${1:-60}"
shift || true

cmake --preset fuzz >/dev/null && cmake --build --preset fuzz || exit 1

bin=build/fuzz/fuzz
artifacts=build/fuzz/artifacts
logs=build/fuzz/logs
mkdir -p "$artifacts" "$logs"

targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
    for f in fuzz/fuzz_*.cpp; do
        t="$(basename "$f" .cpp)"
        if [[ -x "$bin/$t" ]]; then
            targets+=("$t")
        else
            echo "  ${t#fuzz_}: FAIL (not built)"
            missing=1
        fi
    done
fi

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

declare -A pids=()
for t in "${targets[@]}"; do
    name="${t#fuzz_}"
    mkdir -p "$scratch/$name"
    if [[ -d "fuzz/corpus/$name" ]]; then
        cp -r "fuzz/corpus/$name/." "$scratch/$name/"
    fi
    # Seeds made at build time (media files made with ffmpeg).
    if [[ -d "$bin/corpus/$name" ]]; then
        cp -r "$bin/corpus/$name/." "$scratch/$name/"
    fi
    # Leaks inside uninstrumented system libraries a target names.
    lsan="${LSAN_OPTIONS:-}"
    if [[ -f "fuzz/$name.supp" ]]; then
        lsan="${lsan:+$lsan:}suppressions=$PWD/fuzz/$name.supp"
    fi
    # -rss_limit_mb and -timeout catch runaway allocations and hangs.
    # Whatever a target writes in the temporary folder goes with the scratch.
    mkdir -p "$scratch/$name.tmp"
    TMPDIR="$scratch/$name.tmp" LSAN_OPTIONS="$lsan" "$bin/$t" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 \
        -rss_limit_mb=2048 -artifact_prefix="$artifacts/$name-" \
        "$scratch/$name" >"$logs/$name.log" 2>&1 &
    pids[$t]=$!
done

status=${missing:-0}
for t in "${targets[@]}"; do
    name="${t#fuzz_}"
    if wait "${pids[$t]}"; then
        result=ok
    else
        result=FAIL
        status=1
    fi
    execs="$(grep -E '^stat::number_of_executed_units' "$logs/$name.log" | awk '{print $2}')"
    printf '  %-22s %-5s %12s executions in %ss\n' "$name" "$result" "${execs:-?}" "$seconds"
    if [[ $result != ok ]]; then
        grep -E 'ERROR|SUMMARY|invariant|Test unit written' "$logs/$name.log" | head -n 20
    fi
done
exit "$status"
