#!/usr/bin/env bash
# A simulated production station: boards arrive one after another on N slots, and
# `orlik-gang --watch` powers each through --power-cmd, flashes it once and shows its result;
# then the board is removed and the next one goes in. One board's loader declines: the gang
# retries it (--retry 1), it fails again, and it is removed and put in again, sound this time.
# Every flash is compared with the sample's images.
#   bash scripts/demo-station.sh N [extra options for the gang]   (run by demo.sh --station N)
# A board is an orlik-sim behind the link DIR/slot-K, silent until its power file says "on";
# ending that orlik-sim removes the link, as pulling the board out removes its port.
# VANTREL_BUILD names the build folder (default build/).
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${VANTREL_BUILD:-build}" && pwd)
count=${1:-4}
shift || true
if ! [[ $count =~ ^[0-9]+$ ]] || [ "$count" -lt 1 ] || [ "$count" -gt 64 ]; then
    echo "demo: --station needs a number of slots from 1 to 64" >&2
    exit 2
fi
per_slot=2                                  # boards that go through each slot
faulty_slot=$((count < 2 ? 1 : 2))          # its first board's loader declines
limit=$((30 + 10 * count))                  # seconds for a board's result

work=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-station-demo.XXXXXX")
gang=0
slots=()
cleanup() {
    for pid in "${slots[@]}"; do kill "$pid" 2>/dev/null || true; done
    [ "$gang" -ne 0 ] && kill "$gang" 2>/dev/null && wait "$gang" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# The fixture's power switch: the board's power file, and a log of its switching that tells
# the demo how many runs a board has had (each run after a power-on ends with a power-off).
# They sit in a folder of their own, out of the gang's pattern. Like a relay's command, it
# returns once the board is up: a board takes what comes in its first moments for noise.
mkdir "$work/power"
power_cmd="slot=\$(basename \"\$VANTREL_PORT\") && echo \"\$VANTREL_POWER\" >\"$work/power/\$slot.power\" && echo \"\$VANTREL_POWER\" >>\"$work/power/\$slot.log\" && { [ \"\$VANTREL_POWER\" = off ] || sleep 0.1; }"

# One board through its slot: put in, powered and flashed by the gang, taken out after its
# result. Writes "slot-K board-J RESULT RUNS" to the results.
board_in_slot() {
    local slot=$1 board=$2 runs_wanted=$3
    shift 3
    local port=$work/slot-$slot name=slot-$slot/board-$board
    local power=$work/power/slot-$slot
    echo off >"$power.power"
    : >"$power.log"
    "$build/orlik-sim" --link "$port" --sessions 0 --power-file "$power.power" \
        --flash "$work/board-$slot-$board.flash" --idle 10 --timeout $((limit + 30)) "$@" \
        >"$work/board-$slot-$board.txt" 2>&1 &
    local sim=$! waited=0
    # The result: the wanted number of runs, each ended by a power-off, and no run in flight.
    while [ "$waited" -lt $((limit * 10)) ]; do
        if [ "$(grep -c '^off$' "$power.log")" -ge "$runs_wanted" ] &&
            [ "$(tail -n 1 "$power.log")" = off ]; then
            break
        fi
        sleep 0.1
        waited=$((waited + 1))
    done
    local runs
    runs=$(grep -c '^off$' "$power.log" || true)
    sleep 0.5 # the gang shows the result before the board goes
    kill "$sim" 2>/dev/null || true
    wait "$sim" 2>/dev/null || true
    local result=failed
    cmp -s "$work/board-$slot-$board.flash" "$build/sample/expected-flash.bin" && result=programmed
    echo "$name $result $runs" >>"$work/results"
}

# A slot's boards, one after another; the slots start a little apart, as an operator fills them.
run_slot() {
    local slot=$1
    sleep "0.$((slot % 10))"
    for board in $(seq "$per_slot"); do
        if [ "$slot" -eq "$faulty_slot" ] && [ "$board" -eq 1 ]; then
            # Declined twice (the run and the gang's retry), then put in again and flashed.
            board_in_slot "$slot" "$board" 2 --decline
            sleep 1 # out of its slot and back in, as a hand does it
            board_in_slot "$slot" "$board-again" 1
            break # the board put in again is the slot's second
        else
            board_in_slot "$slot" "$board" 1
        fi
        sleep 0.5 # the slot stays empty a moment
    done
}

: >"$work/results"
echo "\$ orlik-gang --watch '$work/slot-*' --power-cmd '$power_cmd' --retry 1 -p loadbios.com -d bios.bin $*"
echo "($count slots, $per_slot boards each; slot-$faulty_slot's first board declines, and is put in again as its second)"
(cd "$build/sample" && exec ../orlik-gang --watch "$work/slot-*" --power-cmd "$power_cmd" \
    --retry 1 -p loadbios.com -d bios.bin --console-dir "$work/consoles" "$@" </dev/null) &
gang=$!
sleep 0.5 # the gang sets up its watch
for slot in $(seq "$count"); do
    run_slot "$slot" &
    slots+=($!)
done
for pid in "${slots[@]}"; do wait "$pid" || true; done
slots=()
status=0
kill -TERM "$gang" 2>/dev/null || true
wait "$gang" || status=$?
gang=0
echo "--- orlik-gang ended at SIGTERM with exit code $status"
echo "--- the boards (slot/board, result by their flash, runs):"
sort "$work/results"

boards=$((count * per_slot))
programmed=$(grep -c ' programmed 1$' "$work/results" || true)
declined=$(grep -c "^slot-$faulty_slot/board-1 failed 2$" "$work/results" || true)
if [ "$(wc -l <"$work/results")" -eq "$boards" ] && [ "$programmed" -eq $((boards - 1)) ] &&
    [ "$declined" -eq 1 ]; then
    echo "demo: station of $count slots: $programmed boards programmed, each flash holds exactly the three images of bios.bin; the declining board failed its run and its retry, and was flashed when put in again"
else
    echo "demo: the station's result is not the expected one ($programmed of $((boards - 1)) boards programmed)" >&2
    exit 1
fi
