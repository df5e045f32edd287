#!/usr/bin/env python3
"""One case of vantrel inside a QEMU guest, over the kernel's own serial drivers.

    qemu_case.py CASE --guest DIR --qemu PROGRAM --sim ORLIK_SIM --sample DIR [options]

The simulated board (orlik-sim) runs on the host; QEMU puts it behind the guest's 16550 UART
(/dev/ttyS1, the tool's port 2) or behind an emulated FTDI adapter on an xHCI controller
(/dev/ttyUSB0). The guest runs the case's script once and powers off; its console lines that
start with "@@" carry the exit codes, times and readings back. The whole case is bounded by
--limit: past it QEMU and orlik-sim are ended by their process ids.

The case "hotplug" runs `orlik-gang --watch` in the guest on an xHCI controller with no adapter
at first; the host adds FTDI adapters (device_add) and removes them (device_del) through QEMU's
monitor, each wired to a board of its own, and ends the gang by a line on the guest's console.
The case "modem_lines" reads the 16550's modem lines, as the guest's kernel keeps them, while
vantrel's power steps run.

The cases that need a limit on the tool's waits or its gone-port line are given --wait-limit
and --gone-port (the build always does); without them, for a tool that has neither, they print
"EXPECTED FAILURE" when they see exactly that gap.
"""
import argparse
import json
import os
import random
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

CONTAINER_FLASH = "Flash programmed: 3 images, 74028 bytes in "
EVERY_BYTE_SIZE = 6000
EVERY_BYTE_OFFSET = 0x40000  # a 64 KiB block the sample container leaves erased
LATENCY = "/sys/bus/usb-serial/devices/ttyUSB0/latency_timer"
STARTED = []  # (process, name) of what this script started, ended on every way out


def every_byte_image(size):
    """Every byte value, then runs of the bytes a line discipline or flow control would take."""
    image = bytearray(range(256))
    for value in (0x00, 0x03, 0x0A, 0x0D, 0x11, 0x13, 0x1A, 0x7F, 0xFF):
        image += bytes([value]) * 300
    rng = random.Random(7)
    while len(image) < size:
        image.append(rng.randrange(256))
    return bytes(image[:size])


# The guest's shell helpers: a run's console goes live to the guest's console between its
# markers, with its exit code and its time by the guest's clock.
GUEST_HELPERS = r"""
now() { cut -d' ' -f1 /proc/uptime; }
run() {
    name=$1; limit=$2; shift 2
    echo ""
    echo "@@ run $name start"
    start=$(now)
    timeout -k 10 "$limit" vantrel "$@" </dev/null >/dev/console 2>&1
    code=$?
    echo ""
    echo "@@ run $name exit $code $(awk "BEGIN { print $(now) - $start }")"
}
latency() {
    echo "@@ latency $1 $(cat LATENCY 2>/dev/null || echo none)"
}
# The latency timer's values, in order and with repeats folded, sampled twice a second
# while the run holds the port open.
sample_latency() {
    while [ -e /proc/$1 ]; do
        if ls -l /proc/$1/fd 2>/dev/null | grep -q ttyUSB0; then
            cat LATENCY 2>/dev/null
        fi
        usleep 500000
    done | uniq | tr '\n' ' ' >/tmp/latency-during
}
""".replace("LATENCY", LATENCY)


class Case:
    def __init__(self, adapter, script, sessions, board=(), expected_flash=None):
        self.adapter = adapter  # "uart" or "usb"
        self.script = script  # the guest's commands after the helpers
        self.sessions = sessions
        self.board = list(board)
        self.expected_flash = expected_flash  # "container", "container+every-byte" or None


def container_run(port, name="container", limit=120):
    """The sample container at 115200 baud."""
    return f"run {name} {limit} -c {port} -p loadbios.com -d bios.bin -b 115\n"


def every_byte_run(port):
    """A raw image of every byte value at 9600 baud."""
    return (f"run every-byte 120 -c {port} -p loadbios.com -d every.raw "
            f"-o {EVERY_BYTE_OFFSET:#x} -b 96\n")


def flash_runs(port):
    return container_run(port) + every_byte_run(port)


def usb_flash_runs(port):
    """The two runs, with the adapter's latency timer read before, during and after the first."""
    return ("latency before\n"
            "(sleep 2; sample_latency $(pidof vantrel)) &\n"
            + container_run(port) + "wait\n"
            'echo "@@ latency during $(cat /tmp/latency-during)"\n'
            "latency after\n"
            + every_byte_run(port))


def make_cases(args):
    wait_limit = " ".join(shlex.quote(a) for a in args.wait_limit)
    by_id = 'port=$(ls /dev/serial/by-id/* | head -n 1)\necho "@@ by-id $port"\n'
    return {
        "uart": Case("uart", flash_runs("2"), 2, expected_flash="container+every-byte"),
        "usb": Case("usb", usb_flash_runs("/dev/ttyUSB0"), 2,
                    expected_flash="container+every-byte"),
        "usb_by_id": Case("usb", by_id + flash_runs("$port"), 2,
                          expected_flash="container+every-byte"),
        # A second tool on the port while the first one flashes.
        "exclusive": Case(
            "usb",
            "(" + container_run("/dev/ttyUSB0", "first").strip() + ") &\n"
            # The second starts once the first holds the port.
            "until ls -l /proc/[0-9]*/fd 2>/dev/null | grep -q ttyUSB0; do usleep 100000; done\n"
            "sleep 1\n"
            + container_run("/dev/ttyUSB0", "second") +
            "wait\n",
            1, expected_flash="container"),
        # The board switches to another speed than the one asked: nothing it says after the
        # switch is readable, and the tool's waits decide how the run ends.
        "speed_mismatch": Case(
            "uart",
            f"run mismatch {60 if wait_limit else 20} {wait_limit} -c 2 -p loadbios.com "
            "-d bios.bin -b 115\n",
            1, board=["--speed-mismatch"]),
        # The adapter pulled out while the packets of the first image flow...
        "unplug_packets": Case("usb", container_run("/dev/ttyUSB0", "unplug", 30), 1),
        # ... and while the tool waits for the loader's request of the second image, which a
        # busy loader sends late.
        "unplug_requests": Case("usb", container_run("/dev/ttyUSB0", "unplug", 30), 1,
                                board=["--busy-ms", "4000"]),
        # The power steps on the 16550's modem lines, as the kernel keeps them: its
        # /proc/tty/driver/serial shows RTS and DTR as set, sampled during the steps' waits.
        "modem_lines": Case(
            "uart",
            "(while true; do grep '^1:' /proc/tty/driver/serial; usleep 100000; done "
            ">/tmp/lines) &\n"
            "sampler=$!\n"
            + container_run("2 --power-on 'D1|R0|W2000' --power-off 'D0|R1|W2000'", "power")
            + "kill $sampler\n"
            # Each sample's flags (RTS|DTR|CD...), "-" for none, one after another.
            "echo \"@@ lines $(awk '{ f = \"-\"; for (i = 5; i <= NF; i++) "
            "if ($i ~ /^[A-Z|]+$/) f = $i; print f }' /tmp/lines | uniq | tr '\\n' ' ')\"\n",
            1, expected_flash="container"),
        # The gang watches every USB serial adapter; the host plugs them in and out. It ends
        # at the host's word "stop" on the console: SIGTERM, its summary, its metrics.
        "hotplug": Case("hotplug", HOTPLUG_SCRIPT, 1),
    }


HOTPLUG_SCRIPT = r"""
# The gang's lines (not its live view: its output is no terminal) go on to the console.
mkfifo /tmp/gang.out
cat /tmp/gang.out >/dev/console &
orlik-gang --watch -p loadbios.com -d bios.bin -b 115 --metrics /tmp/metrics.prom \
    --console-dir /tmp/consoles </dev/null >/tmp/gang.out 2>&1 &
gang=$!
echo "@@ gang started"
while read -r word; do [ "$word" = stop ] && break; done </dev/console
kill -TERM $gang
wait $gang
echo ""
echo "@@ gang exit $?"
echo "@@ metrics begin"
cat /tmp/metrics.prom 2>/dev/null
echo "@@ metrics end"
"""

# The hot-plug case's adapters: (QEMU id, USB port of the guest's xHCI controller, board). The
# first two sit at the same port one after the other; the third joins the second at another.
XHCI_ADDRESS = "05.0"
HOTPLUG_ADAPTERS = [("first", 1, 0), ("again", 1, 1), ("other", 2, 2)]


def slot_label(usb_port):
    """The slot's label in the gang's lines: the USB part of the port's /dev/serial/by-path
    name (pci-0000:00:05.0-usb-0:1:1.0-port0), the root hub's port and the interface."""
    return f"0:{usb_port}:1.0"


# When each unplug case removes the adapter: after this console text, and this many seconds.
UNPLUG_AT = {
    "unplug_packets": ("Erase block  - ok", 1.0),
    "unplug_requests": ("0064Kb of 64Kb", 1.5),
}


class Console:
    """The guest's console, read as it comes, with the host time of every piece."""

    def __init__(self, stream, log):
        self.data = ""
        self.ends = []  # (host time, length of data after the piece)
        self.cond = threading.Condition()
        self.closed = False
        self.thread = threading.Thread(target=self._read, args=(stream, log), daemon=True)
        self.thread.start()

    def _read(self, stream, log):
        while True:
            piece = os.read(stream.fileno(), 4096)
            if not piece:
                break
            text = piece.decode("latin-1")
            log.write(text)
            log.flush()
            with self.cond:
                self.data += text
                self.ends.append((time.monotonic(), len(self.data)))
                self.cond.notify_all()
        with self.cond:
            self.closed = True
            self.cond.notify_all()

    def wait_for(self, text, deadline):
        """The host time when text first came, or None at the deadline or the end."""
        with self.cond:
            while True:
                at = self.data.find(text)
                if at >= 0:
                    return next(t for t, length in self.ends if length >= at + len(text))
                left = deadline - time.monotonic()
                if self.closed or left <= 0:
                    return None
                self.cond.wait(min(left, 0.5))

    def text(self):
        with self.cond:
            return self.data


def runs_of(console):
    """Each run's console text, exit code and guest time, by name (runs may overlap)."""
    runs = {}
    for name in re.findall(r"@@ run (\S+) start\n", console):
        m = re.search(rf"@@ run {name} start\n(.*?)@@ run {name} exit (\d+) ([\d.]+)", console,
                      re.S)
        if m:
            runs[name] = {"console": m.group(1), "code": int(m.group(2)),
                          "seconds": float(m.group(3))}
    return runs


def remove_adapter(monitor):
    """Pulls the FTDI adapter out of the running guest through QEMU's monitor (QMP); the host
    time of the removal, and an error the monitor reported, if any."""
    at = time.monotonic()
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.connect(monitor)
        s.settimeout(5)
        stream = s.makefile("rw")
        try:
            stream.readline()  # the greeting
            for command in ({"execute": "qmp_capabilities"},
                            {"execute": "device_del", "arguments": {"id": "adapter"}}):
                stream.write(json.dumps(command) + "\n")
                stream.flush()
                at = time.monotonic()
                while True:
                    answer = json.loads(stream.readline())
                    if "error" in answer:
                        return at, answer["error"].get("desc", "error")
                    if "return" in answer:
                        break
        except (OSError, ValueError) as e:
            return at, f"no answer from QEMU's monitor ({e})"
    return at, None


class Monitor:
    """One connection to QEMU's monitor (QMP) for the whole case: commands and their answers,
    and the events that come between them."""

    def __init__(self, path, deadline):
        while not os.path.exists(path) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.socket.connect(path)
        self.socket.settimeout(10)
        self.stream = self.socket.makefile("rw")
        self.events = []
        self.stream.readline()  # the greeting
        self.command("qmp_capabilities")

    def command(self, name, **arguments):
        """None, or the error QEMU reported."""
        message = {"execute": name}
        if arguments:
            message["arguments"] = arguments
        try:
            self.stream.write(json.dumps(message) + "\n")
            self.stream.flush()
            while True:
                answer = json.loads(self.stream.readline())
                if "event" in answer:
                    self.events.append(answer)
                elif "error" in answer:
                    return answer["error"].get("desc", "error")
                elif "return" in answer:
                    return None
        except (OSError, ValueError) as e:
            return f"no answer from QEMU's monitor ({e})"

    def wait_deleted(self, device, deadline):
        """True once QEMU has reported the device gone (its DEVICE_DELETED event)."""
        def gone():
            return any(e["event"] == "DEVICE_DELETED" and e.get("data", {}).get("device") == device
                       for e in self.events)
        # A read that times out leaves the stream unusable: one wait, bounded by the deadline.
        self.socket.settimeout(max(deadline - time.monotonic(), 0.1))
        while not gone():
            try:
                answer = json.loads(self.stream.readline())
            except (OSError, ValueError):
                return False
            if "event" in answer:
                self.events.append(answer)
        return True

    def close(self):
        self.stream.close()
        self.socket.close()


def run_hotplug(monitor, qemu, boards, deadline, failures):
    """Plugs the adapters in and out as the case says; each waits for its board's session to
    end (the board ends after one) before it is pulled."""
    def plug(name):
        _, port, board = next(a for a in HOTPLUG_ADAPTERS if a[0] == name)
        error = monitor.command("device_add", driver="usb-serial", bus="xhci.0", port=str(port),
                                chardev=f"board{board}", id=name)
        if error:
            failures.append(f"QEMU did not add the adapter {name}: {error}")
        else:
            print(f"qemu-case: adapter {name} added at USB port {port}")
        return not error

    def flashed(name):
        _, _, board = next(a for a in HOTPLUG_ADAPTERS if a[0] == name)
        try:
            boards[board].wait(max(deadline - time.monotonic(), 0))
            print(f"qemu-case: adapter {name}'s board has ended its session")
            return True
        except subprocess.TimeoutExpired:
            failures.append(f"the board behind the adapter {name} was not flashed in time")
            return False

    def unplug(name):
        error = monitor.command("device_del", id=name)
        if error or not monitor.wait_deleted(name, deadline):
            failures.append(f"QEMU did not remove the adapter {name}: {error or 'no event'}")
            return False
        print(f"qemu-case: adapter {name} removed")
        return True

    # The first board, then the same USB port with a second board together with a third board
    # at another port; the gang runs them at once.
    ok = plug("first") and flashed("first")
    time.sleep(1)  # the run closes its port and the gang shows its result
    ok = ok and unplug("first")
    ok = ok and plug("again") and plug("other") and flashed("again") and flashed("other")
    time.sleep(1)
    if ok:
        unplug("again")  # "other" stays plugged in: the gang is ended with a board present
    qemu.stdin.write(b"stop\n")
    qemu.stdin.flush()


def check_hotplug(text, flashes, sample, failures):
    """Every board's flash holds the images; the gang named the slots by their USB ports and
    flashed each board once, and ended at SIGTERM with its metrics written."""
    with open(os.path.join(sample, "expected-flash.bin"), "rb") as f:
        want = f.read()
    for (name, port, board) in HOTPLUG_ADAPTERS:
        try:
            with open(flashes[board], "rb") as f:
                got = f.read()
        except OSError:
            got = None
        if got != want:
            failures.append(f"the flash of the board behind the adapter {name} (USB port {port}) "
                            "differs from the images" if got else
                            f"the board behind the adapter {name} has no flash file")
    gang = text.split("@@ gang started", 1)[-1].split("@@ gang exit", 1)[0]
    # Each adapter's board programmed once, under its USB port's label: twice at port 1.
    for port in sorted({p for _, p, _ in HOTPLUG_ADAPTERS}):
        label = slot_label(port)
        wanted = sum(1 for _, p, _ in HOTPLUG_ADAPTERS if p == port)
        got = len(re.findall(rf"^\[[ \d.]+ s\] {re.escape(label)}: programmed$", gang, re.M))
        if got != wanted:
            failures.append(f"the slot {label} (USB port {port}) was programmed {got} times, "
                            f"expected {wanted}")
        else:
            print(f"qemu-case: slot {label} programmed {got} times")
    # A slot is named by its USB port whatever happens at the port: never by its device.
    devices = sorted(set(re.findall(r"^(?:\[[ \d.]+ s\] )?(ttyUSB\d+)\b", gang, re.M)))
    if devices:
        failures.append(f"the gang named slots by their device: {', '.join(devices)}")
    m = re.search(r"@@ gang exit (\d+)", text)
    if m is None:
        failures.append("the gang did not end at SIGTERM")
    else:
        print(f"qemu-case: the gang ended at SIGTERM with exit {m.group(1)}")
    metrics = text.split("@@ metrics begin", 1)[-1].split("@@ metrics end", 1)[0]
    samples = [line for line in metrics.splitlines() if line and not line.startswith("#")]
    if not samples or not all(re.fullmatch(r"[a-zA-Z_:][\w:]*(\{.*\})? \S+", line)
                              for line in samples):
        failures.append("the gang's metrics file is missing or not in the text format")


def end(process, name):
    """Ends a process this script started, by its id: SIGTERM, then SIGKILL."""
    if process.poll() is not None:
        return
    print(f"qemu-case: ending {name} (pid {process.pid})")
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(5)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def pack_case(work, busybox, guest_image, files, script):
    root = os.path.join(work, "case-root")
    os.makedirs(os.path.join(root, "case"))
    for name, data in files.items():
        with open(os.path.join(root, "case", name), "wb") as out:
            out.write(data)
    with open(os.path.join(root, "case", "run.sh"), "w") as out:
        out.write(GUEST_HELPERS + script)
    listing = subprocess.run(["find", "case"], cwd=root, capture_output=True, check=True).stdout
    archive = subprocess.run([busybox, "cpio", "-o", "-H", "newc"], cwd=root, input=listing,
                             capture_output=True, check=True).stdout
    initrd = os.path.join(work, "initrd")
    with open(initrd, "wb") as out, open(guest_image, "rb") as base:
        # The kernel unpacks archives laid one after another; the case's files join the guest's.
        # The plain archive goes first: after a compressed one the kernel may not find it.
        out.write(archive + b"\0" * (-len(archive) % 4))
        out.write(base.read())
    return initrd


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case")
    parser.add_argument("--guest", required=True, help="folder made by make-guest.sh")
    parser.add_argument("--qemu", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--sample", required=True, help="folder of loadbios.com and bios.bin")
    parser.add_argument("--limit", type=float, default=240, help="seconds for the whole case")
    parser.add_argument("--accel", default=os.environ.get("VANTREL_QEMU_ACCEL", "tcg"))
    parser.add_argument("--wait-limit", type=shlex.split, default=[],
                        help="the tool's options that bound its waits, as one word "
                             "(--wait-limit='-t 10'; none: it has none)")
    parser.add_argument("--gone-port", action="store_true",
                        help="the tool names a gone port and exits with 3")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    parser.add_argument("--script", help="guest commands to run instead of the case's own "
                                         "(to look into a case by hand)")
    args = parser.parse_args()

    cases = make_cases(args)
    case = cases[args.case]
    if args.script:
        with open(args.script) as f:
            case.script = f.read()
    busybox = shutil.which("busybox") or "/bin/busybox"
    with open(os.path.join(args.sample, "bios.bin"), "rb") as f:
        container = f.read()
    with open(os.path.join(args.sample, "loadbios.com"), "rb") as f:
        loader = f.read()
    every = every_byte_image(EVERY_BYTE_SIZE)

    work = tempfile.mkdtemp(prefix=f"vantrel-qemu-{args.case}-")
    link = os.path.join(work, "board")
    flash = os.path.join(work, "flash.bin")
    monitor = os.path.join(work, "monitor.sock")
    initrd = pack_case(work, busybox, os.path.join(args.guest, "guest.cpio.gz"),
                       {"bios.bin": container, "loadbios.com": loader, "every.raw": every},
                       case.script)

    started = time.monotonic()
    deadline = started + args.limit
    sim_log = open(os.path.join(work, "board.txt"), "w")
    # One board for each case; the hot-plug case has one behind each of its adapters.
    count = len(HOTPLUG_ADAPTERS) if case.adapter == "hotplug" else 1
    links = [link] + [f"{link}{k}" for k in range(1, count)]
    flashes = [flash] + [f"{flash}.{k}" for k in range(1, count)]
    boards = []
    for k in range(count):
        boards.append(subprocess.Popen(
            [args.sim, "--link", links[k], "--flash", flashes[k], "--sessions",
             str(case.sessions), "--idle", str(int(args.limit)),
             "--timeout", str(int(args.limit) + 30)] + case.board,
            stdin=subprocess.DEVNULL, stdout=sim_log, stderr=subprocess.STDOUT))
        STARTED.append((boards[-1], "orlik-sim"))
    board = boards[0]
    while (not all(os.path.exists(p) for p in links)) and time.monotonic() < started + 5:
        time.sleep(0.02)

    chardevs = ["-chardev", f"serial,id=board,path={link}"]
    if case.adapter == "hotplug":
        # No adapter at the start: the host adds them. Each board has its own chardev.
        wiring = ["-device", f"qemu-xhci,id=xhci,addr={XHCI_ADDRESS}"]
        chardevs = []
        for k in range(count):
            chardevs += ["-chardev", f"serial,id=board{k},path={links[k]}"]
    elif case.adapter == "uart":
        wiring = ["-serial", "chardev:board"]  # the second 16550: the guest's ttyS1
    else:
        wiring = ["-device", "qemu-xhci,id=xhci",
                  "-device", "usb-serial,bus=xhci.0,chardev=board,id=adapter"]
    qemu_cmd = [
        args.qemu, "-accel", args.accel, "-m", "256", "-nodefaults", "-no-reboot",
        "-display", "none", "-kernel", os.path.join(args.guest, "vmlinuz"), "-initrd", initrd,
        "-append", f"console=ttyS0 quiet loglevel=1 panic=-1 vantrel.port={case.adapter}",
        "-chardev", "stdio,id=console,signal=off", "-serial", "chardev:console",
    ] + chardevs + [
        "-qmp", f"unix:{monitor},server=on,wait=off",
    ] + wiring
    console_log = open(os.path.join(work, "console.txt"), "w")
    qemu_err = open(os.path.join(work, "qemu.txt"), "w")
    # The hot-plug case tells the guest to stop on its console's input.
    qemu = subprocess.Popen(qemu_cmd, stdout=subprocess.PIPE, stderr=qemu_err,
                            stdin=subprocess.PIPE if case.adapter == "hotplug"
                            else subprocess.DEVNULL)
    STARTED.append((qemu, "QEMU"))
    console = Console(qemu.stdout, console_log)

    failures = []
    unplugged_at = None
    booted = console.wait_for("@@ guest ready", deadline)
    if booted is not None:
        print(f"qemu-case: guest ready after {booted - started:.1f} s")
    if booted is not None and args.case in UNPLUG_AT:
        piece, delay = UNPLUG_AT[args.case]
        if console.wait_for(piece, deadline) is not None:
            time.sleep(delay)
            unplugged_at, error = remove_adapter(monitor)
            if error:
                failures.append(f"QEMU did not remove the adapter: {error}")
            else:
                print(f"qemu-case: adapter removed {unplugged_at - started:.1f} s into the case")
    if booted is not None and case.adapter == "hotplug":
        if console.wait_for("@@ gang started", deadline) is None:
            failures.append("the gang did not start in the guest")
        else:
            time.sleep(1)  # the gang sets up its watch
            monitor_link = Monitor(monitor, deadline)
            try:
                run_hotplug(monitor_link, qemu, boards, deadline, failures)
            finally:
                monitor_link.close()
    try:
        qemu.wait(max(deadline - time.monotonic(), 0))
    except subprocess.TimeoutExpired:
        failures.append(f"the guest did not power off within {args.limit:.0f} s")
        end(qemu, "QEMU")
    qemu_seconds = time.monotonic() - started
    console.thread.join(5)
    # QEMU held the board's terminal until it ended; the board ends when its sessions are over.
    for b in boards:
        try:
            b.wait(10 if not failures else 0.1)
        except subprocess.TimeoutExpired:
            end(b, "orlik-sim")
    text = console.text()
    runs = runs_of(text)
    print(f"qemu-case: {args.case}: QEMU ran {qemu_seconds:.1f} s ({args.accel})")
    for name, r in runs.items():
        print(f"qemu-case: run {name}: exit {r['code']} after {r['seconds']:.1f} s (guest clock)")
    for line in text.splitlines():
        if line.startswith("@@ latency") or line.startswith("@@ by-id"):
            print("qemu-case: " + line[3:])

    def expect_run(name, code, pieces=()):
        r = runs.get(name)
        if r is None:
            failures.append(f"run {name} did not report its end")
            return None
        if r["code"] != code:
            failures.append(f"run {name}: exit {r['code']}, expected {code}")
        for piece in pieces:
            if piece not in r["console"]:
                failures.append(f"run {name}: no {piece!r} on its console")
        return r

    known_gap = None
    if booted is None:
        failures.append("the guest never became ready")
    elif args.case in ("uart", "usb", "usb_by_id"):
        expect_run("container", 0, [CONTAINER_FLASH])
        expect_run("every-byte", 0, [f"Flash programmed: 1 image, {EVERY_BYTE_SIZE} bytes in "])
        if args.case == "usb":
            # The driver shows 1 ms while the port asks for low latency, its own value after.
            # The samples are taken while the port is open: the first and the last may
            # fall just before the tool asks for low latency or just after it gives it back,
            # and then show the driver's own value; in between, 1 only.
            readings = dict(re.findall(r"@@ latency (\w+) (.*)", text))
            during = readings.get("during", "").split()
            own = readings.get("before", "").strip()
            if during[:1] == [own] and own != "1":
                during = during[1:]
            if during[-1:] == [own] and own != "1":
                during = during[:-1]
            if during != ["1"]:
                failures.append(f"latency timer during the run: {readings.get('during')!r}, "
                                "expected 1 (low latency asked)")
            if readings.get("after") != readings.get("before"):
                failures.append("the port's latency setting was not restored: "
                                f"{readings.get('before')!r} before, {readings.get('after')!r} after")
    elif args.case == "exclusive":
        expect_run("first", 0, [CONTAINER_FLASH])
        expect_run("second", 1, ["Cannot open /dev/ttyUSB0"])
    elif args.case == "speed_mismatch":
        r = runs.get("mismatch")
        if args.wait_limit:
            expect_run("mismatch", 3)
        elif r is not None and r["code"] == 143:
            known_gap = ("the tool does not bound its waits: with the board at another speed "
                         f"it was still waiting after {r['seconds']:.0f} s (ended by SIGTERM)")
        else:
            failures.append(f"the board at another speed: {r}; expected the tool to wait "
                            "until ended (configure the tool's wait limit to test it)")
    elif args.case in UNPLUG_AT:
        r = runs.get("unplug")
        gone = "The serial port /dev/ttyUSB0 went away ("
        if unplugged_at is None or r is None:
            failures.append("the adapter was not removed during the run, or the run did not end")
        else:
            exit_at = console.wait_for("@@ run unplug exit", deadline)
            after = exit_at - unplugged_at
            print(f"qemu-case: the tool ended {after:.1f} s after the adapter was removed")
            passes = (r["code"] == 3 and after <= 2.0 and gone in r["console"]
                      and "): the flash is incomplete." in r["console"])
            if args.gone_port:
                if not passes:
                    failures.append(f"after the adapter was removed: exit {r['code']} after "
                                    f"{after:.1f} s; expected exit 3 within 2 s with the "
                                    "gone-port message")
            elif passes:
                failures.append("the tool now notices the gone port: configure with "
                                "-DVANTREL_QEMU_GONE_PORT=ON")
            else:
                known_gap = (f"the tool does not name a gone port: exit {r['code']} "
                             f"{after:.1f} s after the adapter was removed, "
                             f"{'with' if gone in r['console'] else 'without'} the message")
    elif args.case == "hotplug":
        check_hotplug(text, flashes, args.sample, failures)
    elif args.case == "modem_lines":
        expect_run("power", 0, [CONTAINER_FLASH])
        m = re.search(r"@@ lines (.*)", text)
        states = [sorted(w for w in state.split("|") if w in ("RTS", "DTR"))
                  for state in (m.group(1).split() if m else [])]
        print(f"qemu-case: the modem lines one after another: {states}")
        # After the power-on's D1|R0: DTR alone; after the power-off's D0|R1: RTS alone.
        at_on = states.index(["DTR"]) if ["DTR"] in states else None
        if at_on is None or ["RTS"] not in states[at_on:]:
            failures.append("the modem lines did not show DTR alone after the power-on steps "
                            "and then RTS alone after the power-off steps")

    if case.expected_flash and booted is not None:
        with open(flash, "rb") as f:
            got = f.read()
        with open(os.path.join(args.sample, "expected-flash.bin"), "rb") as f:
            want = bytearray(f.read())
        if case.expected_flash == "container+every-byte":
            want[EVERY_BYTE_OFFSET:EVERY_BYTE_OFFSET + len(every)] = every
        if got != bytes(want):
            first = next((i for i in range(min(len(got), len(want))) if got[i] != want[i]),
                         min(len(got), len(want)))
            failures.append(f"the simulated flash differs from the images (first at {first:#x})")

    if failures or args.keep:
        print(f"qemu-case: the guest's console, the board and QEMU's messages are in {work}")
    for failure in failures:
        print(f"qemu-case: FAILED: {failure}")
    if failures:
        print(text[-3000:])
        return 1
    if known_gap:
        print(f"qemu-case: EXPECTED FAILURE: {known_gap}")
    if not args.keep:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    # Ended from outside (CTest's time-out): QEMU and the board go too, by their process ids.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    try:
        code = main()
    finally:
        for process, name in STARTED:
            end(process, name)
    sys.exit(code)
