#!/usr/bin/env python3
"""Times orlik-gang flashing many simulated boards at once against one board alone.

    python3 bench/gang_bench.py [--boards 1,4,8,16,32] [--size 256k] [--repeat N]
                                [--seed N] [--write-docs]

For each number of boards it starts that many `orlik-sim --wire` boards (2 MiB
of flash each), flashes the same random raw image (fixed seed) to all of them
with one orlik-gang at 115200 baud, and prints the gang's wall time, its ratio
to one board alone, the resends of all boards (from the --log records), the
gang's own CPU time as a share of its wall time, its peak resident memory and
the aggregate throughput (image bytes of all boards over the gang's wall time).
Every board's flash is compared with the image afterwards; a wrong flash, a
board not programmed or a run that does not end in time fails the bench (exit
status 1). With --repeat N every count runs N times and the run with the median
wall time is reported. With --write-docs it rewrites its section of
docs/performance.md and draws docs/gang-scaling.svg. Builds build/ if needed.
"""
import json
import math
import os
import platform
import random
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from flash_bench import peak_resident_kib  # the same VmHWM reading for one board and many

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build")
VANTREL = os.path.join(BUILD, "vantrel")
SIM = os.path.join(BUILD, "orlik-sim")
GANG = os.path.join(BUILD, "orlik-gang")
LOADER = os.path.join(BUILD, "sample", "loadbios.com")
DOC = os.path.join(ROOT, "docs", "performance.md")
SVG = os.path.join(ROOT, "docs", "gang-scaling.svg")
BEGIN = "<!-- gang_bench.py: begin -->"
END = "<!-- gang_bench.py: end -->"

OFFSET = 0x100000  # the image goes to the second MiB of the 2 MiB flash
CODE = "115"  # 115200 baud
POLL = 0.2  # seconds between samples of the gang's /proc entries
# Goals of the gang: wall time against one board, CPU share, peak memory.
GOAL_RATIO, GOAL_CPU, GOAL_RSS_MIB = 1.10, 1.0, 8.0
TICK = os.sysconf("SC_CLK_TCK")


def build():
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "-j2", "--target", "vantrel", "orlik-sim", "orlik-gang",
                    "sample"], check=True, stdout=subprocess.DEVNULL)


def parse_size(text):
    scale = {"k": 1024, "m": 1 << 20}.get(text[-1:].lower(), 1)
    return int(text[:-1] if scale > 1 else text, 0) * scale


def cpu_ticks(pid):
    """utime + stime of the process itself (not of its children), in clock ticks."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])  # fields 14 and 15 of stat
    except (OSError, IndexError, ValueError):
        return None


def stop(process, grace=5.0):
    """Ends a process this bench started, by its id: SIGTERM, then SIGKILL after grace seconds."""
    if process is None or process.poll() is not None:
        return
    try:
        process.send_signal(signal.SIGTERM)
        process.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(timeout=grace)
    except ProcessLookupError:
        pass


def follow_gang(gang, deadline):
    """Samples the gang's CPU time and peak memory until it exits or the deadline passes.

    A pidfd becomes readable when the process exits but stays unreaped: its stat
    still holds its final CPU time, so the last figure is exact. Returns
    (exit time or None, cpu seconds, peak KiB)."""
    pidfd = os.pidfd_open(gang.pid)
    ticks, hwm = 0, 0
    try:
        poller = select.poll()
        poller.register(pidfd, select.POLLIN)
        while True:
            hwm = max(hwm, peak_resident_kib(gang.pid))  # gone once the process has exited
            t = cpu_ticks(gang.pid)
            ticks = t if t is not None else ticks
            if poller.poll(POLL * 1000):
                ended = time.monotonic()
                t = cpu_ticks(gang.pid)  # the zombie's own final figure
                ticks = t if t is not None else ticks
                gang.wait(timeout=5)
                return ended, ticks / TICK, hwm
            if time.monotonic() > deadline:
                return None, ticks / TICK, hwm
    finally:
        os.close(pidfd)


def read_log(path):
    records = []
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                if line.strip():
                    records.append(json.loads(line))
    return records


def run_gang(boards, image):
    """One gang run over `boards` fresh simulated boards. Returns a dict of figures."""
    work = tempfile.mkdtemp(prefix="gangbench-")
    image_path = os.path.join(work, "image.raw")
    log = os.path.join(work, "runs.jsonl")
    with open(image_path, "wb") as f:
        f.write(image)
    links = [os.path.join(work, f"board{i:02d}") for i in range(boards)]
    flashes = [os.path.join(work, f"flash{i:02d}.img") for i in range(boards)]
    # One board at 115200 takes about 95 s per MiB plus the loader's upload at
    # 9600; the deadline only catches a hang, it is not a goal.
    limit = 120 + 4 * 95 * len(image) / (1 << 20)
    sims, gang = [], None
    problems = []
    result = {"boards": boards, "work": work}
    try:
        for link, flash in zip(links, flashes):
            with open(flash + ".err", "wb") as err:
                sims.append(subprocess.Popen([SIM, "--wire", "--link", link, "--flash", flash, "--idle", "30",
                                              "--timeout", str(int(limit + 60))],
                                             stdout=subprocess.DEVNULL, stderr=err))
        wait_until = time.monotonic() + 10
        while not all(os.path.exists(link) for link in links):
            if time.monotonic() > wait_until or any(s.poll() is not None for s in sims):
                raise RuntimeError("a simulated board did not come up")
            time.sleep(0.01)
        start = time.monotonic()
        with open(os.path.join(work, "gang.out"), "wb") as out:
            gang = subprocess.Popen(
                [GANG, "-p", LOADER, "-d", "image.raw", "-o", hex(OFFSET), "-b", CODE, "--log", log,
                 "--console-dir", os.path.join(work, "consoles")] + links,
                cwd=work, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        ended, cpu, hwm = follow_gang(gang, start + limit)
        if ended is None:
            problems.append(f"the gang did not end within {limit:.0f} s")
            stop(gang)
            ended = time.monotonic()
        wall = ended - start
        # Each board writes its flash file when the tool has let go of the line.
        sims_until = time.monotonic() + 30
        for s in sims:
            try:
                if s.wait(timeout=max(0.1, sims_until - time.monotonic())) != 0:
                    problems.append(f"a simulated board ended with status {s.returncode}")
            except subprocess.TimeoutExpired:
                problems.append("a simulated board did not end")
                stop(s)
        records = read_log(log)
        packet_resends = sum(image_record["resends"] for r in records for image_record in r["images"])
        block_resends = sum(r["ymodem"]["resends"] for r in records if r.get("ymodem"))
        programmed = sum(1 for r in records if r["outcome"] == "programmed")
        good = 0
        for i, flash in enumerate(flashes):
            # The image at its offset, and the rest of the flash still erased.
            try:
                with open(flash, "rb") as f:
                    whole = f.read()
                end = OFFSET + len(image)
                same = whole[OFFSET:end] == image and whole[:OFFSET].count(0xFF) == OFFSET and \
                    whole[end:].count(0xFF) == len(whole) - end
            except OSError:
                same = False
            good += same
            if not same:
                problems.append(f"board {i}: the flash does not hold the image")
        if gang.returncode != 0:
            problems.append(f"orlik-gang exit status {gang.returncode}")
        if programmed != boards:
            problems.append(f"{programmed} of {boards} runs logged as programmed")
        result.update(wall=wall, cpu_share=cpu / wall, rss_mib=hwm / 1024, resends=packet_resends + block_resends,
                      packet_resends=packet_resends, block_resends=block_resends, good=good,
                      throughput=boards * len(image) / wall, runs=len(records))
    except Exception as e:  # noqa: BLE001 - any failure of a run is a failure of the bench
        problems.append(str(e))
    finally:
        stop(gang)
        for s in sims:
            stop(s)
    result["problems"] = problems
    if problems:
        result["kept"] = work  # left for a look
    else:
        shutil.rmtree(work, ignore_errors=True)
    return result


def median_run(runs):
    measured = sorted((r for r in runs if "wall" in r), key=lambda r: r["wall"])
    return measured[(len(measured) - 1) // 2] if measured else runs[0]


def format_table(rows, markdown):
    head = ["boards", "wall s", "ratio", "resends", "gang cpu %", "gang rss MiB", "KiB/s", "flash ok"]
    lines = []
    if markdown:
        lines.append("| " + " | ".join(head) + " |")
        lines.append("|---:|---:|---:|---:|---:|---:|---:|---:|")
    else:
        lines.append(f"{head[0]:>6} {head[1]:>8} {head[2]:>6} {head[3]:>7} {head[4]:>10} {head[5]:>12} "
                     f"{head[6]:>8} {head[7]:>8}")
    for r in rows:
        if "wall" not in r:
            cells = [str(r["boards"])] + ["-"] * 7
        else:
            cells = [str(r["boards"]), f"{r['wall']:.2f}", f"{r['ratio']:.3f}", str(r["resends"]),
                     f"{100 * r['cpu_share']:.2f}", f"{r['rss_mib']:.2f}", f"{r['throughput'] / 1024:.1f}",
                     f"{r['good']}/{r['boards']}"]
        if markdown:
            lines.append("| " + " | ".join(cells) + " |")
        else:
            lines.append(f"{cells[0]:>6} {cells[1]:>8} {cells[2]:>6} {cells[3]:>7} {cells[4]:>10} "
                         f"{cells[5]:>12} {cells[6]:>8} {cells[7]:>8}")
    return "\n".join(lines)


def nice_step(span, ticks=5):
    """A step of 1, 2 or 5 times a power of ten that cuts span into about `ticks` parts."""
    raw = span / ticks
    power = 10 ** math.floor(math.log10(raw))
    return next(m * power for m in (1, 2, 5, 10) if raw <= m * power)


def draw_svg(rows, goal_wall):
    """Two panels over the number of boards: the gang's wall time (with the goal
    line of 1.10 x one board) and the aggregate throughput. Plain SVG, no library."""
    rows = [r for r in rows if "wall" in r]
    width, panel_h, left, right, top, gap = 640, 210, 70, 20, 40, 70
    height = top + 2 * panel_h + gap + 50
    xs = [r["boards"] for r in rows]
    x_max = max(xs)
    x_step = nice_step(x_max, 8)
    x_top = -(-x_max // x_step) * x_step

    def sx(x):
        return left + (width - left - right) * x / x_top

    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
           f'viewBox="0 0 {width} {height}" font-family="sans-serif" font-size="12">',
           f'<rect width="{width}" height="{height}" fill="white"/>',
           f'<text x="{width / 2}" y="20" text-anchor="middle" font-size="14">'
           f'orlik-gang at 115200 baud, {rows[0]["size"] // 1024} KiB per board, orlik-sim --wire</text>']

    def panel(y0, values, label, colour, goal=None):
        y_max = max(values + ([goal] if goal else [])) * 1.1
        y_step = nice_step(y_max)
        y_top = -(-y_max // y_step) * y_step

        def sy(y):
            return y0 + panel_h - panel_h * y / y_top

        out.append(f'<line x1="{left}" y1="{y0 + panel_h}" x2="{width - right}" y2="{y0 + panel_h}" stroke="black"/>')
        out.append(f'<line x1="{left}" y1="{y0}" x2="{left}" y2="{y0 + panel_h}" stroke="black"/>')
        y = 0
        while y <= y_top + 1e-9:
            out.append(f'<line x1="{left}" y1="{sy(y):.1f}" x2="{width - right}" y2="{sy(y):.1f}" '
                       f'stroke="#ddd"/>')
            out.append(f'<text x="{left - 6}" y="{sy(y) + 4:.1f}" text-anchor="end">{y:g}</text>')
            y += y_step
        x = 0
        while x <= x_top:
            out.append(f'<line x1="{sx(x):.1f}" y1="{y0 + panel_h}" x2="{sx(x):.1f}" y2="{y0 + panel_h + 5}" '
                       f'stroke="black"/>')
            out.append(f'<text x="{sx(x):.1f}" y="{y0 + panel_h + 18}" text-anchor="middle">{x:g}</text>')
            x += x_step
        out.append(f'<text x="16" y="{y0 + panel_h / 2}" text-anchor="middle" '
                   f'transform="rotate(-90 16 {y0 + panel_h / 2})">{label}</text>')
        if goal:
            out.append(f'<line x1="{left}" y1="{sy(goal):.1f}" x2="{width - right}" y2="{sy(goal):.1f}" '
                       f'stroke="#c00" stroke-dasharray="6 4"/>')
            out.append(f'<text x="{left + 6}" y="{sy(goal) - 5:.1f}" fill="#c00">goal: 1.10 x one board</text>')
        points = " ".join(f"{sx(x):.1f},{sy(v):.1f}" for x, v in zip(xs, values))
        out.append(f'<polyline points="{points}" fill="none" stroke="{colour}" stroke-width="2"/>')
        for x, v in zip(xs, values):
            out.append(f'<circle cx="{sx(x):.1f}" cy="{sy(v):.1f}" r="4" fill="{colour}"/>')

    panel(top, [r["wall"] for r in rows], "wall time (s)", "#1f5fa8", goal_wall)
    panel(top + panel_h + gap, [r["throughput"] / 1024 for r in rows], "all boards (KiB/s)", "#2a8a3a")
    out.append(f'<text x="{(left + width - right) / 2}" y="{height - 10}" text-anchor="middle">'
               f'boards flashed at once</text>')
    out.append("</svg>")
    return "\n".join(out) + "\n"


def verdicts(rows):
    """One line per measured row: the goals it meets or the ones it misses."""
    lines = []
    for r in rows:
        if "wall" not in r:
            continue
        misses = []
        if r["ratio"] > GOAL_RATIO:
            misses.append(f"ratio {r['ratio']:.3f} > {GOAL_RATIO}")
        if r["resends"]:
            misses.append(f"{r['resends']} resends")
        if 100 * r["cpu_share"] >= GOAL_CPU:
            misses.append(f"gang cpu {100 * r['cpu_share']:.2f} % >= {GOAL_CPU} %")
        if r["rss_mib"] >= GOAL_RSS_MIB:
            misses.append(f"gang rss {r['rss_mib']:.2f} MiB >= {GOAL_RSS_MIB} MiB")
        lines.append(f"{r['boards']:>3} board{'s' if r['boards'] > 1 else ''}: " + ("all goals met" if not misses else "missed: " + ", ".join(misses)))
    return "\n".join(lines)


def build_type():
    try:
        with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("CMAKE_BUILD_TYPE:"):
                    return line.split("=", 1)[1].strip() or "default"
    except OSError:
        pass
    return "unknown"


def load_note():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def docs_section(rows, size, repeat, note):
    one = rows[0]
    return f"""{BEGIN}
## Many boards at once: orlik-gang

Command: `python3 bench/gang_bench.py --write-docs` (`--boards 1,4,8,16,32`,
`--size 256k`, `--repeat N` as below). For each number of boards it starts that
many `orlik-sim --wire` boards (2 MiB of flash each), flashes one random raw
image (fixed seed) of {size // 1024} KiB to all of them with one `orlik-gang`
at 115200 baud (`-b 115 -o 0x100000`, the sample loader), and then compares
every board's flash with the image (the rest of the flash must still be
erased). It prints, per number of boards:

- **wall**: from the start of orlik-gang to its exit; **ratio**: wall over the
  wall of one board alone ({one['wall']:.2f} s);
- **resends**: packet and YMODEM resends of all boards, from the `--log`
  records;
- **gang cpu %**: the CPU time of the orlik-gang process itself (utime + stime
  from `/proc/PID/stat`, read once more when it has exited and before it is
  reaped; the vantrel runs are not counted) over its wall time; **gang rss**:
  its peak resident memory (VmHWM, sampled every 0.2 s);
- **KiB/s**: image bytes of all boards over the gang's wall time; **flash ok**:
  boards whose flash holds the image byte for byte. A wrong flash, a board not
  programmed or a run that does not end fails the bench.

Measured {time.strftime('%Y-%m-%d', time.gmtime())} on this project's development machine (2 cores,
{platform.system()} {platform.release().split('-')[0]}, {build_type()} build), per row the run with the median
wall time of {repeat}, {note}:

{format_table(rows, True)}

Goals, set for 16 boards and checked on every row: wall at most
{GOAL_RATIO:.2f} x one board, no resend, gang CPU below {GOAL_CPU:g} % of its wall
time, gang peak memory below {GOAL_RSS_MIB:g} MiB.

{chr(10).join("- " + line.strip() for line in verdicts(rows).splitlines())}

![wall time and throughput against the number of boards](gang-scaling.svg)
{END}"""


def write_docs(rows, size, repeat, note):
    with open(DOC) as f:
        text = f.read()
    section = docs_section(rows, size, repeat, note)
    if BEGIN in text and END in text:
        text = text[:text.index(BEGIN)] + section + text[text.index(END) + len(END):]
    else:
        text = text.rstrip("\n") + "\n\n" + section + "\n"
    with open(DOC, "w") as f:
        f.write(text)
    with open(SVG, "w") as f:
        f.write(draw_svg(rows, GOAL_RATIO * rows[0]["wall"]))


def main():
    args = sys.argv[1:]

    def option(name, default):
        if name in args:
            return args[args.index(name) + 1]
        given = [a.split("=", 1)[1] for a in args if a.startswith(name + "=")]
        return given[0] if given else default

    counts = sorted({int(n) for n in option("--boards", "1,4,8,16,32").split(",")} | {1})
    size = parse_size(option("--size", "256k"))
    repeat = int(option("--repeat", "1"))
    seed = int(option("--seed", "1"))
    note = option("--note", f"load average {load_note()} at the start")
    build()
    image = random.Random(seed).randbytes(size)
    rows = []
    failed = False
    print(f"{len(image) // 1024} KiB at 115200 per board, {repeat} run(s) per row, load average {load_note()}")
    sys.stdout.flush()
    for n in counts:
        runs = []
        for k in range(repeat):
            r = run_gang(n, image)
            r["size"] = size
            runs.append(r)
            for p in r["problems"]:
                print(f"  {n} boards, run {k + 1}: {p}" + (f" (kept in {r['kept']})" if "kept" in r else ""))
            failed |= bool(r["problems"])
            if "wall" in r:
                print(f"  {n} boards, run {k + 1}: {r['wall']:.2f} s, resends: {r['packet_resends']} packets, "
                      f"{r['block_resends']} YMODEM blocks")
            sys.stdout.flush()
        rows.append(median_run(runs))
    base = rows[0].get("wall")
    for r in rows:
        if "wall" in r and base:
            r["ratio"] = r["wall"] / base
    print(format_table(rows, False))
    print(verdicts(rows))
    if "--write-docs" in args:
        if failed or any("wall" not in r for r in rows):
            print("not writing the docs: a run failed")
        else:
            write_docs(rows, size, repeat, note)
            print(f"wrote {os.path.relpath(DOC, ROOT)} and {os.path.relpath(SVG, ROOT)}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
