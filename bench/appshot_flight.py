"""How long an appshot takes from the key to its card on the screen and to
the composer, beside a screenshot tool showing the same capture, and what
its kept overlay costs; see appshot_flight.sh."""
import os
import re
import subprocess
import tempfile
import threading
import time
import shutil

# Beside this file, on the path as the script's folder.
import appshot_memory as am
import screen_probe as sp

om = am.om

WINDOW = os.environ.get("APPSHOT_BENCH_WINDOW", "1200x800")
SHOTS = int(os.environ.get("APPSHOT_BENCH_SHOTS", "10"))
WM = os.environ.get("APPSHOT_BENCH_WM", "openbox")
# The overlay's page ends its process after this long without a shot.
RELEASE_AFTER = float(os.environ.get("APPSHOT_BENCH_RELEASE", "30"))
# The plain screenshot tool beside each shot: `maim -i` and `feh`.
ANCHOR = os.environ.get("APPSHOT_BENCH_ANCHOR", "1") != "0"
SCALE = float(os.environ.get("GDK_SCALE", "1"))


class ShellLog:
    """The shell's standard error, with the time each line was first seen."""

    def __init__(self, path):
        self.path = path
        self.read = 0
        self.seen = []

    def poll(self):
        try:
            with open(self.path, errors="replace") as f:
                f.seek(self.read)
                chunk = f.read()
        except OSError:
            return
        now = time.time()
        complete = chunk[: chunk.rfind("\n") + 1]
        self.read += len(complete.encode())
        for line in complete.splitlines():
            self.seen.append((now, line))

    def wait(self, pattern, limit=60):
        deadline = time.time() + limit
        rx = re.compile(pattern)
        while time.time() < deadline:
            self.poll()
            for at, line in self.seen:
                if rx.search(line):
                    return at
            time.sleep(0.005)
        raise RuntimeError(f"no line matching {pattern}")


class Watcher(threading.Thread):
    """Reads the page's notes and the shell's standard error every few
    milliseconds, so that each is timed when it came, whatever the bench
    waits on meanwhile."""

    def __init__(self, *sources):
        super().__init__(daemon=True)
        self.sources = sources
        self.lock = threading.Lock()
        self.stopped = False
        for source in sources:
            source.poll = self.locked(source.poll)

    def locked(self, poll):
        def call():
            with self.lock:
                poll()
        return call

    def run(self):
        while not self.stopped:
            for source in self.sources:
                source.poll()
            time.sleep(0.003)


def run(*args):
    return subprocess.run(list(args), capture_output=True, text=True, timeout=60, check=True).stdout


def make_picture(path, width, height):
    """A page of text beside a photograph-like picture, as a window a user
    captures often holds."""
    text = "\n".join(["Quarterly figures", "Revenue rose by 12 per cent on the year,",
                      "most of it from the new line.", "The picture shows the test field."] * 3)
    run("convert", "-size", f"{width}x{height}", "xc:white",
        "(", "-size", f"{width * 45 // 100}x{height * 85 // 100}", "-seed", "7", "plasma:fractal", ")",
        "-geometry", f"+{width * 52 // 100}+{height // 20}", "-composite",
        "-font", "DejaVu-Sans", "-pointsize", str(max(12, height // 36)), "-fill", "black",
        "-annotate", f"+{width // 30}+{height // 10}", text, path)


class Target:
    """Another program's window holding the picture, the composer's slot the
    shots fly to, and motion on."""

    def __init__(self, program, root):
        width, height = (int(v) for v in WINDOW.split("x"))
        self.picture = f"{root}/target.png"
        make_picture(self.picture, width, height)
        self.process = program.target = subprocess.Popen(
            ["display", "-geometry", "+20+20", "-title", "appshot bench target", self.picture],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.window = run("xdotool", "search", "--sync", "--name", "appshot bench target").split()[0]
        # display names no process: the window says which one it is.
        run("xprop", "-id", self.window, "-f", "_NET_WM_PID", "32c", "-set", "_NET_WM_PID", str(self.process.pid))
        for name, args in (("appshots_report_composer_slot", {"slot": {"x": 40, "y": 600, "width": 300, "height": 40}}),
                           ("appshots_set_motion_enabled", {"enabled": True})):
            answer = program.command(name, args)
            if not answer.get("ok"):
                raise RuntimeError(f"{name}: {answer}")
        time.sleep(0.5)
        info = dict(line.strip().split(": ", 1) for line in run("xwininfo", "-id", self.window).splitlines()
                    if ": " in line)
        self.x, self.y = int(info["Absolute upper-left X"]), int(info["Absolute upper-left Y"])
        self.width, self.height = int(info["Width"]), int(info["Height"])
        extents = run("xprop", "-id", self.window, "_NET_FRAME_EXTENTS")
        self.frame_bottom = int(extents.split("=")[1].split(",")[3]) if "=" in extents else 0

    def front(self):
        if WM != "none":
            subprocess.run(["xdotool", "windowactivate", "--sync", self.window], capture_output=True, timeout=30)

    def card_points(self):
        """Below the window, where the card's shadow falls and the window
        itself paints nothing."""
        bottom = self.y + self.height + self.frame_bottom
        return [(self.x + self.width * f, bottom + d * SCALE) for f in (0.3, 0.5, 0.7) for d in (3, 8)]


def press_key(program, target):
    """The appshot key, both Super keys, as a user presses it; the command a
    page sends where no window manager says which window is in front."""
    if WM == "none":
        answer = program.command("appshots_trigger_for_pid", {"pid": target.process.pid})
        if not answer.get("ok"):
            raise RuntimeError(f"appshots_trigger_for_pid: {answer}")
        return
    run("xdotool", "keydown", "Super_L", "keydown", "Super_R", "keyup", "Super_R", "keyup", "Super_L")


def shot(program, notes, log, target, probe, n):
    target.front()
    points = target.card_points()
    before = probe.pixels(points)
    pressed_at = time.time()
    press_key(program, target)
    shown_at = probe.wait_change(points, before)
    if os.environ.get("APPSHOT_BENCH_SNAP"):
        print("changed", probe.last_change, f"{(shown_at - pressed_at) * 1000:.0f} ms")
        subprocess.run(["import", "-window", "root", os.environ["APPSHOT_BENCH_SNAP"] + f"-{n}.png"], check=False)
    started_at, started = notes.nth("appshots:capture_starting", n)
    rid = started["requestId"]
    image_at, _ = notes.wait("appshots:image_ready", rid)
    took_off_at = log.wait(r"起飞 rid=" + re.escape(rid))
    handoff_at, _ = notes.wait("appshots:handoff", rid)
    notes.wait("appshots:capture_ready", rid)
    return [(at - pressed_at) * 1000 for at in (started_at, image_at, shown_at, took_off_at, handoff_at)]


def anchor_shot(root, target, probe):
    """`maim -i` of the same window, shown by `feh` beside it: the time from
    the key to the picture's first pixels on the screen."""
    target.front()
    at_x, at_y = target.x + 40, target.y + 40
    points = [(at_x + target.width - 10, at_y + target.height - 10 - k) for k in (0, 20, 40)]
    before = probe.pixels(points)
    path = f"{root}/anchor.png"
    pressed_at = time.time()
    subprocess.run(["maim", "-i", target.window, path], check=True, timeout=60)
    viewer = subprocess.Popen(["feh", "--borderless", "-g", f"{target.width}x{target.height}+{at_x}+{at_y}", path],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        shown_at = probe.wait_change(points, before)
    finally:
        viewer.terminate()
        viewer.wait()
    os.unlink(path)
    time.sleep(0.3)
    return (shown_at - pressed_at) * 1000


def burst(program, notes, target, first):
    """Five keys in 2 s: how many of their images reach the composer, and
    how many keys were refused while a capture held the slot."""
    seen_before = len(notes.seen)
    for _ in range(5):
        target.front()
        press_key(program, target)
        time.sleep(0.4)
    time.sleep(8)
    notes.poll()
    started = [p["requestId"] for _, e, p in notes.seen if e == "appshots:capture_starting"][first - 1:]
    handed = {p["requestId"] for _, e, p in notes.seen if e == "appshots:handoff"}
    refused = [p for _, e, p in notes.seen[seen_before:] if e == "appshots:error"]
    return len(started), sum(r in handed for r in started), len(refused)


def load():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def main():
    root = tempfile.mkdtemp(prefix="wendle-appshot-flight-")
    helpers = []
    if WM != "none":
        helpers.append(subprocess.Popen([WM], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        time.sleep(1.5)
    helpers.append(subprocess.Popen(["xcompmgr", "-n"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    time.sleep(1.0)
    program = om.Program(root)
    log = ShellLog(f"{root}/shell.err")
    probe = sp.ScreenProbe()
    loads = [load()]
    anchors = []
    try:
        om.wait_for_driver(program)
        target = Target(program, root)
        notes = am.Notes(program)
        watcher = Watcher(notes, log)
        watcher.start()
        if os.environ.get("APPSHOT_BENCH_SNAP"):
            subprocess.run(["import", "-window", "root", os.environ["APPSHOT_BENCH_SNAP"]], check=False)
            print("card points", target.card_points())
        for event in ("appshots:capture_starting", "appshots:image_ready", "appshots:handoff",
                      "appshots:capture_ready", "appshots:error"):
            am.listen(program, event)
        program.quiet(0.05)
        idle = program.rate()
        program.quiet(idle)
        mem_before = program.memory()
        shell_before = am.private_mib(program.shell.pid)
        rows = []
        kept = []
        for n in range(1, SHOTS + 1):
            if ANCHOR:
                anchors.append(anchor_shot(root, target, probe))
            rows.append(shot(program, notes, log, target, probe, n))
            program.quiet(idle)
            kept.append(program.memory())
        if os.environ.get("APPSHOT_FLIGHT_SMAPS"):
            for p in program.webkit():
                shutil.copy(f"/proc/{p}/smaps", f"{os.environ['APPSHOT_FLIGHT_SMAPS']}/smaps-{p}-{om.comm(p)}")
        shell_after = am.private_mib(program.shell.pid)
        loads.append(load())
        log.wait(r"released after a while without shots", limit=RELEASE_AFTER + 60)
        program.quiet(idle)
        mem_released = program.memory()
        after_release = shot(program, notes, log, target, probe, SHOTS + 1)
        program.quiet(idle)
        burst_counts = burst(program, notes, target, SHOTS + 2) if WM != "none" else None
        loads.append(load())
    finally:
        if "watcher" in locals():
            watcher.stopped = True
        probe.close()
        if program.target is not None:
            program.target.terminate()
            program.target.wait()
        program.stop()
        if os.environ.get("APPSHOT_FLIGHT_LOG"):
            shutil.copy(f"{root}/shell.err", os.environ["APPSHOT_FLIGHT_LOG"])
        for helper in reversed(helpers):
            helper.terminate()
            helper.wait()
        shutil.rmtree(root, ignore_errors=True)
    screen = subprocess.run(["xdpyinfo"], capture_output=True, text=True).stdout
    dims = next((line.split()[1] for line in screen.splitlines() if "dimensions:" in line), "?")

    def median(values):
        values = sorted(values)
        return values[len(values) // 2]

    print(f"appshots of a {WINDOW} window of text and a picture on a {dims} screen "
          f"(GDK_SCALE={os.environ.get('GDK_SCALE', '1')}) under {WM} and xcompmgr -n; load {' / '.join(loads)}")
    print("ms from the key: capture_starting / image_ready / card's first frame on the screen / take-off / "
          "appshots:handoff")
    print(f"  first after start    " + " ".join(f"{v:6.0f}" for v in rows[0]))
    later = rows[1:]
    if later:
        for i, what in enumerate(("capture start", "image_ready", "card on screen", "take-off", "handoff")):
            values = [r[i] for r in later]
            print(f"  later, {what:14s} median {median(values):6.0f} ({min(values):.0f}-{max(values):.0f})")
    if anchors:
        print(f"  anchor, maim -i + feh on screen median {median(anchors):6.0f} ({min(anchors):.0f}-{max(anchors):.0f})")
        if later:
            ratios = [r[2] / a for r, a in zip(later, anchors[1:])]
            print(f"  card on screen / anchor, pairwise: median {median(ratios):.2f} ({min(ratios):.2f}-{max(ratios):.2f})")
    print(f"  first after release  " + " ".join(f"{v:6.0f}" for v in after_release))
    if burst_counts:
        print(f"five keys in 2 s: {burst_counts[0]} captures, {burst_counts[1]} handed to the composer, "
              f"{burst_counts[2]} refused")
    uss_before, pages_before = mem_before[0], mem_before[4]
    print(f"tree private (shell and WebKit processes): before {uss_before:.1f} MiB, overlay kept after {SHOTS} "
          f"{kept[-1][0]:.1f} MiB ({kept[-1][0] - uss_before:+.1f}), released {mem_released[0]:.1f} MiB "
          f"({mem_released[0] - uss_before:+.1f})")
    print(f"tree distinct pages: before {pages_before:.1f} MiB, overlay kept {kept[-1][4]:.1f} MiB "
          f"({kept[-1][4] - pages_before:+.1f}), released {mem_released[4]:.1f} MiB ({mem_released[4] - pages_before:+.1f})")
    print("tree private over before, after each shot: " + " ".join(f"{k[0] - uss_before:+.0f}" for k in kept))
    print(f"shell private: before {shell_before:.1f} MiB, after {SHOTS} shots {shell_after:.1f} MiB "
          f"({shell_after - shell_before:+.1f})")


if __name__ == "__main__":
    main()
