#!/usr/bin/env bash
# Builds and tests every configuration. Each stage is a function; add a stage
# by writing stage_<name> and appending <name> to STAGES. Pass stage names to
# run only those:  bash scripts/test.sh native win32
# First it runs scripts/bootstrap.sh, which installs missing packages; skip
# that with --no-bootstrap (before the stages) or LUMISECT_SKIP_BOOTSTRAP=1.
set -uo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."

# The sanitizers' options, for the stages and everything they start.
source scripts/sanitizer-options.sh

STAGES=(native asan win32 win64 fuzz memcheck tsan faults packages winzip)

# ---- helpers ---------------------------------------------------------------

# Totals of the ctest runs, for the closing line.
TESTS_PASSED=0
TESTS_FAILED=0

# Runs ctest with the given arguments, echoing its output and adding its
# counts to the totals.
run_ctest() {
    local log rc
    log="$(mktemp)"
    ctest "$@" 2>&1 | tee "$log"
    rc=${PIPESTATUS[0]}
    local line total failed
    line="$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)"
    if [[ -n "$line" ]]; then
        failed="$(sed -E 's/.* ([0-9]+) tests? failed.*/\1/' <<<"$line")"
        total="$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")"
        TESTS_PASSED=$((TESTS_PASSED + total - failed))
        TESTS_FAILED=$((TESTS_FAILED + failed))
    fi
    rm -f "$log"
    return "$rc"
}

# configure + build + test one preset.
preset_cycle() {
    local preset="$1"
    cmake --preset "$preset" &&
        cmake --build --preset "$preset" &&
        run_ctest --preset "$preset"
}

# ---- stages ----------------------------------------------------------------

stage_native() {
    preset_cycle native
}

stage_asan() {
    preset_cycle asan
}

stage_win32() {
    preset_cycle win32
}

# The 64-bit DLL under 64-bit Wine. Its end-to-end tests also run the 32-bit
# DLL and hosts in the same prefix, so the win32 tree is built first.
stage_win64() {
    cmake --preset win32 && cmake --build --preset win32 || return 1
    preset_cycle win64
}

# Each fuzz target for FUZZ_SECONDS (default 60), all at once.
stage_fuzz() {
    bash scripts/fuzz.sh "${FUZZ_SECONDS:-60}"
}

# The media tool's end-to-end tests (the tool under valgrind's memcheck), its
# in-process media tests and the media fuzz corpus replayed under memcheck:
# the sanitizers do not see inside FFmpeg's libraries, which are not
# instrumented, and memcheck does. Any error fails the stage. Leaks are the
# leak checkers' of the asan stage. MEMCHECK_JOBS: parallel tests (default:
# one per core).
stage_memcheck() {
    cmake --preset native && cmake --build --preset native || return 1
    # Errors of the encoder libraries' own (plain ffmpeg shows them too) are
    # listed, and only those, in the suppressions.
    local memcheck="valgrind -q --error-exitcode=99 --track-origins=yes"
    memcheck+=" --suppressions=$PWD/tests/tools/encoder_libraries.supp"
    local build=build/native rc=0
    LUMISECT_TOOL_WRAPPER="$memcheck" run_ctest --test-dir "$build" \
        -R '^(ToolTest|FaithfulTest)\.' -j "${MEMCHECK_JOBS:-$(nproc)}" --output-on-failure ||
        rc=1
    $memcheck "$build/tools/lumisect_tool_tests" \
        --gtest_filter='RawSource.*:RawSink.*:MediaSink*:MediaSource.*:Preview.*' || rc=1
    $memcheck "$build/fuzz/fuzz_remux" "$build/fuzz/corpus/remux" fuzz/corpus/remux || rc=1
    return "$rc"
}

# The concurrency stress test under ThreadSanitizer; any race ends the run.
stage_tsan() {
    cmake --preset tsan && cmake --build --preset tsan || return 1
    build/tsan/stress/lumisect_stress --threads 16 --iterations 200 --frames 200
}

# Fault tests of the native settings store: killed writers, a read-only
# folder, a full disk, an unparsable file.
stage_faults() {
    cmake --preset native && cmake --build --preset native --target lumisect_store_faults ||
        return 1
    build/native/stress/lumisect_store_faults
}

# Debian packages and cmake --install, checked in a scratch root and prefix.
stage_packages() {
    cmake --preset native && cmake --build --preset native || return 1
    bash scripts/package-test.sh
}

# The Windows zip from every Windows build there is, checked as it is made,
# and the installer packages (tested in the win32 and win64 stages).
stage_winzip() {
    bash scripts/windows-zip.sh && bash scripts/windows-msi.sh
}

# ---- driver ----------------------------------------------------------------

if [[ "${1:-}" == --no-bootstrap ]]; then
    export LUMISECT_SKIP_BOOTSTRAP=1
    shift
fi
if [[ $# -gt 0 ]]; then
    STAGES=("$@")
fi

bash scripts/bootstrap.sh || {
    echo "bootstrap failed" >&2
    exit 1
}

declare -a RESULTS=()
overall=0
start_all=$SECONDS
for stage in "${STAGES[@]}"; do
    if ! declare -F "stage_$stage" >/dev/null; then
        echo "unknown stage: $stage" >&2
        RESULTS+=("$stage|FAIL|0")
        overall=1
        continue
    fi
    echo
    echo "======== stage: $stage ========"
    t0=$SECONDS
    if "stage_$stage"; then
        RESULTS+=("$stage|ok|$((SECONDS - t0))")
    else
        RESULTS+=("$stage|FAIL|$((SECONDS - t0))")
        overall=1
    fi
done

echo
echo "======== summary ========"
for r in "${RESULTS[@]}"; do
    IFS='|' read -r name status secs <<<"$r"
    printf '  %-12s %-5s %4ss\n' "$name" "$status" "$secs"
done
printf '  %-12s %-5s %4ss\n' "total" "$([[ $overall -eq 0 ]] && echo ok || echo FAIL)" \
    "$((SECONDS - start_all))"
echo "tests: ${TESTS_PASSED} passed, ${TESTS_FAILED} failed"
exit "$overall"
