"""Helpers of the benchmarks: timing a command with its peak memory."""
import subprocess
import tempfile
import time


def run(command, **kwargs):
    """Runs a command; returns (seconds, peak resident memory in MiB).

    GNU time reports the peak: a forked child's own count would start from
    this Python process's memory."""
    with tempfile.NamedTemporaryFile(mode="r") as report:
        start = time.perf_counter()
        completed = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report.name] + command, **kwargs)
        seconds = time.perf_counter() - start
        if completed.returncode != 0:
            raise SystemExit(f"failed ({completed.returncode}): {' '.join(command)}")
        peak_kib = int(report.read().split()[-1])
    return seconds, peak_kib / 1024.0


def best(measurements):
    """The fastest run and the largest peak memory of several runs."""
    return min(m[0] for m in measurements), max(m[1] for m in measurements)


def write_pattern_file(path, size):
    block = bytes((i * 131 + 7) & 0xFF for i in range(1 << 20))
    with open(path, "wb") as out:
        written = 0
        while written < size:
            piece = block[: min(len(block), size - written)]
            out.write(piece)
            written += len(piece)


def check(name, passed):
    print(f"  {'met' if passed else 'NOT MET'}: {name}")
    return passed
