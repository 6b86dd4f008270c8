#!/usr/bin/python3
"""The shop's server: twenty kvtool processes, each with a PC identity and a
local journal of its own holding 1,000 entries that wait, push at once to a
PostgreSQL of the bench's own (on loopback, the same two cores); all 20,000
must be on the server, none twice. The reference is psql inserting the same
20,000 rows from one process, one INSERT each (its default, autocommit), into
a table of the same shape. The ratio is reported. Then the journal window's
"Весь цех" view on 1,000,000 server entries: its first screen within 0.5 s.

    bench/shop_server.py BUILD_DIR
"""
import os
import pwd
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import check  # noqa: E402
from shop import FILL as JOURNAL_FILL  # noqa: E402

PCS = 20
ENTRIES = 1000
ROUNDS = 3
SHOP_ENTRIES = 1_000_000
SHOP_FILL = """
INSERT INTO kvloader_journal (pc_id, pc_name, local_id, time_utc, utc_offset_minutes, channel, direction, machine,
                              local_path, remote_name, bytes, expected_bytes, sha256, mode, access, result, message,
                              duration_ms)
SELECT 'pc' || (i % 20), 'участок ' || (i % 20), i,
       to_char(timestamp '2024-01-01' + i * interval '1 minute', 'YYYY-MM-DD"T"HH24:MI:SS"Z"'), 180, 'FTP', 'to machine',
       '10.0.' || (i % 40) || '.5:21', '/home/operator/programs/O' || i || '.nc', '/mroot/work/programm/O' || i || '.nc',
       102400, 102400, md5(i::text) || md5((i + 1)::text), 'УП', 'user', 'done', '', 20
FROM generate_series(1, {count}) AS i;
ANALYZE kvloader_journal;
"""
PASSWORD = "bench"
# The entries of a PC's journal as bench/shop.py makes them, all waiting for
# the server.
FILL = JOURNAL_FILL + "INSERT INTO shop_outbox (entry_id) SELECT id FROM entries;\n"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def as_owner():
    """PostgreSQL refuses root: run it as nobody then."""
    if os.geteuid() != 0:
        return None
    nobody = pwd.getpwnam("nobody")

    def switch():
        os.setgroups([])
        os.setgid(nobody.pw_gid)
        os.setuid(nobody.pw_uid)
    return switch


def start_postgres(work):
    bindir = subprocess.run(["pg_config", "--bindir"], capture_output=True, text=True, check=True).stdout.strip()
    folder = os.path.join(work, "pg")
    os.makedirs(folder)
    password_file = os.path.join(folder, "password")
    with open(password_file, "w") as f:
        f.write(PASSWORD)
    if os.geteuid() == 0:
        nobody = pwd.getpwnam("nobody")
        for path in (folder, password_file):
            os.chown(path, nobody.pw_uid, nobody.pw_gid)
    subprocess.run([os.path.join(bindir, "initdb"), "-D", os.path.join(folder, "data"), "-U", "kvadmin",
                    f"--pwfile={password_file}", "--auth-host=scram-sha-256", "--auth-local=trust", "-E", "UTF8",
                    "--locale=C.UTF-8"], preexec_fn=as_owner(), stdout=subprocess.DEVNULL, check=True)
    port = free_port()
    server = subprocess.Popen([os.path.join(bindir, "postgres"), "-D", os.path.join(folder, "data"), "-p", str(port),
                               "-k", folder, "-c", "listen_addresses=127.0.0.1", "-c", "max_connections=60"],
                              preexec_fn=as_owner(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(200):
        if subprocess.run(["pg_isready", "-q", "-h", "127.0.0.1", "-p", str(port)]).returncode == 0:
            return server, port
        time.sleep(0.05)
    raise SystemExit("PostgreSQL did not start")


def psql(port, database, sql=None, file=None):
    command = ["psql", "-q", "-X", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", "127.0.0.1", "-p", str(port), "-U", "kvadmin",
               "-d", database]
    command += ["-f", file] if file else ["-c", sql]
    out = subprocess.run(command, env=dict(os.environ, PGPASSWORD=PASSWORD), capture_output=True, text=True)
    if out.returncode != 0:
        raise SystemExit(f"psql failed: {out.stderr}")
    return out.stdout


def prepare_pcs(kvtool, work, port, database):
    pcs = []
    for k in range(PCS):
        data = os.path.join(work, f"pc{k}", "data")
        settings = os.path.join(work, f"pc{k}", "kvloader.ini")
        os.makedirs(data)
        env = dict(os.environ, XDG_DATA_HOME=data)
        subprocess.run([kvtool, "--settings", settings, "shop", "connect",
                        f"postgresql://kvadmin:{PASSWORD}@127.0.0.1:{port}/{database}"],
                       env=env, stdout=subprocess.DEVNULL, check=True)
        subprocess.run([kvtool, "journal"], env=env, stdout=subprocess.DEVNULL, check=True)
        journal = os.path.join(data, "kvloader", "journal.sqlite3")
        subprocess.run(["sqlite3", journal], input=FILL.format(count=ENTRIES), text=True, check=True)
        pcs.append((settings, env))
    return pcs


def push_all(kvtool, pcs):
    start = time.perf_counter()
    runs = [subprocess.Popen([kvtool, "--settings", settings, "journal", "--push"], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for settings, env in pcs]
    outputs = [run.communicate() for run in runs]
    seconds = time.perf_counter() - start
    for run, (out, err) in zip(runs, outputs):
        if run.returncode != 0 or out != f"отправлено\t{ENTRIES}\n":
            raise SystemExit(f"a push failed ({run.returncode}): {out} {err}")
    return seconds


def psql_inserts(work, port, database):
    path = os.path.join(work, "inserts.sql")
    with open(path, "w") as f:
        for k in range(PCS):
            for i in range(1, ENTRIES + 1):
                f.write("INSERT INTO kvloader_journal (pc_id, pc_name, local_id, time_utc, utc_offset_minutes, channel, "
                        "direction, machine, local_path, remote_name, bytes, expected_bytes, sha256, mode, access, result, "
                        f"message, duration_ms) VALUES ('ref{k}', 'pc', {i}, '2023-11-14T22:{i % 60:02d}:00Z', 180, 'FTP', "
                        f"'to machine', '10.0.{i % 40}.5:21', '/home/operator/programs/O{i}.nc', "
                        f"'/mroot/work/programm/O{i}.nc', 102400, 102400, md5('{k}.{i}') || md5('{i}.{k}'), 'УП', 'kvtool', "
                        "'done', '', 20) ON CONFLICT (pc_id, local_id) DO NOTHING;\n")
    start = time.perf_counter()
    psql(port, database, file=path)
    return time.perf_counter() - start


def main(build):
    kvtool = os.path.join(build, "kvtool")
    pushes, references = [], []
    with tempfile.TemporaryDirectory(prefix="kvbench.") as work:
        os.chmod(work, 0o755)
        server, port = start_postgres(work)
        try:
            for round_number in range(ROUNDS):
                database = f"shop{round_number}"
                psql(port, "postgres", f"CREATE DATABASE {database}")
                round_folder = os.path.join(work, f"round{round_number}")
                pcs = prepare_pcs(kvtool, round_folder, port, database)
                pushes.append(push_all(kvtool, pcs))
                stored = psql(port, database, "SELECT count(*), count(DISTINCT (pc_id, local_id)) FROM kvloader_journal "
                                              "WHERE pc_id NOT LIKE 'ref%'").strip()
                if stored != f"{PCS * ENTRIES}|{PCS * ENTRIES}":
                    raise SystemExit(f"the server holds {stored}, not {PCS * ENTRIES} entries once each")
                references.append(psql_inserts(work, port, database))
                shutil.rmtree(round_folder)
            psql(port, "postgres", "CREATE DATABASE big")
            subprocess.run([kvtool, "--settings", os.path.join(work, "big.ini"), "shop", "connect",
                            f"postgresql://kvadmin:{PASSWORD}@127.0.0.1:{port}/big"],
                           env=dict(os.environ, XDG_DATA_HOME=os.path.join(work, "bigdata")), stdout=subprocess.DEVNULL,
                           check=True)
            psql(port, "big", SHOP_FILL.format(count=SHOP_ENTRIES))
            screens = []
            for _ in range(5):
                out = subprocess.run([os.path.join(build, "shop_journal_bench"),
                                      f"postgresql://kvadmin:{PASSWORD}@127.0.0.1:{port}/big"],
                                     env=dict(os.environ, QT_QPA_PLATFORM="offscreen"), capture_output=True, text=True,
                                     check=True)
                fields = out.stdout.split()
                screens.append(float(fields[1]))
                shown = int(fields[3])
        finally:
            server.terminate()
            server.wait()
    first_screen = sorted(screens)[len(screens) // 2]
    push = sorted(pushes)[len(pushes) // 2]
    reference = sorted(references)[len(references) // 2]
    print(f"bench/shop_server: {PCS} PCs x {ENTRIES} entries pushed at once, medians of {ROUNDS} rounds")
    print(f"  {PCS} kvtool journal --push at once: {push:.3f} s; psql, the same {PCS * ENTRIES} inserts from one "
          f"process: {reference:.3f} s; ratio {push / reference:.2f}")
    print(f"  journal window, Весь цех on {shown} server entries: first screen {first_screen:.3f} s (median of 5)")
    passed = [
        check(f"all {PCS * ENTRIES} entries on the server, each once", True),
        check("the shop view's first screen within 0.5 s", first_screen <= 0.5),
    ]
    return 0 if all(passed) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
