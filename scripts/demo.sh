#!/usr/bin/env bash
# The main job on a simulated board: installs the build tools where they are missing, builds,
# starts orlik-sim, flashes the sample container with the sample loader exactly as on a bench,
# and compares the simulated flash with the images.
#   bash scripts/demo.sh [extra vantrel options, e.g. -b 56]
#   bash scripts/demo.sh --gang N [extra options]   N boards at once with orlik-gang, one of
#                                                  them with its adapter pulled out mid-flash
#   bash scripts/demo.sh --station N [gang options] boards arriving one after another on N
#                                                  slots of orlik-gang --watch, powered by
#                                                  --power-cmd; one fails and is put in again
set -euo pipefail
cd "$(dirname "$0")/.."
# cmake, g++, make and the JSON headers of orlik-gang, installed where they are missing.
bash scripts/need.sh demo
cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)" --target vantrel orlik-sim orlik-gang sample >/dev/null

if [ "${1:-}" = "--gang" ]; then
    shift
    exec bash scripts/demo-gang.sh "$@"
fi
if [ "${1:-}" = "--station" ]; then
    shift
    exec bash scripts/demo-station.sh "$@"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-demo.XXXXXX")
board=0
cleanup() {
    [ "$board" -ne 0 ] && kill "$board" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

build/orlik-sim --link "$work/orlik0" --flash "$work/flash.bin" --idle 10 --timeout 600 \
    >"$work/board.txt" 2>&1 &
board=$!
for _ in $(seq 100); do [ -e "$work/orlik0" ] && break; sleep 0.05; done

echo "\$ vantrel -c $work/orlik0 -p loadbios.com -d bios.bin $*"
status=0
(cd build/sample && ../vantrel -c "$work/orlik0" -p loadbios.com -d bios.bin "$@" </dev/null) || status=$?
wait "$board" || true
board=0
echo
echo "--- the simulated board:"
cat "$work/board.txt"
echo "--- vantrel exit code: $status"
if [ "$status" -eq 0 ] && cmp -s "$work/flash.bin" build/sample/expected-flash.bin; then
    echo "demo: the simulated flash holds exactly the three images of bios.bin"
else
    echo "demo: the simulated flash does NOT match the images" >&2
    exit 1
fi
