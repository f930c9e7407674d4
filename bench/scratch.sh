# Sourced by the bench scripts: `bench_scratch NAME` makes this run's scratch
# folder, $work, removed on exit. In memory by default: on a shared machine
# the disk's write-back of other jobs would weigh more than what is measured.
# A WORK folder of the user's holds it and is never removed itself.
bench_scratch() {
    if [[ -n "${WORK:-}" ]]; then
        work="$(mktemp -d "$WORK/lumisect-$1.XXXXXX")"
    elif [[ -d /dev/shm && -w /dev/shm ]]; then
        work="$(mktemp -d "/dev/shm/lumisect-$1.XXXXXX")"
    else
        work="$(mktemp -d "${TMPDIR:-/tmp}/lumisect-$1.XXXXXX")"
    fi
    trap 'rm -rf "$work"' EXIT
    export LUMISECT_REGISTRY="$work/store.reg" # never the user's settings
}
