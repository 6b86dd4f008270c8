"""The journal window at 100,000 entries: the time to open it with every
entry shown and to filter it by text, against sqlite3's own time for the same
queries on the same file.

    bench/journal.py BUILD_DIR
"""
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import check  # noqa: E402

ENTRIES = 100_000
ROUNDS = 5
FILTER = "O4242"
COLUMNS = ("id, time_utc, utc_offset_minutes, channel, direction, machine, local_path, remote_name, bytes, "
           "expected_bytes, sha256, mode, access, result, message, duration_ms")
FILL = f"""
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {ENTRIES})
INSERT INTO entries (time_utc, utc_offset_minutes, channel, direction, machine, local_path, remote_name, bytes,
                     expected_bytes, sha256, mode, access, result, message, duration_ms)
SELECT strftime('%Y-%m-%dT%H:%M:%SZ', 1700000000 + i * 300, 'unixepoch'), 180,
       CASE i % 3 WHEN 0 THEN 'FTP' WHEN 1 THEN 'RS232' ELSE 'command' END,
       CASE i % 2 WHEN 0 THEN 'to machine' ELSE 'from machine' END,
       '10.0.' || (i % 40) || '.5:21', '/home/operator/programs/O' || i || '.nc',
       '/mroot/work/programm/O' || i || '.nc', 1000 + i % 50000, 1000 + i % 50000,
       lower(hex(randomblob(32))), 'УП', 'user',
       CASE WHEN i % 17 = 0 THEN 'failed' ELSE 'done' END,
       CASE WHEN i % 17 = 0 THEN '550 Read-only file system' ELSE '' END, 1500
FROM n;
"""


def sqlite_seconds(path, sql):
    best = None
    for _ in range(ROUNDS):
        start = time.perf_counter()
        subprocess.run(["sqlite3", path, sql], stdout=subprocess.DEVNULL, check=True)
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best


def main():
    build = sys.argv[1]
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    with tempfile.TemporaryDirectory(prefix="kvbench.") as data:
        env["XDG_DATA_HOME"] = data
        # The journal's own schema, made by kvtool; then the entries.
        subprocess.run([os.path.join(build, "kvtool"), "journal"], env=env, stdout=subprocess.DEVNULL, check=True)
        path = os.path.join(data, "kvloader", "journal.sqlite3")
        subprocess.run(["sqlite3", path, FILL], check=True)
        runs = []
        for _ in range(ROUNDS):
            out = subprocess.run([os.path.join(build, "journal_bench"), path, FILTER], env=env, capture_output=True,
                                 text=True, check=True)
            fields = out.stdout.split()
            runs.append(dict(zip(fields[0::2], fields[1::2])))
        if int(runs[0]["entries"]) != ENTRIES:
            raise SystemExit(f"the window showed {runs[0]['entries']} entries, not {ENTRIES}")
        window_open = min(float(r["open"]) for r in runs)
        window_filter = min(float(r["filter"]) for r in runs)
        like = "'%" + FILTER + "%'"
        reference_open = sqlite_seconds(path, f"SELECT {COLUMNS} FROM entries ORDER BY id DESC")
        reference_filter = sqlite_seconds(
            path, f"SELECT {COLUMNS} FROM entries WHERE machine LIKE {like} OR local_path LIKE {like} OR "
                  f"remote_name LIKE {like} OR message LIKE {like} OR sha256 LIKE {like} ORDER BY id DESC")
    print(f"bench/journal: {ENTRIES} entries, best of {ROUNDS}")
    print(f"  window open (all entries shown): {window_open:7.3f} s   sqlite3 query: {reference_open:.3f} s   "
          f"ratio {window_open / reference_open:.2f}")
    print(f"  window filter '{FILTER}' ({runs[0]['found']} found): {window_filter:7.3f} s   sqlite3 query: "
          f"{reference_filter:.3f} s   ratio {window_filter / reference_filter:.2f}")
    results = [check("the window opens 100,000 entries in under a second", window_open < 1.0)]
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
