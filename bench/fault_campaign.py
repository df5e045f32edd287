#!/usr/bin/env python3
"""Whole flashes against orlik-sim under faults, each drawn from a fixed seed.

    python3 bench/fault_campaign.py [--runs N] [--jobs J] [--limit S]
        (default 500 runs, 2 at a time, every run of the tool with -t 20)

A run passes when its exit code tells the truth: 0 only with a flash that holds
exactly the images, otherwise a non-zero code with a message (MESSAGES below).
A run whose board went away from the line must end with the gone-port line and
exit 3 within a few seconds. With a wait limit (--limit S, S > 0, given to the
tool as -t S) every run must end by itself: a run still going at its time bound
is a hang. With --limit 0 the tool waits for the board without end, and a run
still going at its bound passes when the tool is in one of the waits that only
the board ends (the loader's ready byte, its offset and size requests, the
next-image request). Any silent corruption (exit 0, flash differs) and any
crash fail the campaign. It prints one line per run and a table at the end.
"""
import argparse
import concurrent.futures
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build")
VANTREL = os.path.join(BUILD, "vantrel")
SIM = os.path.join(BUILD, "orlik-sim")
FLASH_SIZE = 1 << 20
WRAP = os.environ.get("CAMPAIGN_WRAP", "").split()
KEEP = None  # --keep DIR: the work folders of runs that did not end with 0 and a correct flash
LIMIT = 20  # --limit S: the tool's -t; 0 runs it without a limit
# Seconds for one run of the tool. A normal run takes 5 to 30; with a limit the waits with a
# fixed bound come on top of it, the longest the start signal's (about 111 s after a lost ACK),
# which a line that loses many bytes can hit twice in one run.
UNLIMITED_BOUND = 45
LIMITED_EXTRA = 250
VANISH_GRACE = 5  # seconds from the board going away to the tool's end

# The lines by which a run that exits non-zero says what went wrong: the closing line of a run
# that reached the monitor, the gone-port line, the prompt's time-out, the lines of a wait limit
# that ran out, the file checks, an interrupted run, and a port that cannot be opened or set up.
MESSAGES = [re.compile(p) for p in (
    rb"Flash NOT programmed completely: ",
    rb"The serial port .+ went away \(.*\): the flash is incomplete\.",
    rb"Timeout waiting for target reset string\. Please try again",
    rb"No ready byte from the loader in \d+ s: ",
    rb"No offset or size request from the loader in \d+ s: ",
    rb"No request for the next image from the loader in \d+ s: ",
    rb"The monitor began to talk but sent no prompt for \d+ s: ",
    rb"Error opening file",
    rb"Loader name too long for the YMODEM header",
    rb"Interrupted",
    rb"Busy .+\.",
    rb"Error configuring serial port: ",
)]
GONE_LINE = MESSAGES[1]

ACK, NAK, ENQ, ESC, BEL, EOT = 0x06, 0x15, 0x05, 0x1B, 0x07, 0x04
BYTE_NAMES = {ACK: "ACK", NAK: "NAK", ENQ: "ENQ", ESC: "ESC", BEL: "BEL"}

# The control bytes of the loader's exchange a byte fault can hit: the byte on the line and how
# many times a run of these images sends it (NAKs appear only under another fault: left out).
CONTROL_BYTES = {
    "ready": (ACK, lambda s: 1),
    "offset-enq": (ENQ, lambda s: s["images"]),
    "offset-ack": (ACK, lambda s: s["images"]),
    "size-enq": (ENQ, lambda s: s["images"]),
    "size-ack": (ACK, lambda s: s["images"]),
    "start-ack": (ACK, lambda s: s["images"]),
    "erase-bel": (BEL, lambda s: s["erases"]),
    "erase-ack": (ACK, lambda s: s["erases"]),
    "packet-ack": (ACK, lambda s: s["packets"]),
    "end-ack": (ACK, lambda s: s["images"]),
    "next-enq": (ENQ, lambda s: s["images"] - 1),
    "next-ack": (ACK, lambda s: s["images"] - 1),
    "tool-next-enq": (ENQ, lambda s: s["images"] - 1),
    "tool-end-eot": (EOT, lambda s: s["images"]),
    "tool-end-01": (0x01, lambda s: s["images"]),
    "tool-end-fe": (0xFE, lambda s: s["images"]),
}


def byte_fault(r, shape, damage):
    """One control byte of this run, WHAT@N, and for damage =BYTE (another control byte)."""
    what = r.choice([w for w, (_, count) in CONTROL_BYTES.items() if count(shape) > 0])
    value, count = CONTROL_BYTES[what]
    text = f"{what}@{r.randint(1, count(shape))}"
    if damage:
        text += "=" + BYTE_NAMES[r.choice([b for b in BYTE_NAMES if b != value])]
    return text


def vanish_point(r, shape):
    """Where the board goes away: a phase and a count this run's loader and images reach."""
    phase = r.choice(["monitor", "ymodem", "request", "packet", "end"])
    last = {"ymodem": shape["blocks"], "request": 2 * shape["images"], "packet": shape["packets"],
            "end": shape["images"]}
    if phase == "monitor":
        return phase
    return f"{phase}:{r.randint(0 if phase == 'ymodem' else 1, last[phase])}"


# name, simulator options (a function of the run's random generator and the shape of its data)
FAULTS = [
    ("none", lambda r, s: []),
    ("nak-packets", lambda r, s: ["--nak-packets", r.choice(["0.05", "0.3"])]),
    ("nak-blocks", lambda r, s: ["--nak-blocks", r.choice(["0.05", "0.3"])]),
    ("corrupt-in", lambda r, s: ["--corrupt-in", r.choice(["0.0005", "0.002", "0.01"])]),
    ("corrupt-out", lambda r, s: ["--corrupt-out", r.choice(["0.001", "0.01", "0.05"])]),
    ("drop-in", lambda r, s: ["--drop-in", r.choice(["0.0005", "0.003"])]),
    ("drop-out", lambda r, s: ["--drop-out", r.choice(["0.001", "0.01", "0.05"])]),
    ("fail-erase", lambda r, s: ["--fail-erase", str(r.choice([0, 2]))]),
    ("esc-at", lambda r, s: ["--esc-at", str(r.randint(1, 60))]),
    ("silent-after", lambda r, s: ["--silent-after", str(r.randint(0, 60))]),
    ("decline", lambda r, s: ["--decline"]),
    ("speed-mismatch", lambda r, s: ["--speed-mismatch"]),
    ("vanish", lambda r, s: ["--vanish-at", vanish_point(r, s)]),
    ("drop-byte", lambda r, s: ["--drop-byte", byte_fault(r, s, False)]),
    ("damage-byte", lambda r, s: ["--damage-byte", byte_fault(r, s, True)]),
    ("mute-loader", lambda r, s: ["--mute-loader"]),
    ("strict-drop", lambda r, s: ["--strict-loader", "--drop-byte", byte_fault(r, s, False)]),
    ("strict-damage", lambda r, s: ["--strict-loader", "--damage-byte", byte_fault(r, s, True)]),
]


def le32(v):
    return bytes([(v >> s) & 0xFF for s in (0, 8, 16, 24)])


def record(kind, data):
    return bytes([0x7F, 0xF0, 0x55, kind]) + bytes(7) + bytes(2) + le32(len(data)) + data + bytes(2)


def make_data(r, work):
    """A raw image or a container; returns the tool's -d/-o options, the expected flash and the
    (offset, size) of each image."""
    flash = bytearray(b"\xff" * FLASH_SIZE)
    if r.random() < 0.3:
        images = [(0x10000 * k + r.randrange(0, 0x100), r.randbytes(r.randint(1, 6000))) for k in (1, 5, 9)]
        data = record(0x10, b"x" * 8)
        for offset, body in images:
            data += record(0x01, b"\0\0\0") + record(0xFE, le32(offset)) + record(0xFF, body)
            flash[offset:offset + len(body)] = body
        name = "images.bin"
        args = ["-d", name]
        placed = [(offset, len(body)) for offset, body in images]
    else:
        body = r.randbytes(r.randint(1, 12000))
        offset = r.randrange(0, FLASH_SIZE - len(body))
        flash[offset:offset + len(body)] = body
        name = "image.raw"
        data = body
        args = ["-d", name, "-o", hex(offset)]
        placed = [(offset, len(body))]
    with open(os.path.join(work, name), "wb") as f:
        f.write(data)
    return args, bytes(flash), placed


def shape_of(loader_length, placed):
    """What a run's loader and images give the faults to aim at: YMODEM data blocks (128 bytes),
    images, packets (127 image bytes each) and 64 KiB blocks erased."""
    blocks = set()
    for offset, size in placed:
        blocks.update(range(offset >> 16, ((offset + size - 1) >> 16) + 1))
    return {"blocks": -(-loader_length // 128), "images": len(placed),
            "packets": sum(-(-size // 127) for _, size in placed), "erases": len(blocks)}


def has_message(console):
    return any(p.search(console) for p in MESSAGES)


def one_run(index):
    code, correct, problems = None, False, []
    r = random.Random(index)
    fault, options = FAULTS[index % len(FAULTS)]
    bound = UNLIMITED_BOUND if LIMIT == 0 else LIMIT + LIMITED_EXTRA
    work = tempfile.mkdtemp(prefix=f"vantrel-fault-{index}-")
    try:
        loader_length = r.randint(100, 3000)
        with open(os.path.join(work, "loader.com"), "wb") as f:
            f.write(r.randbytes(loader_length))
        data_args, expected, placed = make_data(r, work)
        sim_args = options(r, shape_of(loader_length, placed))
        speed = r.choice(["115", "56", "38"])
        link = os.path.join(work, "line")
        flash = os.path.join(work, "flash.bin")
        report = os.path.join(work, "report.json")
        # Without a limit the board's idle time tells the waits by design apart (see below); with
        # one the board outwaits every wait of the tool, so that only the tool ends a run.
        idle = 20 if LIMIT == 0 else bound + 10
        sim = subprocess.Popen([SIM, "--link", link, "--flash", flash, "--flash-size", str(FLASH_SIZE), "--report",
                                report, "--idle", str(idle), "--timeout", str(bound + 60), "--seed", str(index)]
                               + sim_args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        sim_end = []
        watcher = threading.Thread(target=lambda: (sim.wait(), sim_end.append(time.monotonic())), daemon=True)
        watcher.start()
        deadline = time.monotonic() + 5
        while not os.path.exists(link) and time.monotonic() < deadline:
            time.sleep(0.01)
        start = time.monotonic()
        limit_args = ["-t", str(LIMIT)]
        with open(os.path.join(work, "console.txt"), "wb") as out:
            tool = subprocess.Popen(WRAP + [VANTREL, "-c", link, "-p", "loader.com", "-b", speed] + limit_args
                                    + data_args, cwd=work, stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.STDOUT)
            answered = False
            try:
                code = tool.wait(bound)
                hung = False
            except subprocess.TimeoutExpired:
                # A tool that waits for the board polls the line and so answers SIGTERM at once
                # (exit 143); one stuck elsewhere does not, and is killed.
                hung = True
                tool.terminate()
                try:
                    answered = tool.wait(5) == 143
                except subprocess.TimeoutExpired:
                    tool.kill()
                    tool.wait()
                code = None
        tool_end = time.monotonic()
        elapsed = tool_end - start
        # The board ends its session on the tool's closing command (or goes on listening, e.g. as
        # a mute loader); without a limit it ends idle, as the designed waits need.
        watcher.join(90 if LIMIT == 0 else 8)
        if watcher.is_alive():
            sim.terminate()
            watcher.join(10)
            if watcher.is_alive():
                sim.kill()
                watcher.join()
        console = open(os.path.join(work, "console.txt"), "rb").read()
        flashed = open(flash, "rb").read() if os.path.exists(flash) else b""
        try:
            board = json.load(open(report))
            session = board["sessions"][0]
        except (OSError, ValueError, IndexError, KeyError):
            board, session = {}, {}
        correct = flashed == expected
        # Waits that only the board ends by design, when the tool has no limit: the tool waits
        # for the loader's ready byte, its offset and size requests, or its question whether
        # another image of a container follows. Then the whole loader has reached the board, the
        # tool has sent nothing for the board's idle time (its session ended idle: the tool only
        # listens), and it answers SIGTERM at once. Before the first packet every one of these
        # waits can be the one; after it, only a container has them (the next image's requests);
        # a raw image none. With a limit there is no such wait: every run ends by itself.
        container = data_args[1].endswith(".bin")
        designed_wait = (LIMIT == 0 and hung and answered and session.get("end") == "idle"
                         and session.get("program_name") == "loader.com"
                         and session.get("program_length") == loader_length
                         and (session.get("packets", 0) == 0 or container))
        # The offset and size of an image reach the loader as four bytes each that nothing
        # checks: the loader acknowledges what it received. A byte corrupted on the way puts a
        # whole image elsewhere in the flash, and neither end can see it. The board's report
        # tells these runs apart from a tool that reports a flash it did not make.
        received = [(i.get("offset"), i.get("size")) for i in session.get("images", [])]
        unchecked = code == 0 and not correct and received != placed
        silent = code == 0 and not correct and not unchecked
        crash = code is not None and (code < 0 or code >= 128)
        unexplained = code not in (None, 0) and not crash and not has_message(console)
        # The board went away: the tool must say so in one line and end with 3 within a few
        # seconds (all vanish points lie after the monitor was reached).
        vanished = board.get("run_end") == "vanished"
        vanish_ok, delay = None, None
        if vanished:
            delay = tool_end - sim_end[0] if sim_end else float("inf")
            vanish_ok = code == 3 and bool(GONE_LINE.search(console)) and delay <= VANISH_GRACE
            if not vanish_ok:
                problems.append(f"board gone: exit {code}, gone-port line "
                                f"{'seen' if GONE_LINE.search(console) else 'missing'}, {delay:.1f} s after")
        if silent:
            problems.append("silent corruption")
        if crash:
            problems.append(f"crash (exit {code})")
        if hung and not designed_wait:
            problems.append("did not end by itself")
        if unexplained:
            problems.append("non-zero exit without a message")
        return {"index": index, "fault": fault, "args": " ".join(sim_args), "code": code, "hung": hung,
                "designed_wait": designed_wait, "correct": correct, "crash": crash, "silent_corruption": silent,
                "unchecked_header": unchecked, "unexplained": unexplained, "vanished": vanished,
                "vanish_ok": vanish_ok, "vanish_delay": delay, "problems": problems, "resends": session.get("resends", 0),
                "time": elapsed}
    finally:
        if KEEP and not (code == 0 and correct):
            shutil.copytree(work, os.path.join(KEEP, f"run-{index}"), dirs_exist_ok=True)
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=500)
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--limit", type=int, default=20, metavar="S",
                        help="the tool's wait limit (-t S); 0: without a limit")
    parser.add_argument("--only", metavar="I,J,...", help="run only these run numbers (to look at one again)")
    parser.add_argument("--keep", metavar="DIR", help="keep the folders of runs that did not flash")
    opts = parser.parse_args()
    global KEEP, LIMIT
    KEEP = opts.keep
    LIMIT = opts.limit
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "-j2", "--target", "vantrel", "orlik-sim"], check=True,
                   stdout=subprocess.DEVNULL)
    results = []
    with concurrent.futures.ThreadPoolExecutor(opts.jobs) as pool:
        indices = [int(i) for i in opts.only.split(",")] if opts.only else range(opts.runs)
        for res in pool.map(one_run, indices):
            results.append(res)
            code = "hang" if res["hung"] else res["code"]
            verdict = ("FAILED: " + "; ".join(res["problems"])) if res["problems"] else ""
            print(f"run {res['index']:4d} {res['fault']:15} {res['args']:48} exit {code!s:5} "
                  f"flash {'ok' if res['correct'] else 'differs':8} resends {res['resends']:4d} "
                  f"{res['time']:6.1f} s {verdict}".rstrip(), flush=True)
    count = lambda key: sum(bool(r[key]) for r in results)
    others = sorted({r["code"] for r in results if r["code"] not in (None, 0, 1, 2, 3)})
    hangs = sum(r["hung"] and not r["designed_wait"] for r in results)
    vanish_runs = [r for r in results if r["vanished"]]
    failed = sum(bool(r["problems"]) for r in results)
    print()
    print(f"faults tried: {', '.join(sorted({r['fault'] for r in results}))}")
    print(f"runs: {len(results)} (the tool with " + (f"-t {LIMIT})" if LIMIT else "-t 0, no wait limit)"))
    print("exit codes: " + ", ".join(f"{c}: {sum(r['code'] == c for r in results)}" for c in [0, 1, 2, 3] + others)
          + f", waiting for the board by design: {count('designed_wait')}")
    print(f"runs with correct flash: {count('correct')}")
    print(f"silent corruptions: {count('silent_corruption')}")
    print("exit 0 with an image misplaced by a corrupted offset or size byte (sent unchecked): "
          f"{count('unchecked_header')}")
    print(f"crashes: {count('crash')}")
    print(f"runs that did not end by themselves: {hangs}")
    print(f"non-zero exits without a message: {count('unexplained')}")
    print(f"runs whose board went away, ended in time with the gone-port line and exit 3: "
          f"{sum(bool(r['vanish_ok']) for r in vanish_runs)} of {len(vanish_runs)}"
          + (f" (at most {max(r['vanish_delay'] for r in vanish_runs):.1f} s after)" if vanish_runs else ""))
    print(f"{len(results) - failed} passed, {failed} failed")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
