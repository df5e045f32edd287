#!/usr/bin/env python3
"""A simulated station: boards arriving at random times on a few slots of orlik-gang --watch.

    python3 bench/station_bench.py [--boards 100] [--slots 8] [--seed 1] [--size 128k]
                                   [--quick] [--write-docs]

Each board is an `orlik-sim --wire` (the line model: 10 bit times a byte) behind the link
slot-K of a work folder, silent until its power file says "on". The boards arrive at random
times (exponential gaps, seeded); a board that finds every slot taken waits for the first one
that frees. The gang watches 'slot-*' and powers each board through --power-cmd, which also
stamps the power-on and power-off with the wall clock; after the power-off that ends a
board's run, the bench ends its orlik-sim (the link goes: the board is removed). Every board
gets the sample loader and the same random raw image (fixed seed) at 115200 baud; every
flash is compared with the image afterwards.

Figures:
  - appearance to first monitor byte: from the link's creation (its lstat time) to the
    power-on, which vantrel runs once the port is configured and right before it sends the
    monitor its first byte; median and 99th percentile (goal <= 0.5 s).
  - boards per hour against the line's floor: a board's own floor is its whole flash by
    vantrel alone (no gang, no other board), measured first; also given: the protocol's floor,
    the wire time of the whole flash (the YMODEM upload of the loader and the loader's
    exchange, from the board's report, as bench/flash_bench.py computes them) with the pauses
    the monitor's dialogue prescribes (DIALOGUE_PAUSES); the station's time is the time the slots were
    occupied (link created to board removed), so the idle time between random arrivals does
    not count. Ratio = sum of the floors / sum of the occupied times (goal >= 0.95).
  - the gang's own CPU time (not its vantrel runs') over its whole run, and its peak resident
    memory (VmHWM), from /proc (goals < 1 % and < 8 MiB).
With --write-docs it replaces its section "Station" of docs/performance.md. Builds build/
if needed. Exit status 1 when a board is not flashed right or the run does not end.
"""
import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from flash_bench import BAUD, BLOCK, LOADER_START_DELAY, PACKET, YMODEM_PAUSE  # noqa: E402
from gang_bench import GOAL_CPU, GOAL_RSS_MIB, follow_gang, stop  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build")
SIM = os.path.join(BUILD, "orlik-sim")
GANG = os.path.join(BUILD, "orlik-gang")
VANTREL = os.path.join(BUILD, "vantrel")
LOADER = os.path.join(BUILD, "sample", "loadbios.com")
DOC = os.path.join(ROOT, "docs", "performance.md")
BEGIN = "<!-- station_bench.py: begin -->"
END = "<!-- station_bench.py: end -->"
OFFSET = 0x100000
CODE = "115"
GOAL_LATENCY, GOAL_RATIO = 0.5, 0.95
SWAP = 1.0  # seconds a slot stays empty between one board and the next (a hand's swap)
BOOT = 0.1  # seconds a board takes to come up after its power-on (it takes earlier bytes for noise)


def power_cmd(folder):
    """The bench fixture's power switch: the board's power file and a log stamped with the wall
    clock, in a folder out of the gang's pattern. Like a relay's command it returns once the
    board is up; the "on" stamp is taken then, right before vantrel's first monitor byte."""
    return ('slot=$(basename "$VANTREL_PORT") && '
            f'echo "$VANTREL_POWER" >"{folder}/$slot.power" && '
            f'{{ [ "$VANTREL_POWER" = off ] || sleep {BOOT}; }} && '
            f'echo "$VANTREL_POWER $(date +%s.%N)" >>"{folder}/$slot.log"')


def build():
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "-j2", "--target", "vantrel", "orlik-sim",
                    "orlik-gang", "sample"], check=True, stdout=subprocess.DEVNULL)


def parse_size(text):
    scale = {"k": 1024, "m": 1 << 20}.get(text[-1:].lower(), 1)
    return int(text[:-1] if scale > 1 else text, 0) * scale


def power_log(path):
    """The (word, wall time) lines of a slot's power log."""
    try:
        with open(path) as f:
            return [(w, float(t)) for w, t in (line.split() for line in f if line.strip())]
    except (OSError, ValueError):
        return []


# The pauses the monitor's dialogue prescribes in every run, in seconds: 200 ms after each of
# the two wake-ups, 50 ms before the dls answer is read, 1 s for the YMODEM receiver to start,
# 200 + 500 + 2000 ms around the speed switch and 1 s after the closing speed command. The
# board needs them; no tool that keeps to its monitor can leave them out.
DIALOGUE_PAUSES = 0.2 + 0.2 + 0.05 + 1.0 + 0.2 + 0.5 + 2.0 + 1.0


def wire_time(session):
    """The wire time of one whole flash, from the board's report of its session: the loader's
    YMODEM blocks at 9600 and the loader's exchange at 115200 with the board's start delay."""
    baud = BAUD[CODE]
    flash_bytes = session["packets"] * (PACKET + 1) + session["erases"] * 2 + 2 * (1 + 4 + 1) + 1 + 4 + 3
    flash = flash_bytes * 10 / baud + LOADER_START_DELAY
    ymodem = session["ymodem_blocks"] * max(YMODEM_PAUSE, (BLOCK + 1) * 10 / 9600)
    return ymodem + flash


def whole_flash_floor(session):
    """A board's own floor: the wire time of its whole flash and the dialogue's pauses."""
    return wire_time(session) + DIALOGUE_PAUSES


class Station:
    def __init__(self, work, slots, limit):
        self.work = work
        self.limit = limit
        self.free = list(range(1, slots + 1))
        self.cond = threading.Condition()
        self.boards = []  # one dict per board
        self.problems = []

    def take_slot(self):
        with self.cond:
            while not self.free:
                self.cond.wait()
            return self.free.pop(0)

    def give_slot(self, slot):
        with self.cond:
            self.free.append(slot)
            self.free.sort()
            self.cond.notify()

    def board(self, number, arrival, start, image_path):
        """One board: waits for its arrival and a free slot, is put in, flashed, removed."""
        time.sleep(max(0.0, start + arrival - time.monotonic()))
        slot = self.take_slot()
        port = os.path.join(self.work, f"slot-{slot}")
        power = os.path.join(self.work, "power", f"slot-{slot}")
        flash = os.path.join(self.work, "boards", f"board-{number:03d}.flash")
        report = flash + ".json"
        seen = len(power_log(power + ".log"))
        with open(power + ".power", "w") as f:
            f.write("off\n")
        sim = subprocess.Popen(
            [SIM, "--wire", "--link", port, "--sessions", "0", "--power-file", power + ".power",
             "--flash", flash, "--report", report, "--idle", "30",
             "--timeout", str(int(self.limit))],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        record = {"number": number, "slot": slot}
        try:
            while not os.path.lexists(port) and sim.poll() is None:
                time.sleep(0.005)
            appeared = os.lstat(port).st_mtime  # the link's creation, by the wall clock
            in_slot = time.monotonic()
            deadline = in_slot + self.limit
            while time.monotonic() < deadline:
                log = power_log(power + ".log")[seen:]
                if any(w == "off" for w, _ in log):
                    break
                time.sleep(0.02)
            log = power_log(power + ".log")[seen:]
            on = next((t for w, t in log if w == "on"), None)
            off = next((t for w, t in log if w == "off"), None)
            record["latency"] = on - appeared if on is not None else None
            # The run itself: from the power-on to the power-off, the tool's own time.
            record["powered"] = off - on + BOOT if on is not None and off is not None else None
            record["result"] = any(w == "off" for w, _ in log)
        except OSError as e:
            record["result"] = False
            self.problems.append(f"board {number}: {e}")
        finally:
            stop(sim)
            record["occupied"] = time.monotonic() - in_slot if "latency" in record else None
            threading.Timer(SWAP, self.give_slot, args=(slot,)).start()
        record["flash"] = flash
        record["report"] = report
        with self.cond:
            self.boards.append(record)


def solo_run(image_path, work):
    """A board's own flash time: one board flashed by vantrel alone, no gang, with the same
    loader, image, speed and power command as on the station. Seconds, or None."""
    folder = os.path.join(work, "solo")
    os.makedirs(os.path.join(folder, "power"))
    port = os.path.join(folder, "slot-1")
    with open(os.path.join(folder, "power", "slot-1.power"), "w") as f:
        f.write("off\n")
    sim = subprocess.Popen(
        [SIM, "--wire", "--link", port, "--power-file", os.path.join(folder, "power", "slot-1.power"),
         "--flash", os.path.join(folder, "flash"), "--idle", "30", "--timeout", "120"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while not os.path.lexists(port) and sim.poll() is None:
            time.sleep(0.005)
        began = time.monotonic()
        done = subprocess.run(
            [VANTREL, "-c", port, "-p", LOADER, "-d", image_path, "-o", hex(OFFSET), "-b", CODE,
             "--power-cmd", power_cmd(os.path.join(folder, "power"))],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            timeout=120)
        took = time.monotonic() - began
        return took if done.returncode == 0 else None
    finally:
        stop(sim)


def run(args, image):
    work = tempfile.mkdtemp(prefix="stationbench-")
    image_path = os.path.join(work, "image.raw")
    os.makedirs(os.path.join(work, "power"))
    os.makedirs(os.path.join(work, "boards"))
    with open(image_path, "wb") as f:
        f.write(image)
    solo = solo_run(image_path, work)
    rng = random.Random(args.seed)
    # Arrivals: exponential gaps with a mean that keeps the slots mostly busy.
    mean_gap = args.mean_gap
    arrivals, at = [], 0.0
    for _ in range(args.boards):
        arrivals.append(at)
        at += rng.expovariate(1 / mean_gap)
    limit = 120
    station = Station(work, args.slots, limit)
    result = {"work": work, "solo": solo}
    if solo is None:
        station.problems.append("the lone board's flash failed: no floor to hold the station to")
    gang = None
    try:
        with open(os.path.join(work, "gang.out"), "wb") as out:
            gang = subprocess.Popen(
                [GANG, "--watch", os.path.join(work, "slot-*"), "--power-cmd", power_cmd(os.path.join(work, "power")),
                 "-p", LOADER, "-d", "image.raw", "-o", hex(OFFSET), "-b", CODE,
                 "--console-dir", os.path.join(work, "consoles")],
                cwd=work, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        gang_start = time.monotonic()
        time.sleep(0.5)  # the gang sets up its watch
        start = time.monotonic()
        threads = [threading.Thread(target=station.board, args=(k, arrivals[k], start, image_path),
                                    daemon=True) for k in range(args.boards)]
        for t in threads:
            t.start()
        follow = {}

        def follow_it():
            follow["figures"] = follow_gang(gang, start + arrivals[-1] + limit * (args.boards + 1))
        follower = threading.Thread(target=follow_it, daemon=True)
        follower.start()
        for t in threads:
            t.join(timeout=max(1.0, start + arrivals[-1] + limit * args.boards - time.monotonic()))
        stop(gang, grace=30)  # SIGTERM: the gang ends and prints its summary
        follower.join(timeout=60)
        ended, cpu, hwm = follow.get("figures", (None, 0.0, 0))
        gang_wall = (ended or time.monotonic()) - gang_start
        result.update(gang_wall=gang_wall, cpu_share=cpu / gang_wall, rss_mib=hwm / 1024,
                      gang_exit=gang.returncode)
    except Exception as e:  # noqa: BLE001 - any failure of the run is a failure of the bench
        station.problems.append(str(e))
    finally:
        stop(gang)
    want = bytes([0xFF]) * OFFSET + image
    latencies, floors, wires, occupied, powered, good = [], [], [], [], [], 0
    for r in sorted(station.boards, key=lambda r: r["number"]):
        try:
            with open(r["flash"], "rb") as f:
                whole = f.read()
            same = whole[:len(want)] == want and whole[len(want):].count(0xFF) == len(whole) - len(want)
            with open(r["report"]) as f:
                sessions = [s for s in json.load(f)["sessions"] if s.get("packets")]
        except (OSError, ValueError):
            same, sessions = False, []
        if not same or not sessions:
            station.problems.append(f"board {r['number']} (slot-{r['slot']}): the flash does not "
                                    "hold the image")
            continue
        good += 1
        if r.get("latency") is not None:
            latencies.append(r["latency"])
        floors.append(whole_flash_floor(sessions[-1]))
        wires.append(wire_time(sessions[-1]))
        occupied.append(r["occupied"])
        if r.get("powered") is not None:
            powered.append(r["powered"])
    if len(station.boards) != args.boards:
        station.problems.append(f"{len(station.boards)} of {args.boards} boards went through")
    result.update(good=good, latencies=latencies, floors=floors, wires=wires, occupied=occupied,
                  powered=powered,
                  problems=station.problems)
    if station.problems:
        result["kept"] = work
    else:
        shutil.rmtree(work, ignore_errors=True)
    return result


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, max(0, int(round(share * len(ordered) + 0.5)) - 1))]


def figures(args, r):
    lat = r["latencies"]
    f = {
        "boards": args.boards, "slots": args.slots, "good": r["good"],
        "lat_median": statistics.median(lat) if lat else float("nan"),
        "lat_p99": percentile(lat, 0.99) if lat else float("nan"),
        "floor_sum": sum(r["floors"]), "occupied_sum": sum(r["occupied"]),
        "cpu": 100 * r.get("cpu_share", float("nan")), "rss": r.get("rss_mib", float("nan")),
        "wall": r.get("gang_wall", float("nan")),
    }
    slots = args.slots
    f["floor_bph"] = 3600 * len(r["floors"]) * slots / f["floor_sum"] if r["floors"] else 0
    f["busy_bph"] = 3600 * len(r["occupied"]) * slots / f["occupied_sum"] if r["occupied"] else 0
    solo = r.get("solo") or float("nan")
    f["solo"] = solo
    f["solo_bph"] = 3600 * slots / solo
    # The goal: the station against its boards' own flash times, each as if flashed alone.
    f["ratio"] = len(r["occupied"]) * solo / f["occupied_sum"] if r["occupied"] else 0
    f["pause_ratio"] = f["floor_sum"] / f["occupied_sum"] if r["occupied"] else 0
    f["wire_ratio"] = sum(r["wires"]) / f["occupied_sum"] if r["occupied"] else 0
    # What the station adds to the runs: the runs' own time over the occupied time.
    f["run_share"] = sum(r["powered"]) / f["occupied_sum"] if r["occupied"] else 0
    f["floor_of_run"] = f["floor_sum"] / sum(r["powered"]) if r["powered"] else 0
    return f


def verdict(ok):
    return "met" if ok else "NOT met"


def table(f):
    return [
        ("appearance to first monitor byte, median", f"{f['lat_median']:.3f} s",
         f"<= {GOAL_LATENCY} s", verdict(f["lat_median"] <= GOAL_LATENCY)),
        ("appearance to first monitor byte, 99th percentile", f"{f['lat_p99']:.3f} s",
         f"<= {GOAL_LATENCY} s", verdict(f["lat_p99"] <= GOAL_LATENCY)),
        ("boards per hour while the slots are occupied", f"{f['busy_bph']:.0f}", "", ""),
        ("a board's own flash, alone (vantrel without the gang)", f"{f['solo']:.2f} s", "", ""),
        ("boards per hour at the line's floor (own flashes)", f"{f['solo_bph']:.0f}", "", ""),
        ("ratio to the floor", f"{f['ratio']:.3f}", f">= {GOAL_RATIO}",
         verdict(f["ratio"] >= GOAL_RATIO)),
        ("  of it: the runs' share of the occupied time", f"{f['run_share']:.3f}", "", ""),
        ("boards per hour at the protocol's floor (wire and pauses)", f"{f['floor_bph']:.0f}", "",
         ""),
        ("  the station against it", f"{f['pause_ratio']:.3f}", "", ""),
        ("  the station against the wire time alone", f"{f['wire_ratio']:.3f}", "", ""),
        ("orlik-gang's CPU share over its whole run", f"{f['cpu']:.2f} %", f"< {GOAL_CPU} %",
         verdict(f["cpu"] < GOAL_CPU)),
        ("orlik-gang's peak resident memory", f"{f['rss']:.2f} MiB", f"< {GOAL_RSS_MIB} MiB",
         verdict(f["rss"] < GOAL_RSS_MIB)),
    ]


def docs_section(args, f, size):
    rows = "\n".join(f"| {a} | {b} | {c} | {d} |" for a, b, c, d in table(f))
    return f"""{BEGIN}
## Station: boards arriving on the slots of orlik-gang --watch

Command: `python3 bench/station_bench.py --write-docs` (`--boards {args.boards} --slots {args.slots}
--seed {args.seed}`; `--quick` for a smoke test). {f['good']} of {args.boards} simulated boards
(`orlik-sim --wire`, each silent until `--power-cmd` writes "on" to its power file) arrived at
random times (exponential gaps of {args.mean_gap} s on average, seeded) on {args.slots} slots;
each got the sample loader (YMODEM at 9600) and a {size // 1024} KiB raw image at 115200 baud,
and every flash was compared with the image. The gang ran {f['wall']:.0f} s.

| figure | value | goal | |
|---|---:|---|---|
{rows}

How the figures are taken:
- *Appearance to first monitor byte*: from the link's creation (its time stamp in the file
  system) to the end of the power-on, stamped with the wall clock by the power command once
  the board is up (it waits the board's 0.1 s boot, as a relay's command would). vantrel runs
  the power-on once the port is configured and sends the monitor its first byte right after
  it, so the figure holds the gang's detection, its settle time (default 250 ms), the start
  of the run, the port's set-up and the board's boot.
- *Boards per hour against the floor*: a board's own floor is the time of its whole flash
  alone: the same board, loader, image, speed and power command, flashed by `vantrel` with no
  gang and no other board ({f['solo']:.2f} s, measured first). Below it, for what a run costs
  beyond the line: the protocol's floor, the wire time of the whole flash (the loader's YMODEM
  blocks and the loader's exchange, counted from the board's report as
  `bench/flash_bench.py` counts them, with the board's start delay) and the pauses the
  monitor's dialogue prescribes in every run ({DIALOGUE_PAUSES:.2f} s: after the wake-ups,
  before the dls answer, for the YMODEM receiver, around the speed switch and after the
  closing command), and the wire time alone. The station's time is
  the time its slots were occupied, from a link's creation to the board's removal after the
  power-off that ends its run; the random idle time between arrivals and the second a slot
  stays empty between two boards do not count. The ratio is the sum of the floors over the
  sum of the occupied times, the same for the boards per hour of {args.slots} slots.
- *CPU share and peak memory*: the gang's own user and system time (not its vantrel runs')
  over its whole run, and its VmHWM, read from /proc while it runs.
- The runs' share of the occupied time (a run from its power-on to its power-off, with the
  board's boot) shows what the station adds to the runs themselves.
{END}"""


def write_docs(args, f, size):
    with open(DOC) as fh:
        text = fh.read()
    section = docs_section(args, f, size)
    if BEGIN in text and END in text:
        text = text[:text.index(BEGIN)] + section + text[text.index(END) + len(END):]
    else:
        text = text.rstrip("\n") + "\n\n" + section + "\n"
    with open(DOC, "w") as fh:
        fh.write(text)


def main():
    parser = argparse.ArgumentParser(description="A simulated station of orlik-gang --watch.")
    parser.add_argument("--boards", type=int, default=100)
    parser.add_argument("--slots", type=int, default=8)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--size", type=parse_size, default=parse_size("128k"))
    parser.add_argument("--mean-gap", type=float, default=2.0,
                        help="mean seconds between arrivals (default 2.0)")
    parser.add_argument("--quick", action="store_true", help="a smoke test: 6 boards, 3 slots")
    parser.add_argument("--write-docs", action="store_true")
    args = parser.parse_args()
    if args.quick:
        args.boards, args.slots, args.size = 6, 3, 16 * 1024
    if args.boards < 1 or args.slots < 1 or args.slots > 64 or args.size < 1:
        parser.error("--boards and --slots need at least 1 (--slots at most 64), --size a size")
    build()
    image = random.Random(args.seed).randbytes(args.size)
    r = run(args, image)
    f = figures(args, r)
    for a, b, c, d in table(f):
        print(f"{a:52} {b:>12} {c:>10} {d}")
    print(f"{f['good']} of {args.boards} boards flashed right; the gang ran {f['wall']:.0f} s "
          f"(exit {r.get('gang_exit')})")
    for p in r["problems"]:
        print(f"station_bench: {p}")
    if r["problems"]:
        print(f"station_bench: the work folder is kept in {r['kept']}")
        return 1
    if args.write_docs:
        write_docs(args, f, args.size)
        print(f"station_bench: wrote its section of {DOC}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
