#!/usr/bin/python3
"""kvtool pack against cat SOURCE > TARGET on the same disk, alternating.

Targets: packing a 512 MiB file takes at most 1.5 times as long as cat, with
peak memory at most 16 MiB.
"""
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
from common import best, check, run, write_pattern_file  # noqa: E402

ROUNDS = 3
SIZE = 512 * 1024 * 1024


def main(kvtool, folder):
    with tempfile.TemporaryDirectory(prefix="kvbench.", dir=folder) as work:
        source = os.path.join(work, "source.bin")
        target = os.path.join(work, "target.upd")
        write_pattern_file(source, SIZE)
        kv, cat = [], []
        for _ in range(ROUNDS):
            kv.append(run([kvtool, "pack", source, target]))
            os.remove(target)
            with open(target, "wb") as out:
                cat.append(run(["cat", source], stdout=out))
            os.remove(target)
    kv_time, kv_peak = best(kv)
    cat_time, _ = best(cat)
    ratio = kv_time / cat_time
    print(f"bench/pack: {ROUNDS} rounds, best of each, 512 MiB file in {folder}")
    print(f"  kvtool pack {kv_time:7.3f} s  peak {kv_peak:5.1f} MiB")
    print(f"  cat         {cat_time:7.3f} s")
    print(f"  time kvtool/cat: {ratio:.2f}")
    passed = [check("pack time <= 1.5 of cat", ratio <= 1.5), check("kvtool peak memory <= 16 MiB", kv_peak <= 16)]
    return 0 if all(passed) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else os.getcwd()))
