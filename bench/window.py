"""The main window's costs: memory an entry and listing time against
`kvtool ftp ls` on the same server, and start-up to the first paint against a
bare Qt Widgets window built with the same flags.

    bench/window.py BUILD_DIR SERVER_SCRIPT
"""
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import check  # noqa: E402

ENTRIES = 200_000
ROUNDS = 7
STARTS = 31


def listing(build, server_script):
    window_bench = os.path.join(build, "window_bench")
    kvtool = os.path.join(build, "kvtool")
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    with tempfile.TemporaryDirectory(prefix="kvbench.") as root:
        os.makedirs(os.path.join(root, "generated"))
        server = subprocess.Popen(["/usr/bin/python3", server_script, root, "--legacy", "--generated", str(ENTRIES)],
                                  stdout=subprocess.PIPE)
        address = server.stdout.readline().decode().strip()
        try:
            window_runs, tool_runs = [], []
            for _ in range(ROUNDS):
                out = subprocess.run([window_bench, "list", address, "/generated"], env=env, capture_output=True,
                                     text=True)
                if out.returncode != 0:
                    raise SystemExit(f"window_bench list failed: {out.stderr.strip()}")
                fields = out.stdout.split()
                values = dict(zip(fields[0::2], fields[1::2]))
                if int(values["entries"]) != ENTRIES:
                    raise SystemExit(f"the window listed {values['entries']} entries, not {ENTRIES}")
                window_runs.append(values)
                start = time.perf_counter()
                subprocess.run([kvtool, "ftp", address, "ls", "/generated"], stdout=subprocess.DEVNULL, check=True)
                tool_runs.append(time.perf_counter() - start)
        finally:
            server.kill()
            server.wait()
    shown = max((int(v["shown"]) - int(v["before"])) / ENTRIES for v in window_runs)
    after = max((int(v["after"]) - int(v["before"])) / ENTRIES for v in window_runs)
    window_list = min(float(v["list"]) for v in window_runs)
    window_connect = min(float(v["connect+list"]) for v in window_runs)
    tool = min(tool_runs)
    ratio = window_list / tool
    print(f"bench/window: {ENTRIES} entries, best of {ROUNDS}")
    print(f"  held while shown:       {shown:7.1f} bytes an entry")
    print(f"  held after Отключить:   {after:7.1f} bytes an entry")
    print(f"  window listing:         {window_list:7.3f} s  (connect and list: {window_connect:.3f} s)")
    print(f"  kvtool ftp ls:          {tool:7.3f} s")
    print(f"  listing time window/kvtool: {ratio:.2f}")
    return [
        check("<= 300 bytes an entry while shown", shown <= 300),
        check("<= 16 bytes an entry after Отключить", after <= 16),
        check("listing time <= 1.5 of kvtool ftp ls", ratio <= 1.5),
    ]


def first_paint(command, env):
    """Seconds from starting the program to its first paint."""
    start = time.time()
    out = subprocess.run(command, env=env, capture_output=True, text=True, check=True)
    return float(out.stdout.split()[0]) - start


def x_server(screen="1280x1024x24"):
    """An Xvfb on a free display; the display's name."""
    for number in range(90, 140):
        if os.path.exists(f"/tmp/.X11-unix/X{number}") or os.path.exists(f"/tmp/.X{number}-lock"):
            continue
        server = subprocess.Popen(["Xvfb", f":{number}", "-screen", "0", screen, "-nolisten", "tcp"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            if os.path.exists(f"/tmp/.X11-unix/X{number}"):
                return server, f":{number}"
            if server.poll() is not None:
                break
            time.sleep(0.05)
        server.kill()
    raise SystemExit("no display for Xvfb")


def start_up(build):
    """Under a real X server (Xvfb): the window is mapped and painted as on a
    desktop."""
    server, display = x_server()
    env = {key: value for key, value in os.environ.items() if key not in ("QT_QPA_PLATFORM", "WAYLAND_DISPLAY")}
    env["DISPLAY"] = display
    try:
        with tempfile.TemporaryDirectory(prefix="kvbench.") as home:
            env["HOME"] = home
            env["XDG_CONFIG_HOME"] = home
            window, bare = [], []
            # Untimed starts first: the libraries come from the page cache
            # for both programs alike, whatever ran before.
            for _ in range(3):
                first_paint([os.path.join(build, "bare_window")], env)
                first_paint([os.path.join(build, "window_bench"), "paint"], env)
            for _ in range(STARTS):
                bare.append(first_paint([os.path.join(build, "bare_window")], env))
                window.append(first_paint([os.path.join(build, "window_bench"), "paint"], env))
    finally:
        server.kill()
        server.wait()
    window.sort()
    bare.sort()
    # Medians: a start is a single short run, and one lucky or unlucky start
    # says little.
    window_median, bare_median = window[STARTS // 2], bare[STARTS // 2]
    ratio = window_median / bare_median
    print(f"  start to first paint (median of {STARTS}): window {window_median * 1000:.1f} ms, "
          f"bare Qt window {bare_median * 1000:.1f} ms, ratio {ratio:.2f}")
    return [check("start-up <= 1.3 of a bare Qt window", ratio <= 1.3)]


def main(build, server_script):
    passed = listing(build, server_script) + start_up(build)
    return 0 if all(passed) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
