#!/usr/bin/env bash
# A simulated production line: N boards flashed at once by orlik-gang, the sample container on
# each, with one board's adapter pulled out in the middle of its packets. Shows the gang's table
# (on a terminal) or its lines, and its summary; then checks every other board's flash.
#   bash scripts/demo-gang.sh N [extra options for every board]   (run by demo.sh --gang N)
set -euo pipefail
cd "$(dirname "$0")/.."
count=${1:-8}
shift || true
if ! [[ $count =~ ^[0-9]+$ ]] || [ "$count" -lt 1 ] || [ "$count" -gt 64 ]; then
    echo "demo: --gang needs a number of boards from 1 to 64" >&2
    exit 2
fi
# The board with the fault: the third (the last where there are fewer), none for a lone board.
faulty=0
[ "$count" -ge 2 ] && faulty=$((count < 3 ? count : 3))

work=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-gang-demo.XXXXXX")
line=0
cleanup() {
    [ "$line" -ne 0 ] && kill "$line" 2>/dev/null && wait "$line" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

fault=()
[ "$faulty" -ne 0 ] && fault=(--board "$faulty" --vanish-at packet:200)
build/orlik-sim --boards "$count" --dir "$work/line" --idle 10 --timeout 600 "${fault[@]}" \
    >"$work/ports.txt" 2>"$work/line.err" &
line=$!
for _ in $(seq 200); do
    [ "$(wc -l <"$work/ports.txt")" -ge "$count" ] && break
    sleep 0.05
done
mapfile -t ports <"$work/ports.txt"
if [ "${#ports[@]}" -ne "$count" ]; then
    echo "demo: the simulated line did not come up" >&2
    cat "$work/line.err" >&2
    exit 1
fi

echo "\$ orlik-gang -p loadbios.com -d bios.bin $* <$count ports>"
[ "$faulty" -ne 0 ] && echo "(board-$faulty's adapter goes away after 200 packets)"
status=0
(cd build/sample && ../orlik-gang -p loadbios.com -d bios.bin --console-dir "$work/consoles" "$@" \
    "${ports[@]}" </dev/null) || status=$?
wait "$line" || true
line=0
echo "--- orlik-gang exit code: $status"

bad=0
for k in $(seq "$count"); do
    if [ "$k" -eq "$faulty" ]; then
        continue
    fi
    cmp -s "$work/line/board-$k.flash" build/sample/expected-flash.bin || {
        echo "demo: board-$k's flash does NOT match the images" >&2
        bad=1
    }
done
want=$([ "$faulty" -ne 0 ] && echo 3 || echo 0)
if [ "$bad" -eq 0 ] && [ "$status" -eq "$want" ]; then
    echo "demo: $((count - (faulty != 0))) simulated flashes hold exactly the three images of bios.bin$([ "$faulty" -ne 0 ] && echo "; board-$faulty failed as it should (its port went away)")"
else
    echo "demo: the gang's result is not the expected one" >&2
    exit 1
fi
