#!/usr/bin/python3
"""kvdnc with 16 simulated machines at 115200 baud 8N1, the simulator pacing
each line at its rate: all 16 operators request a 200 KB program at once
and, as soon as the request is up the line, punch a 200 KB program while the
answer comes down.

Targets: every transfer arrives whole; each line's throughput, both ways, at
least 0.97 of its line rate (bytes over the time from first to last byte: up,
as the server's journal gives it; down, as the simulated machine saw it); request to first byte within the request
delay + 100 ms; kvdnc at most 10 % of one core in total while all 16 are
busy, at most 0.5 % with the 16 lines open and quiet (over 30 s), and at
most 40 MB resident.

Usage: bench/dnc.py BUILD_DIR
"""
import csv
import hashlib
import io
import os
import queue
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
from common import check  # noqa: E402

MACHINES = 16
RATE = 115200
LINE_BYTES_PER_S = RATE / 10
PROGRAM_BYTES = 200 * 1024
DELAY_S = 2
QUIET_S = 30
HERE = os.path.dirname(os.path.abspath(__file__))


def program(number, size):
    lines = [f"%\nO{number}\n".encode()]
    total = len(lines[0])
    i = 0
    while total < size - 8:
        line = f"N{i} G01 X{i % 97}.{i % 10} Y-{i % 41}.5 F{100 + i % 900}\n".encode()
        lines.append(line)
        total += len(line)
        i += 1
    lines.append(b"M30\n%\n")
    return b"".join(lines)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def memory_kib(pid, key):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


class Events:
    """The simulator's event lines, each with the moment it was read."""

    def __init__(self, stream):
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            self.lines.put((time.perf_counter(), line.rstrip("\n")))

    def wait(self, predicate, count, timeout):
        """The first `count` events (old or new) that match, with their times."""
        end = time.perf_counter() + timeout
        while True:
            found = [event for event in self.seen if predicate(event[1])]
            if len(found) >= count:
                return found[:count]
            left = end - time.perf_counter()
            if left <= 0:
                raise SystemExit(f"bench/dnc.py: waited {timeout} s for {count} events, saw {len(found)}")
            try:
                self.seen.append(self.lines.get(timeout=left))
            except queue.Empty:
                pass


def machine_of(line):
    return int(line[1:line.index("]")])


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/release"
    kvtool, kvdnc = os.path.join(build, "kvtool"), os.path.join(build, "kvdnc")
    work = tempfile.mkdtemp(prefix="bench-dnc-")
    os.chmod(work, 0o700)
    environment = dict(os.environ, XDG_DATA_HOME=os.path.join(work, "data"))
    up, down = program(1111, PROGRAM_BYTES), program(2222, PROGRAM_BYTES)
    with open(os.path.join(work, "O1111.nc"), "wb") as out:
        out.write(up)
    os.makedirs(os.path.join(work, "programs"))
    with open(os.path.join(work, "programs", "O2222.nc"), "wb") as out:
        out.write(down)

    simulator = subprocess.Popen(
        ["/usr/bin/python3", os.path.join(HERE, "..", "scripts", "controller-sim"), "--root", os.path.join(work, "controllers"),
         "--serial-link", os.path.join(work, "tty"), "--machines", str(MACHINES), "--drain-rate", str(4 * LINE_BYTES_PER_S),
         "--buffer", "8192", "--idle", "1", "--punch-leader", "0"]
        + sum((["--machine-line", f"{RATE}:8N1:none"] for _ in range(MACHINES)), []),
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
    events = Events(simulator.stdout)
    dnc = None
    try:
        events.wait(lambda line: line.startswith("ftp="), MACHINES, 30)
        settings = os.path.join(work, "kvloader.ini")
        for k in range(1, MACHINES + 1):
            subprocess.run([kvtool, "--settings", settings, "machines", "add", f"M{k}", "--serial", os.path.join(work, f"tty{k}"),
                            "--rate", str(RATE), "--flow", "none", "--dnc", "on", "--receive-dir", os.path.join(work, f"received{k}"),
                            "--program-dir", os.path.join(work, "programs"), "--request-delay", str(DELAY_S)], check=True)
        socket = os.path.join(work, "control.sock")
        dnc = subprocess.Popen([kvdnc, "--settings", settings, "--socket", socket], env=environment, stderr=subprocess.DEVNULL)

        def states():
            shown = subprocess.run([kvtool, "dnc", "--socket", socket, "status"], capture_output=True, text=True).stdout
            return [line.split("\t")[2] for line in shown.splitlines()]

        end = time.perf_counter() + 20
        while states().count("слушает") < MACHINES:
            if time.perf_counter() > end:
                raise SystemExit(f"bench/dnc.py: the lines did not open: {states()}")
            time.sleep(0.2)

        # Quiet: 16 lines open, nothing on them.
        time.sleep(2)
        before = cpu_seconds(dnc.pid)
        time.sleep(QUIET_S)
        quiet_share = (cpu_seconds(dnc.pid) - before) / QUIET_S
        quiet_rss = memory_kib(dnc.pid, "VmRSS") / 1024

        # Busy: every operator asks, then punches while the answer comes down.
        for k in range(1, MACHINES + 1):
            simulator.stdin.write(f"{k} request 2222\n")
        simulator.stdin.flush()
        asked = events.wait(lambda line: "serial punched request" in line, MACHINES, 30)
        for k in range(1, MACHINES + 1):
            simulator.stdin.write(f"{k} punch {os.path.join(work, 'O1111.nc')}\n")
        simulator.stdin.flush()
        first_bytes = events.wait(lambda line: "serial receiving a program" in line, MACHINES, 60)
        busy_from, cpu_from = time.perf_counter(), cpu_seconds(dnc.pid)
        events.wait(lambda line: "serial punched O1111.nc" in line, 1, 120)
        busy_share = (cpu_seconds(dnc.pid) - cpu_from) / (time.perf_counter() - busy_from)
        answers = events.wait(lambda line: "serial answer to request" in line, MACHINES, 120)
        events.wait(lambda line: "serial punched O1111.nc" in line, MACHINES, 120)
        time.sleep(2)
        peak_rss = memory_kib(dnc.pid, "VmHWM") / 1024

        # Down the line: from the answer's first byte at the machine to its
        # last, the simulator ending a program after a quiet second.
        first_at = {machine_of(line): at for at, line in first_bytes}
        down_rates = [len(down) / (at - 1.0 - first_at[machine_of(line)]) / LINE_BYTES_PER_S for at, line in
                      events.wait(lambda line: "serial received O2222.nc" in line, MACHINES, 10)]
        asked_at = {machine_of(line): at for at, line in asked}
        latency = [at - asked_at[machine_of(line)] for at, line in first_bytes]
        digest = hashlib.sha256(down).hexdigest()
        answers_whole = sum(1 for _, line in answers if f"({len(down)} bytes, sha256 {digest})" in line)
        punches_whole = 0
        for k in range(1, MACHINES + 1):
            path = os.path.join(work, f"received{k}", "O1111.nc")
            if os.path.exists(path):
                with open(path, "rb") as kept:
                    punches_whole += kept.read() == up

        dnc.terminate()
        dnc.wait(timeout=5)
        journal = subprocess.run([kvtool, "journal", "--csv"], env=environment, capture_output=True, text=True).stdout
        # Up the line: the server's reception, first byte to last, as its journal gives it.
        rates = {"from machine": [], "to machine": down_rates}
        for row in csv.DictReader(io.StringIO(journal)):
            if row["result"] == "done" and row["direction"] == "from machine" and int(row["duration_ms"]) > 0:
                rates["from machine"].append(int(row["bytes"]) / (int(row["duration_ms"]) / 1000) / LINE_BYTES_PER_S)
    finally:
        if dnc and dnc.poll() is None:
            dnc.kill()
        simulator.terminate()
        simulator.wait(timeout=10)
        subprocess.run(["rm", "-rf", work])

    print(f"kvdnc, {MACHINES} lines at {RATE} 8N1, {PROGRAM_BYTES // 1024} KB each way on every line")
    print(f"  whole: {answers_whole} of {MACHINES} answers, {punches_whole} of {MACHINES} punched programs")
    for direction, label in (("from machine", "punched (up)"), ("to machine", "requested (down)")):
        shown = rates[direction]
        if shown:
            print(f"  throughput {label}: lowest {min(shown):.3f}, highest {max(shown):.3f} of the line rate ({len(shown)} lines)")
    print(f"  request to first byte: {min(latency) * 1000:.0f} to {max(latency) * 1000:.0f} ms (delay {DELAY_S * 1000} ms)")
    print(f"  CPU while busy: {busy_share * 100:.2f} % of one core (ratio to 10 %: {busy_share / 0.10:.2f})")
    print(f"  CPU while quiet, {QUIET_S} s: {quiet_share * 100:.3f} % of one core (ratio to 0.5 %: {quiet_share / 0.005:.2f})")
    print(f"  resident: {quiet_rss:.1f} MiB quiet, {peak_rss:.1f} MiB at most (ratio to 40 MB: {peak_rss * 1.048576 / 40:.2f})")
    results = [
        check("every transfer whole", answers_whole == MACHINES and punches_whole == MACHINES),
        check("throughput up at least 0.97", len(rates["from machine"]) == MACHINES and min(rates["from machine"]) >= 0.97),
        check("throughput down at least 0.97", len(rates["to machine"]) == MACHINES and min(rates["to machine"]) >= 0.97),
        check("request to first byte within the delay + 100 ms", max(latency) <= DELAY_S + 0.1),
        check("at most 10 % of a core while busy", busy_share <= 0.10),
        check("at most 0.5 % of a core while quiet", quiet_share <= 0.005),
        check("at most 40 MB resident", peak_rss * 1.048576 <= 40),
    ]
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
