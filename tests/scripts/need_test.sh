#!/usr/bin/env bash
# scripts/need.sh against stand-ins for dpkg-query, apt-get, sudo, id and ctest that record what
# they were asked: what is installed, how (as root, through sudo, without apt-get), and the
# closing line of the tests.
#   bash need_test.sh SOURCE_DIR
set -euo pipefail
need=$1/scripts/need.sh
work=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-need.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0

# The stand-ins, in a folder ahead of the machine's own on PATH.
mkdir -p "$work/bin" "$work/bare"
cat >"$work/bin/dpkg-query" <<'STUB'
#!/bin/bash
package=${!#}
grep -qx "$package" "$FAKE_DIR/installed" && echo -n "install ok installed" && exit 0
echo "dpkg-query: no packages found matching $package" >&2
exit 1
STUB
cat >"$work/bin/apt-get" <<'STUB'
#!/bin/bash
echo "${DEBIAN_FRONTEND:-interactive}: apt-get $*" >>"$FAKE_DIR/log"
for word in "$@"; do
    grep -qx -- "$word" "$FAKE_DIR/unavailable" 2>/dev/null && exit 100
done
exit 0
STUB
cat >"$work/bin/sudo" <<'STUB'
#!/bin/bash
echo "sudo $*" >>"$FAKE_DIR/log"
if [[ $1 == -n ]]; then
    [[ -e $FAKE_DIR/sudo-ok ]] || exit 1
    shift
fi
exec "$@"
STUB
cat >"$work/bin/id" <<'STUB'
#!/bin/bash
echo "$FAKE_UID"
STUB
cat >"$work/bin/ctest" <<'STUB'
#!/bin/bash
cat "$FAKE_DIR/ctest-list"
STUB
chmod +x "$work/bin"/*
cp "$work/bin/id" "$work/bare/id"
export FAKE_DIR=$work

# Runs need.sh with the machine of one case; its output in $out, its exit code in $code.
run() {
    : >"$work/log"
    code=0
    out=$(PATH=$work/bin:/usr/bin:/bin bash "$need" "$@" 2>&1) || code=$?
}
expect() { # what, wanted, got
    if [[ $2 != "$3" ]]; then
        printf 'FAIL %s\n  wanted: %s\n  got:    %s\n' "$1" "$2" "$3" >&2
        failures=$((failures + 1))
    fi
}
installed() { printf '%s\n' "$@" >"$work/installed"; }
all_of_test=(cmake g++ make nlohmann-json3-dev libgtest-dev lrzsz g++-mingw-w64-x86-64 wine wine64 qemu-system-x86
    busybox-static)

# As root: one update, then each group's missing packages without questions; QEMU without the
# packages it recommends.
installed cmake g++ make nlohmann-json3-dev libgtest-dev g++-mingw-w64-x86-64 wine
export FAKE_UID=0
run test
expect "root: exit code" 0 "$code"
expect "root: apt-get calls" "noninteractive: apt-get update -q
noninteractive: apt-get install -y -q lrzsz
noninteractive: apt-get install -y -q wine64
noninteractive: apt-get install -y -q --no-install-recommends qemu-system-x86 busybox-static" \
    "$(cat "$work/log")"

# Nothing missing: apt-get is not called at all.
installed "${all_of_test[@]}"
run test
expect "complete: exit code" 0 "$code"
expect "complete: apt-get calls" "" "$(cat "$work/log")"

# The demo needs the build tools only.
installed libgtest-dev
run demo
expect "demo: apt-get calls" "noninteractive: apt-get update -q
noninteractive: apt-get install -y -q cmake g++ make nlohmann-json3-dev" "$(cat "$work/log")"

# A user who may use sudo without a password: through sudo -n.
export FAKE_UID=1000
touch "$work/sudo-ok"
installed cmake g++ make nlohmann-json3-dev libgtest-dev
run demo
expect "sudo: exit code" 0 "$code"
expect "sudo: nothing to install" "" "$(cat "$work/log")"
installed g++ make nlohmann-json3-dev libgtest-dev
run demo
expect "sudo: install" "sudo -n true
sudo -n env DEBIAN_FRONTEND=noninteractive apt-get update -q
noninteractive: apt-get update -q
sudo -n true
sudo -n env DEBIAN_FRONTEND=noninteractive apt-get install -y -q cmake
noninteractive: apt-get install -y -q cmake" "$(cat "$work/log")"

# A user without sudo and without a terminal: the required packages cannot come; exit code 2.
rm "$work/sudo-ok"
# shellcheck disable=SC2065
run test </dev/null
expect "no sudo: exit code" 2 "$code"
expect "no sudo: message" "need: installing cmake
need: could not install cmake; as root: apt-get install -y cmake" "$out"

# An optional part that cannot be installed is left out, with a warning; the rest goes on.
export FAKE_UID=0
installed cmake g++ make nlohmann-json3-dev libgtest-dev lrzsz
echo wine64 >"$work/unavailable"
run test
expect "unavailable: exit code" 0 "$code"
expect "unavailable: warning" "need: could not install g++-mingw-w64-x86-64 wine wine64; its part is left out" \
    "$(grep 'could not' <<<"$out")"
expect "unavailable: QEMU still installed" "noninteractive: apt-get install -y -q --no-install-recommends qemu-system-x86 busybox-static" \
    "$(grep qemu "$work/log")"
rm "$work/unavailable"

# No apt-get: the missing required packages are named; exit code 2.
code=0
out=$(PATH=$work/bare /bin/bash "$need" test 2>&1) || code=$?
expect "no apt-get: exit code" 2 "$code"
expect "no apt-get: message" "need: no apt-get on this machine; install these (Debian names): cmake g++ make nlohmann-json3-dev libgtest-dev" "$out"

# The closing line of the tests: the interop test skipped, the Windows build left out (one
# package missing), everything that ran unnamed.
mkdir -p "$work/build"
cat >"$work/ctest-list" <<'LIST'
  Test  #1: PortLister.ListsEachPortWithItsDriverUsbDetailsStableNameAndHolder
  Test #26: RbInterop.ReceivesALoaderOfMoreThan255BlocksByteForByte
  Test #40: qemu.uart

Total Tests: 3
LIST
cat >"$work/build/ctest.log" <<'LOG'
100% tests passed, 0 tests failed out of 2

The following tests did not run:
	 26 - RbInterop.ReceivesALoaderOfMoreThan255BlocksByteForByte (Skipped)
LOG
installed cmake g++ make nlohmann-json3-dev libgtest-dev g++-mingw-w64-x86-64 wine
run --not-run "$work/build"
expect "not run: line" "Not run: YMODEM interop with lrzsz (apt-get install lrzsz); the Windows build under Wine (apt-get install wine64)" "$out"

# Everything ran: no line at all. A part left out with its packages installed says so.
echo "  Test #30: wine.whole_runs" >>"$work/ctest-list"
echo "100% tests passed" >"$work/build/ctest.log"
installed "${all_of_test[@]}"
run --not-run "$work/build"
expect "all ran: output" "" "$out"
grep -v wine "$work/ctest-list" >"$work/list" && mv "$work/list" "$work/ctest-list"
run --not-run "$work/build"
expect "left out: line" "Not run: the Windows build under Wine (left out of this build)" "$out"

if [[ $failures -gt 0 ]]; then
    echo "$failures failures" >&2
    exit 1
fi
echo "need.sh: all cases passed"
