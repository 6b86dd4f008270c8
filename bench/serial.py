#!/usr/bin/python3
"""kvtool send against the line rate: a pty pair whose far end reads at
exactly the rate of the setting (a byte every 10 bit times for 8N1, paced in
50 ms steps), a file of 30 s of line time.

Targets: the sender's throughput at least 0.97 of the line rate at 115200
bit/s and at 1 Mbit/s, and at least 0.95 at 9600 bit/s without flow control
(where a pty makes room for the sender in bursts); the far end receives every
byte in order.

kvtool recv the other way round: the far end sends at the line rate, and
the reception keeps up with it (at least 0.97 of the line rate at 115200 and
1 Mbit/s) and writes every byte; its CPU time is printed beside cat's on the
same feed.
"""
import hashlib
import os
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
from common import check  # noqa: E402

LINE_SECONDS = 30
TARGETS = {9600: 0.95, 115200: 0.97, 1000000: 0.97}
RECEIVE_SECONDS = 10
RECEIVE_TARGETS = {115200: 0.97, 1000000: 0.97}
STEP = 0.05


def paced_reader(master, size, bytes_per_second, result):
    """Reads `size` bytes from the pty as a line of that rate would carry
    them: each step takes at most what the line could move in the time since
    the last step, and what the sender did not supply by then is line time
    lost, as on a real line. Stores the digest and the line's busy time."""
    digest = hashlib.sha256()
    received = 0
    start = None
    last = None
    fraction = 0.0
    while received < size:
        time.sleep(STEP)
        if start is None:
            # The clock starts with the first byte on the line.
            try:
                first = os.read(master, 1)
            except BlockingIOError:
                continue
            start = last = time.perf_counter()
            digest.update(first)
            received += len(first)
            continue
        now = time.perf_counter()
        budget = (now - last) * bytes_per_second + fraction
        last = now
        allowed = int(budget)
        fraction = budget - allowed
        while allowed > 0 and received < size:
            try:
                chunk = os.read(master, min(allowed, 65536))
            except BlockingIOError:
                break
            digest.update(chunk)
            received += len(chunk)
            allowed -= len(chunk)
    result["digest"] = digest.hexdigest()
    result["received"] = received
    result["seconds"] = time.perf_counter() - start


def measure(kvtool, work, rate):
    bytes_per_second = rate / 10.0
    size = int(bytes_per_second * LINE_SECONDS)
    path = os.path.join(work, f"file-{rate}.bin")
    block = bytes((i * 131 + 7) & 0xFF for i in range(1 << 16))
    with open(path, "wb") as out:
        for offset in range(0, size, len(block)):
            out.write(block[: min(len(block), size - offset)])
    with open(path, "rb") as sent:
        expected = hashlib.sha256(sent.read()).hexdigest()

    master, slave = os.openpty()
    os.set_blocking(master, False)
    result = {}
    reader = threading.Thread(target=paced_reader, args=(master, size, bytes_per_second, result))
    reader.start()
    with tempfile.NamedTemporaryFile(mode="r") as report:
        start = time.perf_counter()
        completed = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report.name, kvtool, "send", os.ttyname(slave), path,
                                    "-b", str(rate)], stderr=subprocess.PIPE, text=True)
        seconds = time.perf_counter() - start
        peak = int(report.read().split()[-1]) / 1024.0
    reader.join(timeout=LINE_SECONDS * 2)
    os.close(master)
    os.close(slave)
    if completed.returncode != 0:
        raise SystemExit(f"kvtool send failed at {rate}: {completed.stderr}")
    whole = result.get("received") == size and result.get("digest") == expected
    # The line's busy time, from its first byte to its last.
    ratio = (size / bytes_per_second) / result.get("seconds", seconds)
    return ratio, peak, whole, size


def paced_writer(master, data, bytes_per_second, result):
    """Writes `data` into the pty as a line of that rate would bring it; what
    the reader does not make room for by a step is line time lost."""
    sent = 0
    start = last = time.perf_counter()
    fraction = 0.0
    while sent < len(data):
        time.sleep(STEP)
        now = time.perf_counter()
        budget = (now - last) * bytes_per_second + fraction
        last = now
        allowed = int(budget)
        fraction = budget - allowed
        while allowed > 0 and sent < len(data):
            try:
                n = os.write(master, data[sent:sent + min(allowed, 65536)])
            except BlockingIOError:
                break
            sent += n
            allowed -= n
    result["seconds"] = time.perf_counter() - start


def cpu_seconds(report):
    user, system = report.read().split()[-2:]
    return float(user) + float(system)


def measure_reception(kvtool, work, rate):
    """kvtool recv and cat, each fed the same bytes at the line rate."""
    bytes_per_second = rate / 10.0
    size = int(bytes_per_second * RECEIVE_SECONDS)
    block = bytes((i * 131 + 7) & 0xFF for i in range(1 << 16)).replace(b"\0", b"\1")
    data = (block * (size // len(block) + 1))[:size]
    outcome = {}
    for tool in ("kvtool", "cat"):
        target = os.path.join(work, f"received-{tool}-{rate}.bin")
        master, slave = os.openpty()
        os.set_blocking(master, False)
        name = os.ttyname(slave)
        if tool == "kvtool":
            command = [kvtool, "recv", name, target, "-b", str(rate), "--idle", "1"]
        else:
            # The line raw for cat, as the loader makes it for itself.
            subprocess.run(["stty", "-F", name, "raw", "-echo", str(rate)], check=True)
            command = ["sh", "-c", f"exec cat {name} > {target}"]
        with tempfile.NamedTemporaryFile(mode="r") as report:
            process = subprocess.Popen(["/usr/bin/time", "-f", "%U %S", "-o", report.name] + command,
                                       stderr=subprocess.PIPE, text=True)
            time.sleep(0.5)
            result = {}
            paced_writer(master, data, bytes_per_second, result)
            if tool == "cat":
                time.sleep(0.5)
                subprocess.run(["pkill", "-P", str(process.pid)])  # time's child: cat
            process.wait(timeout=30)
            cpu = cpu_seconds(report)
        os.close(master)
        os.close(slave)
        with open(target, "rb") as got:
            whole = got.read() == data
        outcome[tool] = ((size / bytes_per_second) / result["seconds"], cpu, whole)
    return outcome, size


def main(kvtool):
    with tempfile.TemporaryDirectory(prefix="kvbench.") as work:
        results = {rate: measure(kvtool, work, rate) for rate in TARGETS}
        receptions = {rate: measure_reception(kvtool, work, rate) for rate in RECEIVE_TARGETS}
    print(f"bench/serial: {LINE_SECONDS} s of line time, far end paced at the line rate")
    passed = []
    for rate, (ratio, peak, whole, size) in results.items():
        print(f"  {rate:8d} bit/s: {size} bytes, throughput {ratio:.3f} of the line rate, kvtool peak {peak:.1f} MiB, "
              f"{'every byte in order' if whole else 'BYTES DIFFER'}")
        passed.append(check(f"throughput at {rate} bit/s >= {TARGETS[rate]} of the line rate", ratio >= TARGETS[rate]))
        passed.append(check(f"far end received the file at {rate} bit/s", whole))
    print(f"  reception, {RECEIVE_SECONDS} s of line time sent by the far end at the line rate:")
    for rate, (outcome, size) in receptions.items():
        ratio, cpu, whole = outcome["kvtool"]
        cat_ratio, cat_cpu, cat_whole = outcome["cat"]
        print(f"  {rate:8d} bit/s: {size} bytes, kvtool recv {ratio:.3f} of the line rate, CPU {cpu:.2f} s "
              f"(cat {cat_ratio:.3f}, CPU {cat_cpu:.2f} s), {'every byte' if whole else 'BYTES DIFFER'}")
        passed.append(check(f"reception at {rate} bit/s >= {RECEIVE_TARGETS[rate]} of the line rate",
                            ratio >= RECEIVE_TARGETS[rate]))
        passed.append(check(f"the received file is exact at {rate} bit/s", whole))
    return 0 if all(passed) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
