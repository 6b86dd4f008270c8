#!/usr/bin/python3
"""kvtool ftp against curl, on one pyftpdlib server, the two tools alternating.

Targets: throughput of get and put at least 0.9 of curl's, kvtool's peak
memory at most 32 MiB, and a listing of 20,000 entries in at most 1.5 times
the time curl takes to fetch the raw listing.
"""
import filecmp
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
from common import best, check, run, write_pattern_file  # noqa: E402

ROUNDS = 3
BIG = 256 * 1024 * 1024
ENTRIES = 20000


def main(kvtool, server_script):
    with tempfile.TemporaryDirectory(prefix="kvbench.") as work:
        root = os.path.join(work, "root")
        local = os.path.join(work, "local")
        os.makedirs(os.path.join(root, "big"))
        os.makedirs(os.path.join(root, "up"))
        os.makedirs(os.path.join(root, "many"))
        os.makedirs(local)
        write_pattern_file(os.path.join(root, "big", "file.bin"), BIG)
        write_pattern_file(os.path.join(local, "file.bin"), BIG)
        for i in range(ENTRIES):
            open(os.path.join(root, "many", f"program-{i:05d}.nc"), "wb").close()

        server = subprocess.Popen(["/usr/bin/python3", server_script, root], stdout=subprocess.PIPE)
        port = int(server.stdout.readline())
        address = f"127.0.0.1:{port}"
        url = f"ftp://tech:@{address}"
        quiet = {"stdout": subprocess.DEVNULL}
        try:
            results = {key: [] for key in ("kv get", "curl get", "kv put", "curl put", "kv ls", "curl ls")}
            for _ in range(ROUNDS):
                target = os.path.join(local, "got.bin")
                results["kv get"].append(run([kvtool, "ftp", address, "get", "/big/file.bin", target], **quiet))
                results["curl get"].append(run(["curl", "-s", "-o", target, f"{url}/big/file.bin"], **quiet))
                results["kv put"].append(run([kvtool, "ftp", address, "put", os.path.join(local, "file.bin"), "/up"], **quiet))
                if not filecmp.cmp(os.path.join(local, "file.bin"), os.path.join(root, "up", "file.bin"), shallow=False):
                    raise SystemExit("the file stored differs from the one sent")
                os.remove(os.path.join(root, "up", "file.bin"))
                results["curl put"].append(run(["curl", "-s", "-T", os.path.join(local, "file.bin"), f"{url}/up/"], **quiet))
                results["kv ls"].append(run([kvtool, "ftp", address, "ls", "/many"], **quiet))
                results["curl ls"].append(run(["curl", "-s", f"{url}/many/"], **quiet))
            if not filecmp.cmp(os.path.join(root, "big", "file.bin"), os.path.join(local, "got.bin"), shallow=False):
                raise SystemExit("the file fetched differs from the server's")
            listed = subprocess.run([kvtool, "ftp", address, "ls", "/many"], capture_output=True, check=True).stdout
            if listed.count(b"\n") != ENTRIES:
                raise SystemExit("the listing does not hold every entry")
        finally:
            server.kill()
            server.wait()

    timing = {key: best(values) for key, values in results.items()}
    mib = BIG / (1024 * 1024)
    print(f"bench/ftp: {ROUNDS} rounds, best of each, 256 MiB file, {ENTRIES} entries")
    for key, (seconds, peak) in timing.items():
        print(f"  {key:9s} {seconds:7.3f} s  peak {peak:6.1f} MiB" + (f"  {mib / seconds:7.1f} MiB/s" if "ls" not in key else ""))
    get_ratio = timing["curl get"][0] / timing["kv get"][0]
    put_ratio = timing["curl put"][0] / timing["kv put"][0]
    ls_ratio = timing["kv ls"][0] / timing["curl ls"][0]
    peak = max(timing["kv get"][1], timing["kv put"][1], timing["kv ls"][1])
    print(f"  get throughput kvtool/curl: {get_ratio:.2f}")
    print(f"  put throughput kvtool/curl: {put_ratio:.2f}")
    print(f"  listing time kvtool/curl:   {ls_ratio:.2f}")
    print(f"  kvtool peak memory:         {peak:.1f} MiB")
    passed = [
        check("get throughput >= 0.9 of curl", get_ratio >= 0.9),
        check("put throughput >= 0.9 of curl", put_ratio >= 0.9),
        check("listing time <= 1.5 of curl", ls_ratio <= 1.5),
        check("kvtool peak memory <= 32 MiB", peak <= 32),
    ]
    return 0 if all(passed) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
