#!/usr/bin/env bash
# Runs a test program and passes on its output and status, with one
# exception: when it dies of SIGSEGV after GoogleTest has reported every test
# it ran as passed, it runs once more and that run's status is the outcome.
# Wine 8 (32-bit above all) now and then crashes in its own thread teardown
# when a process ends while another of its threads waits, and GoogleTest's
# Windows build always keeps such a thread; nothing of ours runs by then. A
# crash before a full pass, a failed test and a second crash all fail, and the
# log holds both runs.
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
fi
exit "$rc"
