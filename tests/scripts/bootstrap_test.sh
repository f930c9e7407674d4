#!/usr/bin/env bash
# The bootstrap on a machine that has what it needs: a package installed for
# two architectures counts as installed, and a second run neither installs
# nor updates anything. apt-get, sudo and dpkg's changes are replaced by
# stand-ins that record being called, so nothing on the machine changes.
#   bootstrap_test.sh BOOTSTRAP WORK_DIR      (exits 77 when nothing to test)
set -euo pipefail
command -v dpkg-query >/dev/null || exit 77
bootstrap="$1" work="$2/bootstrap-test"
rm -rf "$work"
mkdir -p "$work/bin"
calls="$work/calls"
: >"$calls"

for tool in apt-get sudo; do
    cat >"$work/bin/$tool" <<STUB
#!/usr/bin/env bash
echo "$tool \$*" >>"$calls"
exit 1
STUB
done
# dpkg answers queries as itself; changes to the machine are recorded.
real_dpkg="$(command -v dpkg)"
cat >"$work/bin/dpkg" <<STUB
#!/usr/bin/env bash
case "\$1" in
--print-architecture | --print-foreign-architectures) exec "$real_dpkg" "\$@" ;;
esac
echo "dpkg \$*" >>"$calls"
exit 1
STUB
chmod +x "$work/bin/"*
export PATH="$work/bin:$PATH"
unset LUMISECT_SKIP_BOOTSTRAP

tested=0
native="$(dpkg --print-architecture)"

# A package dpkg lists as installed for this machine's architecture and for
# another one (the 32-bit Wine set-up gives several).
two_arch="$(dpkg-query -W -f='${Package} ${Architecture} ${db:Status-Status}\n' 2>/dev/null |
    awk -v n="$native" '$3 == "installed" && $2 != "all" { a[$1] = a[$1] " " $2 }
        END { for (p in a) if (index(a[p], " " n) && split(a[p], x, " ") > 1) { print p; exit } }')"
if [[ -n "$two_arch" ]]; then
    if ! out="$(bash "$bootstrap" --check "$two_arch")"; then
        echo "$two_arch, installed for $native and another architecture, counted as missing:" >&2
        echo "$out" >&2
        exit 1
    fi
    tested=1
fi

# Set up already: a whole run installs nothing and needs no network.
if bash "$bootstrap" --check >/dev/null; then
    if ! out="$(bash "$bootstrap" 2>&1)"; then
        echo "a run on a set-up machine failed:" >&2
        echo "$out" >&2
        exit 1
    fi
    if [[ -s "$calls" ]]; then
        echo "a run on a set-up machine changed it:" >&2
        cat "$calls" >&2
        exit 1
    fi
    tested=1
fi

# A package that is not there is reported, and --check installs nothing.
if bash "$bootstrap" --check lumisect-no-such-package >/dev/null || [[ -s "$calls" ]]; then
    echo "--check passed or changed the machine for a package that does not exist" >&2
    exit 1
fi

[[ $tested -eq 1 ]] || exit 77
echo "bootstrap: ok${two_arch:+ ($two_arch is installed for two architectures)}"
