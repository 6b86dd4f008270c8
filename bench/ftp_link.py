#!/usr/bin/python3
"""kvtool ftp get and put of 128 MiB over a 1 Gbit/s link, against the faster
of curl and lftp doing the same work.

The link is loopback in a network namespace of its own, shaped by tc's token
bucket (netem is not on these machines). The script starts itself again
inside `unshare -n` and there brings loopback up, shapes it, starts vsftpd
and runs the clients. kvtool runs with its journal on (a SHA-256 of every
transfer). For put the peers also store under a temporary name and rename:
lftp with xfer:use-temp-file, curl with RNFR/RNTO after the upload.

Target: at least 0.97 of the faster peer's throughput, both ways. Where a
namespace or tc is not allowed the run is skipped with a line saying why.

    bench/ftp_link.py BUILD_DIR
"""
import os
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import check  # noqa: E402
from ftp_vsftpd import client_commands, sha256, start_vsftpd, timed, transfer_tree  # noqa: E402

ROUNDS = 5
SIZE = 128 * 1024 * 1024
SHAPE = ["tc", "qdisc", "add", "dev", "lo", "root", "tbf", "rate", "1gbit", "burst", "256kb", "latency", "20ms"]


def inside(build):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    subprocess.run(SHAPE, check=True)
    kvtool = os.path.join(build, "kvtool")
    with tempfile.TemporaryDirectory(prefix="kvbench.") as work:
        root, local, source, expected = transfer_tree(work, SIZE)
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(work, "data"))
        server, port = start_vsftpd(work, root)
        address = f"127.0.0.1:{port}"
        got, stored = os.path.join(local, "got.bin"), os.path.join(root, "up", "file.bin")
        # For put the peers store under a temporary name and rename, as kvtool does.
        commands = client_commands(kvtool, address, source, got)
        clients = {
            "kvtool": commands["kvtool"],
            "curl": (commands["curl"][0], commands["curl, renaming"][1]),
            "lftp": (commands["lftp"][0], commands["lftp, renaming"][1]),
        }
        times = {(name, way): [] for name in clients for way in ("get", "put")}
        try:
            for round_number in range(ROUNDS):
                order = list(clients)
                for name in order[round_number % 3:] + order[:round_number % 3]:
                    get, put = clients[name]
                    for path in (got, stored):
                        if os.path.exists(path):
                            os.remove(path)
                    times[(name, "get")].append(timed(get, env))
                    times[(name, "put")].append(timed(put, env))
                    if sha256(got) != expected or sha256(stored) != expected:
                        raise SystemExit(f"{name}: a file moved differs")
        finally:
            server.kill()
            server.wait()
    median = {key: statistics.median(values) for key, values in times.items()}
    mib = SIZE / (1024 * 1024)
    print(f"bench/ftp_link: {mib:.0f} MiB over loopback shaped to 1 Gbit/s (tc tbf), medians of {ROUNDS} rounds")
    ratios = {}
    for way in ("get", "put"):
        for name in clients:
            print(f"  {way} {name:7s} {median[(name, way)]:7.3f} s  {mib / median[(name, way)]:7.1f} MiB/s")
        ratios[way] = min(median[("curl", way)], median[("lftp", way)]) / median[("kvtool", way)]
        print(f"  {way} throughput kvtool (journal on) / faster of curl and lftp: {ratios[way]:.2f}")
    passed = [check(f"{way} >= 0.97 of the faster peer on a 1 Gbit/s link", ratios[way] >= 0.97) for way in ("get", "put")]
    return 0 if all(passed) else 1


def main(build):
    if len(sys.argv) > 2 and sys.argv[2] == "--inside":
        return inside(build)
    probe = subprocess.run(["unshare", "-n", "sh", "-c", "ip link set lo up && " + " ".join(SHAPE)], capture_output=True,
                           text=True)
    if probe.returncode != 0:
        print(f"bench/ftp_link: skipped: a network namespace with tc shaping is not allowed here "
              f"({(probe.stderr or 'unshare -n failed').strip()})")
        return 0
    return subprocess.run(["unshare", "-n", sys.executable, os.path.abspath(__file__), build, "--inside"]).returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
