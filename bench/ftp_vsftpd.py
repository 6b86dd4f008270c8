#!/usr/bin/python3
"""kvtool ftp get and put against a real FTP server (vsftpd on loopback, an
unprivileged instance of its own), with curl and lftp, and the loopback
ceiling: the same bytes through one TCP connection from file to file with no
protocol (bench/loopback_copy).

Five rounds, the clients taking turns going first, medians; the SHA-256 of
every file moved is checked. kvtool runs as an operator runs it, its journal
on (a SHA-256 of every transfer), and with --no-journal.

Targets, with --no-journal (on bare loopback the server shares the two cores
with the client, so the digest's CPU shows; on a real link it does not, see
bench/ftp_link.py): get at least 1.3 times the throughput of the faster of
curl and lftp; put at least the throughput of the faster of the peers that
also store under a temporary name and rename (lftp with xfer:use-temp-file,
curl with RNFR/RNTO after the upload). vsftpd closes a large file only when
the next command comes and renames over an existing name slowly: every client
that renames pays that.

    bench/ftp_vsftpd.py BUILD_DIR
"""
import hashlib
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import check, write_pattern_file  # noqa: E402

ROUNDS = 5
SIZE = 256 * 1024 * 1024

CONFIG = """listen=YES
listen_ipv6=NO
background=NO
listen_address=127.0.0.1
listen_port={port}
run_as_launching_user=YES
anonymous_enable=YES
local_enable=NO
no_anon_password=YES
anon_root={root}
write_enable=YES
anon_upload_enable=YES
anon_mkdir_write_enable=YES
anon_other_write_enable=YES
anon_umask=022
pasv_enable=YES
pasv_address=127.0.0.1
seccomp_sandbox=NO
xferlog_enable=NO
dirmessage_enable=NO
secure_chroot_dir={empty}
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def start_vsftpd(work, root):
    port = free_port()
    empty = os.path.join(work, "empty")
    os.makedirs(empty)
    config = os.path.join(work, "vsftpd.conf")
    with open(config, "w") as f:
        f.write(CONFIG.format(port=port, root=root, empty=empty))
    server = subprocess.Popen(["/usr/sbin/vsftpd", config], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    for _ in range(100):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.1):
                return server, port
        except OSError:
            if server.poll() is not None:
                raise SystemExit(f"vsftpd did not start: {server.stderr.read().decode().strip()}")
            time.sleep(0.05)
    raise SystemExit("vsftpd did not start")


def timed(command, env):
    os.sync()  # no run pays for another's writes
    start = time.perf_counter()
    completed = subprocess.run(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    seconds = time.perf_counter() - start
    if completed.returncode != 0:
        raise SystemExit(f"failed ({completed.returncode}): {' '.join(command)}\n{completed.stderr.decode()}")
    return seconds


def transfer_tree(work, size):
    """The server's root with file.bin and a writable up/, the local copy of
    the same bytes, and their SHA-256: (root, local folder, source, digest)."""
    root, local = os.path.join(work, "root"), os.path.join(work, "local")
    os.makedirs(os.path.join(root, "up"))
    os.chmod(os.path.join(root, "up"), 0o777)
    os.makedirs(local)
    source = os.path.join(local, "file.bin")
    write_pattern_file(source, size)
    write_pattern_file(os.path.join(root, "file.bin"), size)
    return root, local, source, sha256(source)


def client_commands(kvtool, address, source, got):
    """Each client's get of file.bin into `got` and put of `source` into up/,
    as (get, put) command lines: kvtool with its journal and without, curl and
    lftp, and the two peers again storing under a temporary name and renaming
    (curl with RNFR/RNTO after the upload, lftp with xfer:use-temp-file)."""
    url = f"ftp://anonymous:@{address}"
    lftp_open = f"set xfer:clobber on; set net:max-retries 1; open -u anonymous,x ftp://{address}"
    login = ["-u", "anonymous", "-p", "x"]
    unchecked = ["--verify", "none"]
    curl_get = ["curl", "-s", "-o", got, f"{url}/file.bin"]
    lftp_get = ["lftp", "-c", f"{lftp_open}; get file.bin -o {got}"]
    return {
        # The peers check nothing they store: kvtool does the same work, without
        # the check of the stored copy (or of a save by the server's digest).
        "kvtool": ([kvtool, "ftp", address, *login, *unchecked, "get", "file.bin", got],
                   [kvtool, "ftp", address, *login, *unchecked, "put", source, "up"]),
        "kvtool --no-journal": ([kvtool, "--no-journal", "ftp", address, *login, *unchecked, "get", "file.bin", got],
                                [kvtool, "--no-journal", "ftp", address, *login, *unchecked, "put", source, "up"]),
        "curl": (curl_get, ["curl", "-s", "-T", source, f"{url}/up/"]),
        "lftp": (lftp_get, ["lftp", "-c", f"{lftp_open}; put {source} -o up/file.bin"]),
        "curl, renaming": (curl_get, ["curl", "-s", "-T", source, f"{url}/up/.curl-upload.tmp",
                                      "-Q", "-RNFR .curl-upload.tmp", "-Q", "-RNTO file.bin"]),
        "lftp, renaming": (lftp_get, ["lftp", "-c", f"set xfer:use-temp-file yes; {lftp_open}; put {source} -o up/file.bin"]),
    }


def main(build):
    kvtool = os.path.join(build, "kvtool")
    with tempfile.TemporaryDirectory(prefix="kvbench.") as work:
        root, local, source, expected = transfer_tree(work, SIZE)
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(work, "data"))
        server, port = start_vsftpd(work, root)
        address = f"127.0.0.1:{port}"
        got = os.path.join(local, "got.bin")
        stored = os.path.join(root, "up", "file.bin")
        clients = client_commands(kvtool, address, source, got)
        times = {(name, way): [] for name in list(clients) + ["ceiling"] for way in ("get", "put")}
        try:
            order = list(clients)
            for round_number in range(ROUNDS):
                for name in order[round_number % len(order):] + order[:round_number % len(order)]:
                    get, put = clients[name]
                    for path in (got, stored):
                        if os.path.exists(path):
                            os.remove(path)
                    times[(name, "get")].append(timed(get, env))
                    if sha256(got) != expected:
                        raise SystemExit(f"{name} get: the file differs")
                    times[(name, "put")].append(timed(put, env))
                    if sha256(stored) != expected:
                        raise SystemExit(f"{name} put: the file stored differs")
                for way, (frm, to) in (("get", (os.path.join(root, "file.bin"), got)), ("put", (source, stored))):
                    if os.path.exists(to):
                        os.remove(to)
                    os.sync()
                    out = subprocess.run([os.path.join(build, "loopback_copy"), frm, to], capture_output=True, text=True,
                                         check=True)
                    times[("ceiling", way)].append(float(out.stdout))
        finally:
            server.kill()
            server.wait()

    median = {key: statistics.median(values) for key, values in times.items()}
    mib = SIZE / (1024 * 1024)
    print(f"bench/ftp_vsftpd: vsftpd on loopback, {mib:.0f} MiB, medians of {ROUNDS} rounds")
    for way in ("get", "put"):
        for name in list(clients) + ["ceiling"]:
            seconds = median[(name, way)]
            share = median[("ceiling", way)] / seconds
            print(f"  {way} {name:20s} {seconds:7.3f} s  {mib / seconds:7.1f} MiB/s  {share:5.2f} of the ceiling")
    peers = {"get": ("curl", "lftp"), "put": ("curl, renaming", "lftp, renaming")}
    ratios = {}
    for way in ("get", "put"):
        fastest = min(median[(peer, way)] for peer in peers[way])
        ratios[way] = (fastest / median[("kvtool", way)], fastest / median[("kvtool --no-journal", way)])
        print(f"  {way} throughput kvtool / faster of {' and '.join(peers[way])}: --no-journal {ratios[way][1]:.2f} "
              f"(journal on: {ratios[way][0]:.2f})")
    passed = [
        check("get --no-journal >= 1.3 of the faster of curl and lftp", ratios["get"][1] >= 1.3),
        check("put --no-journal >= 1.0 of the faster renaming peer", ratios["put"][1] >= 1.0),
    ]
    return 0 if all(passed) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
