#!/usr/bin/env bash
# Runs a test program and passes on its output and status, with two
# exceptions, each retried once with that run's status as the outcome and
# both runs in the log:
# - it dies of SIGSEGV after GoogleTest has reported every test it ran as
#   passed. Wine 8 (32-bit above all) now and then crashes in its own thread
#   teardown when a process ends while another of its threads waits, and
#   GoogleTest's Windows build always keeps such a thread; nothing of ours
#   runs by then.
# - it fails having written nothing at all: under load Wine now and then fails
#   to start a process, which then never reaches main (GoogleTest's main
#   writes a line first thing).
# A crash before a full pass, a failed test, and a second crash or silent
# failure all fail.
#   exit-crash-retry.sh PROGRAM [ARGS...]
set -uo pipefail

out="$(mktemp)"
trap 'rm -f "$out"' EXIT

"$@" | tee "$out"
rc=${PIPESTATUS[0]}

esc=$'\e'
colour="(${esc}\\[[0-9;]*m)?"
if [[ $rc -eq 139 ]] && grep -Eq "^${colour}\\[  PASSED  \\] ${colour}[0-9]+ tests?\\." "$out" &&
    ! grep -Eq "^${colour}\\[  FAILED  \\]" "$out"; then
    echo "exit-crash-retry: $* passed every test it ran, then died of SIGSEGV on its" \
        "way out; running it once more (a second crash fails)" >&2
    "$@"
    rc=$?
    echo "exit-crash-retry: the second run of $* ended with status $rc" >&2
elif [[ $rc -ne 0 ]] && ! grep -q '[^[:space:]]' "$out"; then
    echo "exit-crash-retry: $* ended with status $rc having written nothing, so it" \
        "never reached its main; running it once more (a second failure fails)" >&2
    "$@"
    rc=$?
    echo "exit-crash-retry: the second run of $* ended with status $rc" >&2
fi
exit "$rc"
