#!/usr/bin/python3
"""The shop's DNC lines through its PostgreSQL server: 4 DNC servers (kvdnc)
with 8 machines each, 320 sends queued at once from 10 processes (kvtool dnc
send --shop, 32 each, to every machine in turn). The machines are ptys whose
far ends this script reads as the bytes come.

Targets: every send delivered exactly once and, on each machine, in the
order queued; the median time from queueing to the first byte on the line
at most 0.5 s plus the request delay (0 here); the server's work per send
printed (transactions and rows).

Usage: bench/dnc_shop.py BUILD_DIR
"""
import os
import select
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(__file__))
from common import check  # noqa: E402
from shop_server import PASSWORD, psql, start_postgres  # noqa: E402

SERVERS = 4
MACHINES = 8
SENDERS = 10
SENDS = 320
DATABASE = "dncshop"


class Machines:
    """The machines' ends of the ptys: what arrives, and when each program's first byte came."""

    def __init__(self, count):
        self.masters, self.devices = [], []
        for _ in range(count):
            master, slave = os.openpty()
            os.set_blocking(master, False)
            self.masters.append(master)
            self.devices.append(os.ttyname(slave))
            # Kept open: a pty whose far end nobody holds hangs up.
            self.slaves = getattr(self, "slaves", []) + [slave]
        self.received = [bytearray() for _ in range(count)]
        self.first_byte = [dict() for _ in range(count)]  # program mark -> time
        self.stop = False
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        while not self.stop:
            readable, _, _ = select.select(self.masters, [], [], 0.05)
            now = time.time()
            for master in readable:
                index = self.masters.index(master)
                try:
                    data = os.read(master, 65536)
                except OSError:
                    continue
                before = len(self.received[index])
                self.received[index] += data
                # A program starts "%\n(SEND n)": the time its mark first came.
                text = bytes(self.received[index][max(0, before - 16):])
                start = 0
                while True:
                    at = text.find(b"(SEND ", start)
                    if at < 0:
                        break
                    end = text.find(b")", at)
                    if end < 0:
                        break
                    self.first_byte[index].setdefault(int(text[at + 6:end]), now)
                    start = end


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/release"
    kvtool, kvdnc = os.path.join(build, "kvtool"), os.path.join(build, "kvdnc")
    work = tempfile.mkdtemp(prefix="bench-dncshop-")
    os.chmod(work, 0o755)
    server, port = start_postgres(work)
    servers = []
    machines = Machines(SERVERS * MACHINES)
    try:
        psql(port, "postgres", f"CREATE DATABASE {DATABASE}")
        conninfo = f"postgresql://kvadmin:{PASSWORD}@127.0.0.1:{port}/{DATABASE}"
        office = os.path.join(work, "office.ini")
        subprocess.run([kvtool, "--settings", office, "shop", "connect", conninfo], stdout=subprocess.DEVNULL, check=True)
        names = []
        for s in range(SERVERS):
            settings = os.path.join(work, f"dnc{s}.ini")
            subprocess.run([kvtool, "--settings", settings, "shop", "connect", conninfo], stdout=subprocess.DEVNULL, check=True)
            for k in range(MACHINES):
                index = s * MACHINES + k
                name = f"M{index + 1:02d}"
                names.append(name)
                subprocess.run([kvtool, "--settings", settings, "machines", "add", name, "--serial", machines.devices[index], "--rate",
                                "115200", "--dnc", "on", "--receive-dir", os.path.join(work, f"received-{name}"), "--request-delay",
                                "0"], check=True)
            environment = dict(os.environ, XDG_DATA_HOME=os.path.join(work, f"data{s}"))
            servers.append(subprocess.Popen([kvdnc, "--settings", settings, "--socket", os.path.join(work, f"dnc{s}.sock")],
                                            env=environment, stderr=subprocess.DEVNULL))
        end = time.time() + 30
        while True:
            shown = subprocess.run([kvtool, "--settings", office, "dnc", "status", "--shop"], capture_output=True, text=True).stdout
            if shown.count("\tслушает\t") == SERVERS * MACHINES:
                break
            if time.time() > end:
                raise SystemExit(f"bench/dnc_shop.py: the lines did not open:\n{shown}")
            time.sleep(0.3)

        programs = []
        for n in range(SENDS):
            path = os.path.join(work, f"send{n}.nc")
            text = f"%\n(SEND {n})\nO{1000 + n}\n" + "".join(f"N{i} G01 X{i % 37}.{n % 10}\n" for i in range(100)) + "M30\n%\n"
            with open(path, "w") as out:
                out.write(text)
            programs.append(text.encode())
        before = psql(port, DATABASE, f"SELECT xact_commit, tup_inserted + tup_updated FROM pg_stat_database WHERE datname = '{DATABASE}'")

        def sender(worker):
            for j in range(SENDS // SENDERS):
                n = worker * (SENDS // SENDERS) + j
                subprocess.run([kvtool, "--settings", office, "dnc", "send", "--shop", names[n % len(names)],
                                os.path.join(work, f"send{n}.nc")], stderr=subprocess.DEVNULL, check=True)

        with ThreadPoolExecutor(SENDERS) as pool:
            list(pool.map(sender, range(SENDERS)))
        end = time.time() + 120
        while psql(port, DATABASE, "SELECT count(*) FROM kvdnc_sends WHERE state IN ('done', 'failed', 'interrupted')").strip() != str(SENDS):
            if time.time() > end:
                break
            time.sleep(0.5)
        time.sleep(1)
        after = psql(port, DATABASE, f"SELECT xact_commit, tup_inserted + tup_updated FROM pg_stat_database WHERE datname = '{DATABASE}'")
        rows = psql(port, DATABASE, "SELECT id, machine, name, state, extract(epoch FROM asked) FROM kvdnc_sends ORDER BY id")
    finally:
        machines.stop = True
        for dnc in servers:
            dnc.terminate()
        for dnc in servers:
            dnc.wait(timeout=10)
        server.terminate()
        server.wait(timeout=10)
        subprocess.run(["rm", "-rf", work])

    queued = [line.split("|") for line in rows.strip().splitlines()]
    done = sum(1 for row in queued if row[3] == "done")
    order_kept, once = True, True
    latencies = []
    for index, name in enumerate(names):
        mine = [row for row in queued if row[1] == name]
        expected = b"".join(programs[int(row[2][4:-3])] for row in mine)
        once = once and bytes(machines.received[index]) == expected
        for row in mine:
            n = int(row[2][4:-3])
            if n in machines.first_byte[index]:
                latencies.append(machines.first_byte[index][n] - float(row[4]))
        marks = sorted(machines.first_byte[index].items(), key=lambda item: item[1])
        order_kept = order_kept and [mark for mark, _ in marks] == [int(row[2][4:-3]) for row in mine]
    transactions = int(after.split("|")[0]) - int(before.split("|")[0])
    written = int(after.split("|")[1]) - int(before.split("|")[1])
    median = statistics.median(latencies) if latencies else float("inf")
    print(f"DNC through the shop's server: {SERVERS} servers x {MACHINES} machines, {SENDS} sends from {SENDERS} processes")
    print(f"  done: {done} of {SENDS}; every machine got its sends once, whole: {once}; in the order queued: {order_kept}")
    print(f"  queue to first byte: median {median * 1000:.0f} ms, 90th percentile "
          f"{sorted(latencies)[int(len(latencies) * 0.9)] * 1000 if latencies else float('inf'):.0f} ms, "
          f"longest {max(latencies) * 1000 if latencies else float('inf'):.0f} ms (target 500 ms; ratio {median / 0.5:.2f})")
    print(f"  the server's work: {transactions / SENDS:.1f} transactions and {written / SENDS:.1f} rows written per send "
          f"(the lines' states included)")
    results = [
        check("every send delivered exactly once", done == SENDS and once),
        check("in order per machine", order_kept),
        check("median queue to first byte at most 0.5 s + the request delay", median <= 0.5),
    ]
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
