"""Reading part programs: `kvtool info` against node with the gcode-toolpath
package on the same generated files (a milling program of a million blocks
and a lathe program): its time, the same extents and lengths, the memory it
holds a block; then the window's view of the milling program: its first
picture, each redraw, and how many segments a redraw draws.

    bench/programs.py BUILD_DIR
"""
import json
import math
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import best, check, run  # noqa: E402

BLOCKS = 1_000_000
LATHE_BLOCKS = 200_000
ROUNDS = 3
HERE = os.path.dirname(os.path.abspath(__file__))
NODE_PACKAGES = os.path.join(os.path.expanduser("~"), ".cache", "kvloader-bench", "node")


def milling_program(path, blocks):
    """Pockets (a rectangle spiral with rounded corners, circles by I J and
    helices), surfaces (zigzags) and tool changes, until `blocks`."""
    lines = ["%", "O1000 (BENCH POCKETS AND SURFACES)", "G21 G90 G17 G54 G40 G80", "T1 M06", "S8000 M03", "G00 X0. Y0. Z5."]
    feature = 0
    while len(lines) < blocks - 3:
        cx, cy = (feature % 20) * 60.0, (feature // 20 % 20) * 60.0
        kind = feature % 3
        if feature % 400 == 399:
            lines += [f"T{feature // 400 % 8 + 2} M06", "S6000 M03"]
        lines.append(f"G00 X{cx:.3f} Y{cy:.3f} Z5.")
        if kind == 0:  # a rectangular pocket, out from the centre with R corners
            lines.append("G01 Z-2. F300.")
            for ring in range(1, 25):
                h = ring * 1.0
                lines += [f"G01 X{cx + h:.3f} Y{cy - h + 0.5:.3f} F900.", f"Y{cy + h - 0.5:.3f}",
                          f"G03 X{cx + h - 0.5:.3f} Y{cy + h:.3f} R0.5", f"G01 X{cx - h + 0.5:.3f}",
                          f"G03 X{cx - h:.3f} Y{cy + h - 0.5:.3f} R0.5", f"G01 Y{cy - h + 0.5:.3f}",
                          f"G03 X{cx - h + 0.5:.3f} Y{cy - h:.3f} R0.5", f"G01 X{cx + h - 0.5:.3f}",
                          f"G03 X{cx + h:.3f} Y{cy - h + 0.5:.3f} R0.5"]
        elif kind == 1:  # a circular pocket: a helix down, then circles by I J
            lines.append(f"G01 X{cx + 2:.3f} Y{cy:.3f} F300.")
            for turn in range(4):
                lines.append(f"G02 X{cx + 2:.3f} Y{cy:.3f} Z{-0.5 * (turn + 1):.3f} I-2. J0.")
            for ring in range(3, 28):
                lines += [f"G01 X{cx + ring:.3f} Y{cy:.3f} F900.", f"G03 X{cx - ring:.3f} Y{cy:.3f} I{-ring:.3f} J0.",
                          f"G03 X{cx + ring:.3f} Y{cy:.3f} I{ring:.3f} J0."]
        else:  # a surface: a zigzag at depth
            lines.append(f"G01 Z-0.5 F300.")
            for row in range(60):
                y = cy - 29.5 + row
                lines += [f"G01 X{cx + 29.5 if row % 2 == 0 else cx - 29.5:.3f} Y{y:.3f} F1200.", f"Y{y + 0.5:.3f}"]
        lines.append("G00 Z5.")
        feature += 1
    del lines[blocks - 3:]
    lines += ["G00 Z50.", "M05", "M30", "%"]
    with open(path, "w") as out:
        out.write("\n".join(lines) + "\n")
    return len(lines) - 2  # the tape marks are no blocks


def lathe_program(path, blocks):
    """Roughing passes in diameters with G01 and shoulders with G02/G03 I K."""
    lines = ["%", "O2000 (BENCH SHAFT)", "G21 G18 G90 G40", "T0101", "G97 S1200 M03", "G00 X82. Z2."]
    part = 0
    while len(lines) < blocks - 3:
        z0 = -(part % 50) * 2.0
        for d in range(80, 20, -4):
            lines += [f"G00 X{d:.3f} Z{z0 + 2:.3f}", f"G01 Z{z0 - 40:.3f} F150.", f"G02 X{d + 4:.3f} Z{z0 - 42:.3f} I2. K0.",
                      f"G01 X{d + 6:.3f}", f"G03 X{d + 2:.3f} Z{z0 - 44:.3f} I-2. K0.", f"G00 X{d + 8:.3f} Z{z0 + 2:.3f}"]
        part += 1
    del lines[blocks - 3:]
    lines += ["G00 X100. Z50.", "M05", "M30", "%"]
    with open(path, "w") as out:
        out.write("\n".join(lines) + "\n")
    return len(lines) - 2


def node_reference():
    """The gcode-toolpath package, installed once from the npm registry."""
    if not os.path.isdir(os.path.join(NODE_PACKAGES, "node_modules", "gcode-toolpath")):
        os.makedirs(NODE_PACKAGES, exist_ok=True)
        subprocess.run(["npm", "install", "--prefix", NODE_PACKAGES, "--no-audit", "--no-fund", "--silent", "gcode-toolpath@3.0.0"],
                       check=True)
    return os.path.join(NODE_PACKAGES, "node_modules")


def node_facts(node_modules, path, lathe):
    command = ["node", os.path.join(HERE, "gcode_toolpath_facts.js"), path] + (["--lathe"] if lathe else [])
    env = dict(os.environ, NODE_PATH=node_modules)
    measured = [run(command, env=env, stdout=subprocess.PIPE) for _ in range(ROUNDS)]
    out = subprocess.run(command, env=env, capture_output=True, text=True, check=True).stdout
    return best(measured), json.loads(out)


def kvtool_facts(kvtool, path, lathe):
    command = [kvtool, "info", "--csv", path] + (["--lathe"] if lathe else [])
    measured = [run(command, stdout=subprocess.DEVNULL) for _ in range(ROUNDS)]
    out = subprocess.run(command, capture_output=True, text=True, check=True).stdout
    header, row = out.splitlines()[:2]
    return best(measured), dict(zip(header.split(","), row.split(",")))


def same_facts(mine, theirs):
    """Extents to the thousandth kvtool prints, lengths to a millionth of theirs."""
    differences = []
    for kind in ("feed", "rapid"):
        for axis, name in enumerate("xyz"):
            for end in ("min", "max"):
                a, b = float(mine[f"{kind}_{end}_{name}"]), theirs[kind][end][axis]
                if abs(a - b) > 0.0005 + 1e-9 * abs(b):
                    differences.append(f"{kind} {end} {name}: {a} against {b}")
    for kind in ("feed", "rapid"):
        a, b = float(mine[f"{kind}_length_mm"]), theirs[f"{kind}Length"]
        if abs(a - b) > max(0.0005, 1e-6 * b):
            differences.append(f"{kind} length: {a} against {b}")
    return differences


def reading(build, root):
    kvtool = os.path.join(build, "kvtool")
    node_modules = node_reference()
    results, blocks_of = [], {}
    tiny = os.path.join(root, "tiny.nc")
    with open(tiny, "w") as out:
        out.write("G01 X1. F100.\nM30\n")
    baseline = best([run([kvtool, "info", tiny], stdout=subprocess.DEVNULL) for _ in range(ROUNDS)])[1]
    for name, make, size, lathe in (("milling", milling_program, BLOCKS, False), ("lathe", lathe_program, LATHE_BLOCKS, True)):
        path = os.path.join(root, f"{name}.nc")
        blocks = blocks_of[name] = make(path, size)
        (node_seconds, _), theirs = node_facts(node_modules, path, lathe)
        (mine_seconds, mine_peak), mine = kvtool_facts(kvtool, path, lathe)
        held = max(0.0, mine_peak - baseline) * 1024 * 1024 / blocks
        differences = same_facts(mine, theirs)
        print(f"bench/programs: {name}, {blocks} blocks, {os.path.getsize(path) / 1e6:.1f} MB, best of {ROUNDS}")
        print(f"  kvtool info:            {mine_seconds:7.3f} s, peak {mine_peak:.1f} MiB ({baseline:.1f} MiB for a two-block program)")
        print(f"  node gcode-toolpath:    {node_seconds:7.3f} s")
        print(f"  time kvtool/node:       {mine_seconds / node_seconds:.3f} (target 0.2)")
        print(f"  held a block:           {held:.1f} bytes (target 40)")
        print(f"  feed length:            {float(mine['feed_length_mm']):.3f} mm against {theirs['feedLength']:.3f} mm")
        for line in differences[:10]:
            print(f"    differs: {line}")
        results += [
            check(f"{name}: kvtool info in at most 0.2 of node's time", mine_seconds <= 0.2 * node_seconds),
            check(f"{name}: the same extents and lengths", not differences),
            check(f"{name}: at most 40 bytes held a block", held <= 40),
        ]
    return results, blocks_of


def window(build, root, blocks):
    """The view of the milling program under a real X server (Xvfb), the
    window as large as an operator's screen lets it be (1600 × 1000)."""
    from window import x_server  # noqa: E402
    path = os.path.join(root, "milling.nc")
    server, display = x_server("1920x1200x24")
    env = {key: value for key, value in os.environ.items() if key not in ("QT_QPA_PLATFORM", "WAYLAND_DISPLAY")}
    env.update(DISPLAY=display, HOME=root, XDG_CONFIG_HOME=root)
    def measured(program):
        out = subprocess.run([os.path.join(build, "preview_bench"), program], env=env, capture_output=True, text=True, check=True)
        fields = out.stdout.split()
        return {key: float(value) for key, value in zip(fields[0::2], fields[1::2])}

    try:
        runs = [measured(path) for _ in range(ROUNDS)]
        # The window's own memory, whatever the program: a view of two blocks.
        window_alone = min(measured(os.path.join(root, "tiny.nc"))["held"] for _ in range(ROUNDS))
    finally:
        server.kill()
        server.wait()
    # Every redraw counts: the longest of all the runs.
    first = max(r["first"] for r in runs)
    longest = max(r["redraw_longest"] for r in runs)
    median = sorted(r["redraw_median"] for r in runs)[len(runs) // 2]
    drawn, pixels = max(r["drawn"] for r in runs), runs[0]["pixels"]
    print(f"bench/programs: the window's view of the milling program, the slowest of {ROUNDS} runs")
    print(f"  choosing it to the first picture: {first:.3f} s (target 1 s)")
    print(f"  redraw (zoom, pan, fit): median {median:.1f} ms, longest {longest:.1f} ms (target 100 ms)")
    print(f"  lines drawn at most:    {drawn:.0f} for {pixels:.0f} pixels ({drawn / pixels:.3f} a pixel)")
    held = (max(r["held"] for r in runs) - window_alone) / blocks
    print(f"  held by the view:       {held:.1f} bytes a block (where each line begins and the path's segments; the text stays"
          f" in its file), besides {window_alone / 2**20:.1f} MiB of the window's own")
    return [
        check("the first picture within 1 s", first <= 1.0),
        check("each redraw within 100 ms", longest <= 100),
        check("no more lines drawn than the view has pixels", drawn <= pixels),
        check("at most 40 bytes held a block by the view", held <= 40),
    ]


def main():
    build = sys.argv[1]
    if not shutil.which("node"):
        raise SystemExit("bench/programs: node is not installed (scripts/install-deps bench)")
    with tempfile.TemporaryDirectory(prefix="kvbench.") as root:
        results, blocks = reading(build, root)
        results += window(build, root, blocks["milling"])
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
