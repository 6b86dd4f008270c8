#!/usr/bin/python3
"""A controller's folders as a whole, against vsftpd on loopback (and the
controller simulator where a server digest is wanted):

- a backup of 10,000 part programs of 20 KB in 50 folders: kvtool ftp backup
  (its manifest, so a SHA-256 of every file, and its journal entry) against
  lftp's mirror of the same tree;
- a compare of the same tree with a local copy where 10 files differ (same
  size, one byte each): kvtool ftp compare by reading the controller's files
  (vsftpd offers no digest) and by the server's digest (the simulator's
  HASH), each against lftp mirror --dry-run on the same server, which looks
  at sizes and times only and reads nothing;
- the cost of verifying a load: kvtool ftp put of 100 KB and of 256 MiB with
  each way of verifying, against the same put without.

Target: the backup takes at most lftp mirror's time. The rest is reported.

    bench/machine_folders.py BUILD_DIR
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import check, write_pattern_file  # noqa: E402
from ftp_vsftpd import start_vsftpd  # noqa: E402

FOLDERS = 50
FILES_PER_FOLDER = 200
PROGRAM_BYTES = 20 * 1024
TREE_ROUNDS = 3
SMALL_ROUNDS = 11
LARGE_ROUNDS = 3
LOGIN = ["-u", "anonymous", "-p", "x"]


def run(command, env, allowed=(0,)):
    completed = subprocess.run(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if completed.returncode not in allowed:
        raise SystemExit(f"failed ({completed.returncode}): {' '.join(command)}\n{completed.stderr.decode()[-2000:]}")


def timed(command, env, allowed=(0,), before=None):
    if before:
        before()
    os.sync()
    start = time.perf_counter()
    run(command, env, allowed)
    return time.perf_counter() - start


def program(number):
    """A part program of PROGRAM_BYTES, its blocks numbered."""
    lines = [f"%\nO{number % 10000:04d} (BENCH {number})\n"]
    block = 10
    size = len(lines[0])
    while size < PROGRAM_BYTES - 8:
        line = f"N{block} G01 X{block % 97}.{block % 10} Z-{block % 53}.5 F0.{block % 9 + 1}\n"
        lines.append(line)
        size += len(line)
        block += 10
    text = "".join(lines)[: PROGRAM_BYTES - 7] + "\nM30\n%\n"
    return text.encode()


def make_tree(root):
    for folder in range(FOLDERS):
        path = os.path.join(root, f"cell{folder:02d}")
        os.makedirs(path)
        for i in range(FILES_PER_FOLDER):
            number = folder * FILES_PER_FOLDER + i
            with open(os.path.join(path, f"O{number:05d}.nc"), "wb") as out:
                out.write(program(number))


def differing_copy(tree, copy):
    shutil.copytree(tree, copy)
    for k in range(10):
        path = os.path.join(copy, f"cell{k * 5:02d}", f"O{k * 5 * FILES_PER_FOLDER + 7:05d}.nc")
        with open(path, "r+b") as f:
            f.seek(PROGRAM_BYTES // 2)
            byte = f.read(1)
            f.seek(PROGRAM_BYTES // 2)
            f.write(bytes([byte[0] ^ 1]))


def start_simulator(root):
    sim = subprocess.Popen([os.path.join(os.path.dirname(__file__), "..", "scripts", "controller-sim"), "--root", root],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    for line in sim.stdout:
        if line.startswith("ftp="):
            return sim, line.split()[0].split("=", 1)[1]
    raise SystemExit("the controller simulator did not start")


def median_times(commands, rounds, env, before=None, allowed=(0,)):
    times = {name: [] for name in commands}
    for round_number in range(rounds):
        names = list(commands)
        for name in names[round_number % len(names):] + names[:round_number % len(names)]:
            times[name].append(timed(commands[name], env, allowed, before))
    return {name: statistics.median(values) for name, values in times.items()}


def backups(kvtool, address, work, env):
    target = os.path.join(work, "backup")

    def clear():
        shutil.rmtree(target, ignore_errors=True)

    commands = {
        "kvtool backup": [kvtool, "ftp", address, *LOGIN, "backup", "tree", target],
        "lftp mirror": ["lftp", "-c", f"set net:max-retries 1; open -u anonymous,x ftp://{address}; mirror tree {target}"],
    }
    result = median_times(commands, TREE_ROUNDS, env, before=clear)
    clear()
    return result


def compares(kvtool, address, copy, env, login, folder):
    lftp_login = f"open -u {login[1]},{login[3]} ftp://{address}"
    commands = {
        "kvtool compare": [kvtool, "--no-journal", "ftp", address, *login, "compare", folder, copy],
        "lftp mirror --dry-run": ["lftp", "-c", f"set net:max-retries 1; {lftp_login}; mirror --dry-run {folder} {copy}"],
    }
    return median_times(commands, TREE_ROUNDS, env, allowed=(0, 1))


def verification(kvtool, address, work, env, login, folder, ways):
    results = {}
    for label, size, rounds in (("100 KB", 100 * 1024, SMALL_ROUNDS), ("256 MiB", 256 * 1024 * 1024, LARGE_ROUNDS)):
        source = os.path.join(work, f"load-{size}.bin")
        write_pattern_file(source, size)
        commands = {way: [kvtool, "--no-journal", "ftp", address, *login, "--verify", way, "put", source, folder]
                    for way in ways}
        results[label] = median_times(commands, rounds, env)
        os.remove(source)
    return results


def main(build):
    kvtool = os.path.join(build, "kvtool")
    with tempfile.TemporaryDirectory(prefix="kvbench.") as work:
        root = os.path.join(work, "root")
        tree = os.path.join(root, "tree")
        make_tree(tree)
        os.makedirs(os.path.join(root, "up"))
        os.chmod(os.path.join(root, "up"), 0o777)
        copy = os.path.join(work, "copy")
        differing_copy(tree, copy)
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(work, "data"))
        server, port = start_vsftpd(work, root)
        address = f"127.0.0.1:{port}"
        try:
            backup = backups(kvtool, address, work, env)
            compare_read = compares(kvtool, address, copy, env, LOGIN, "tree")
            verify_read = verification(kvtool, address, work, env, LOGIN, "up", ("none", "size", "read"))
        finally:
            server.kill()
            server.wait()

        sim_root = os.path.join(work, "controller")
        programs = os.path.join(sim_root, "mroot", "work", "programm")
        os.makedirs(programs)
        shutil.copytree(tree, os.path.join(programs, "tree"))
        sim, sim_address = start_simulator(sim_root)
        sim_login = ["-u", "tech", "-p", ""]
        try:
            compare_hash = compares(kvtool, sim_address, copy, env, sim_login, "/mroot/work/programm/tree")
            verify_hash = verification(kvtool, sim_address, work, env, sim_login, "/mroot/work/programm",
                                       ("none", "hash"))
        finally:
            sim.terminate()
            sim.wait()

    files = FOLDERS * FILES_PER_FOLDER
    print(f"bench/machine_folders: {files} programs of {PROGRAM_BYTES // 1024} KB in {FOLDERS} folders, "
          f"medians of {TREE_ROUNDS} rounds")
    for name, seconds in backup.items():
        print(f"  backup  {name:24s} {seconds:7.2f} s")
    backup_ratio = backup["kvtool backup"] / backup["lftp mirror"]
    print(f"  backup time kvtool / lftp mirror: {backup_ratio:.2f}")
    for title, times in (("vsftpd, by reading", compare_read), ("simulator, by the server's digest", compare_hash)):
        for name, seconds in times.items():
            print(f"  compare ({title}) {name:24s} {seconds:7.2f} s")
    for title, results in (("vsftpd", verify_read), ("simulator", verify_hash)):
        for label, times in results.items():
            base = times["none"]
            shown = ", ".join(f"{way} {seconds * 1000:.1f} ms ({seconds / base:.2f})" for way, seconds in times.items())
            print(f"  verify a {label} load on {title}: {shown}")
    return 0 if check("backup at most lftp mirror's time", backup_ratio <= 1.0) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
