#!/usr/bin/env bash
# The test programs' runner retries a program once only when it died of
# SIGSEGV after a full GoogleTest pass, or failed having written nothing, and
# the retry decides. A stand-in
# program plays each outcome: what it prints, then on each run how it ends.
#   exit_crash_retry_test.sh RUNNER WORK_DIR
set -euo pipefail
runner="$1" work="$2/exit-crash-retry-test"
rm -rf "$work"
mkdir -p "$work"

# What the stand-in prints, by name.
declare -A outputs=(
    [pass]=$'[==========] 3 tests from 1 test suite ran. (2 ms total)\n[  PASSED  ] 3 tests.'
    [fail]=$'[==========] 3 tests from 1 test suite ran.\n[  PASSED  ] 2 tests.\n[  FAILED  ] 1 test, listed below:'
    [colour]=$'\e[0;32m[==========] \e[m1 test from 1 test suite ran.\n\e[0;32m[  PASSED  ] \e[m1 test.'
    [started]='[ RUN      ] A.B'
    [silent]=''
)

# name | output | how runs 1 and 2 end (crash, abort or an exit status) | status | runs
cases=(
    "crash after a full pass, then a pass|pass|crash 0|0|2"
    "crash after a full pass, twice|pass|crash crash|139|2"
    "crash after a full pass in colour, then a pass|colour|crash 0|0|2"
    "crash after a failed test|fail|crash 0|139|1"
    "crash before the summary|started|crash 0|139|1"
    "a failed test without a crash|fail|1 0|1|1"
    "abort after a full pass|pass|abort 0|134|1"
    "a plain pass|pass|0 0|0|1"
    "a failure having written nothing, then a pass|silent|1 0|0|2"
    "a crash having written nothing, then a pass|silent|crash 0|0|2"
    "a failure having written nothing, twice|silent|1 1|1|2"
    "a pass having written nothing|silent|0 0|0|1"
)

failures=0
n=0
for c in "${cases[@]}"; do
    IFS='|' read -r name output ends want_status want_runs <<<"$c"
    dir="$work/$((++n))"
    mkdir -p "$dir"
    printf '%s\n' "${outputs[$output]}" >"$dir/output"
    read -r -a end <<<"$ends"
    printf '%s\n' "${end[@]}" >"$dir/ends"
    cat >"$dir/program" <<'PROGRAM'
#!/usr/bin/env bash
ulimit -c 0
dir="$(dirname "$0")"
run=$(($(cat "$dir/runs" 2>/dev/null || echo 0) + 1))
echo "$run" >"$dir/runs"
cat "$dir/output"
end="$(sed -n "${run}p" "$dir/ends")"
case "$end" in
crash) kill -SEGV $$ ;;
abort) kill -ABRT $$ ;;
*) exit "$end" ;;
esac
PROGRAM
    chmod +x "$dir/program"
    status=0
    bash "$runner" "$dir/program" >"$dir/stdout" 2>"$dir/stderr" || status=$?
    runs="$(cat "$dir/runs")"
    if [[ "$status" != "$want_status" || "$runs" != "$want_runs" ]]; then
        echo "FAIL $name: status $status after $runs runs, wanted $want_status after $want_runs" >&2
        failures=$((failures + 1))
        continue
    fi
    # A retry is said in the log, with both runs' output in it.
    if [[ $runs -eq 2 ]] && { ! grep -q "once more" "$dir/stderr" ||
        ! grep -q "second run .* ended with status $want_status" "$dir/stderr" ||
        { [[ $output != silent ]] && [[ $(grep -c "PASSED" "$dir/stdout") -ne 2 ]]; }; }; then
        echo "FAIL $name: the log does not show both runs" >&2
        cat "$dir/stderr" >&2
        failures=$((failures + 1))
    fi
done
[[ $failures -eq 0 ]] && echo "exit-crash-retry: ${#cases[@]} cases ok"
exit $((failures != 0))
