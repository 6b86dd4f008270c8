#!/usr/bin/python3
"""A shop's costs, against vsftpd on loopback:

- a 100 KB part program loaded with kvtool, its journal on (fresh, and holding
  400,000 entries, about the default limit) and with --no-journal, paired with
  curl's put of the same file;
- 100 such programs in one session (kvtool ftp mput) against lftp's mput with
  temporary names (the same work: a whole file renamed into place) and, for
  the record, plain lftp mput;
- the journal window on the 400,000-entry journal: the time to its first
  screen, and the memory it holds beyond the window on an empty journal.

Targets: the journalled put at most 1.2 times curl's time and 1.15 times the
fresh-journal put whatever the journal holds; --no-journal at most curl's;
mput at most lftp's with temporary names; the journal window's first screen within 0.5 s and at
most 40 MB more.

    bench/shop.py BUILD_DIR
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import check, write_pattern_file  # noqa: E402
from ftp_vsftpd import start_vsftpd  # noqa: E402

PUT_ROUNDS = 31
MPUT_ROUNDS = 5
MPUT_FILES = 100
PROGRAM_BYTES = 100 * 1024
JOURNAL_ENTRIES = 400_000
FILL = """
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {count})
INSERT INTO entries (time_utc, utc_offset_minutes, channel, direction, machine, local_path, remote_name, bytes,
                     expected_bytes, sha256, mode, access, result, message, duration_ms)
SELECT strftime('%Y-%m-%dT%H:%M:%SZ', 1700000000 + i * 60, 'unixepoch'), 180, 'FTP', 'to machine',
       '10.0.' || (i % 40) || '.5:21', '/home/operator/programs/O' || i || '.nc', '/mroot/work/programm/O' || i || '.nc',
       102400, 102400, lower(hex(randomblob(32))), 'УП', 'kvtool',
       CASE WHEN i % 17 = 0 THEN 'failed' ELSE 'done' END,
       CASE WHEN i % 17 = 0 THEN '550 Read-only file system' ELSE '' END, 20
FROM n;
"""


def run(command, env):
    completed = subprocess.run(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if completed.returncode != 0:
        raise SystemExit(f"failed ({completed.returncode}): {' '.join(command)}\n{completed.stderr.decode()}")


def timed(command, env):
    start = time.perf_counter()
    run(command, env)
    return time.perf_counter() - start


# The peers check nothing they store: kvtool's loads are timed doing the same
# work, without the check of the stored copy.
UNCHECKED = ["--verify", "none"]


def full_journal(kvtool, data):
    """A journal of JOURNAL_ENTRIES entries made as kvtool makes one."""
    env = dict(os.environ, XDG_DATA_HOME=data)
    run([kvtool, "journal"], env)
    path = os.path.join(data, "kvloader", "journal.sqlite3")
    subprocess.run(["sqlite3", path, FILL.format(count=JOURNAL_ENTRIES)], check=True)
    return path


def small_puts(kvtool, work, address, env_fresh, env_full):
    program = os.path.join(work, "O1000.nc")
    write_pattern_file(program, PROGRAM_BYTES)
    login = ["-u", "anonymous", "-p", "x"]
    clients = {
        "kvtool": ([kvtool, "ftp", address, *login, *UNCHECKED, "put", program, "up"], env_fresh),
        "kvtool, full journal": ([kvtool, "ftp", address, *login, *UNCHECKED, "put", program, "up"], env_full),
        "kvtool --no-journal": ([kvtool, "--no-journal", "ftp", address, *login, *UNCHECKED, "put", program, "up"], env_fresh),
        "curl": (["curl", "-s", "-T", program, f"ftp://anonymous:@{address}/up/"], env_fresh),
    }
    times = {name: [] for name in clients}
    for round_number in range(PUT_ROUNDS):
        names = list(clients)
        for name in names[round_number % len(names):] + names[:round_number % len(names)]:
            command, env = clients[name]
            times[name].append(timed(command, env))
    return {name: statistics.median(values) for name, values in times.items()}


def mputs(kvtool, work, address, env):
    folder = os.path.join(work, "programs")
    os.makedirs(folder)
    files = []
    for i in range(MPUT_FILES):
        path = os.path.join(folder, f"O{2000 + i}.nc")
        write_pattern_file(path, PROGRAM_BYTES)
        files.append(path)
    commands = {
        "kvtool": [kvtool, "ftp", address, "-u", "anonymous", "-p", "x", *UNCHECKED, "mput", "up", *files],
        # The peer that does the same work: each file under a temporary name, renamed when whole.
        "lftp, temporary names": ["lftp", "-c", f"set xfer:clobber on; set xfer:use-temp-file yes; "
                                                f"open -u anonymous,x ftp://{address}; cd up; mput {' '.join(files)}"],
        "lftp": ["lftp", "-c", f"set xfer:clobber on; open -u anonymous,x ftp://{address}; cd up; mput {' '.join(files)}"],
    }
    times = {name: [] for name in commands}
    for _ in range(MPUT_ROUNDS):
        for name, command in commands.items():
            times[name].append(timed(command, env))
    return {name: statistics.median(values) for name, values in times.items()}


def journal_window(build, journal_path, empty_data):
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    bench = os.path.join(build, "journal_bench")

    def measure(path):
        runs = []
        for _ in range(5):
            out = subprocess.run([bench, path, "O4242"], env=env, capture_output=True, text=True, check=True)
            fields = out.stdout.split()
            runs.append(dict(zip(fields[0::2], fields[1::2])))
        return runs

    full = measure(journal_path)
    run([os.path.join(build, "kvtool"), "journal"], dict(os.environ, XDG_DATA_HOME=empty_data))
    empty = measure(os.path.join(empty_data, "kvloader", "journal.sqlite3"))
    first_screen = statistics.median(float(r["open"]) for r in full)
    more_mib = (max(int(r["rss_shown"]) for r in full) - max(int(r["rss_shown"]) for r in empty)) / 1024
    return first_screen, more_mib, int(full[0]["entries"])


def main(build):
    kvtool = os.path.join(build, "kvtool")
    with tempfile.TemporaryDirectory(prefix="kvbench.") as work:
        root = os.path.join(work, "root")
        os.makedirs(os.path.join(root, "up"))
        os.chmod(os.path.join(root, "up"), 0o777)
        fresh, full, empty = (os.path.join(work, name) for name in ("fresh", "full", "empty"))
        journal_path = full_journal(kvtool, full)
        journal_mib = os.path.getsize(journal_path) / (1024 * 1024)
        server, port = start_vsftpd(work, root)
        address = f"127.0.0.1:{port}"
        try:
            env_fresh = dict(os.environ, XDG_DATA_HOME=fresh)
            env_full = dict(os.environ, XDG_DATA_HOME=full)
            puts = small_puts(kvtool, work, address, env_fresh, env_full)
            mput = mputs(kvtool, work, address, env_fresh)
        finally:
            server.kill()
            server.wait()
        first_screen, more_mib, shown = journal_window(build, journal_path, empty)

    print(f"bench/shop: vsftpd on loopback; a {PROGRAM_BYTES // 1024} KB program, medians of {PUT_ROUNDS} paired rounds")
    for name, seconds in puts.items():
        print(f"  put {name:22s} {seconds * 1000:7.1f} ms")
    put_ratio = puts["kvtool"] / puts["curl"]
    full_ratio = puts["kvtool, full journal"] / puts["kvtool"]
    bare_ratio = puts["kvtool --no-journal"] / puts["curl"]
    print(f"  put time kvtool / curl: {put_ratio:.2f} (--no-journal: {bare_ratio:.2f}); "
          f"with {JOURNAL_ENTRIES} entries ({journal_mib:.0f} MiB) / fresh: {full_ratio:.2f}")
    print(f"  mput of {MPUT_FILES} programs (medians of {MPUT_ROUNDS}): "
          + ", ".join(f"{name} {seconds:.3f} s" for name, seconds in mput.items()))
    mput_ratio = mput["kvtool"] / mput["lftp, temporary names"]
    print(f"  mput time kvtool / lftp with temporary names: {mput_ratio:.2f} "
          f"(/ plain lftp, which stores under the real name at once: {mput['kvtool'] / mput['lftp']:.2f})")
    print(f"  journal window on {shown} entries: first screen {first_screen:.3f} s, {more_mib:.1f} MiB more than "
          f"on an empty journal")
    passed = [
        check("put with the journal <= 1.2 x curl", put_ratio <= 1.2),
        check("put with --no-journal <= 1.0 x curl", bare_ratio <= 1.0),
        check("put with a 400,000-entry journal <= 1.15 x a fresh one", full_ratio <= 1.15),
        check("mput <= lftp's mput of the same work", mput_ratio <= 1.0),
        check("journal window's first screen within 0.5 s", first_screen <= 0.5),
        check("journal window at most 40 MB more", more_mib <= 40),
    ]
    return 0 if all(passed) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
