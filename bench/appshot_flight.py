"""How long an appshot takes to fly into the composer, and what its kept
overlay costs; see appshot_flight.sh."""
import importlib.util
import os
import re
import subprocess
import tempfile
import time
import shutil

_here = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location("appshot_memory", os.path.join(_here, "appshot_memory.py"))
am = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(am)
om = am.om

WINDOW = os.environ.get("APPSHOT_BENCH_WINDOW", "1200x800")
SHOTS = int(os.environ.get("APPSHOT_BENCH_SHOTS", "10"))
WM = os.environ.get("APPSHOT_BENCH_WM", "openbox")
# The overlay's page ends its process after this long without a shot.
RELEASE_AFTER = float(os.environ.get("APPSHOT_BENCH_RELEASE", "30"))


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


def shot(program, notes, log, target, n):
    answer = program.command("appshots_trigger_for_pid", {"pid": target.pid})
    if not answer.get("ok"):
        raise RuntimeError(f"appshots_trigger_for_pid: {answer}")
    started_at, started = notes.nth("appshots:capture_starting", n)
    rid = started["requestId"]
    image_at, _ = notes.wait("appshots:image_ready", rid)
    took_off_at = log.wait(r"起飞 rid=" + re.escape(rid))
    handoff_at, _ = notes.wait("appshots:handoff", rid)
    notes.wait("appshots:capture_ready", rid)
    return [(at - started_at) * 1000 for at in (image_at, took_off_at, handoff_at)]


def tree_pages(program):
    return program.memory()[4]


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
    try:
        om.wait_for_driver(program)
        target = om.start_target(program, WINDOW)
        notes = am.Notes(program)
        for event in ("appshots:capture_starting", "appshots:image_ready", "appshots:handoff",
                      "appshots:capture_ready"):
            am.listen(program, event)
        program.quiet(0.05)
        idle = program.rate()
        program.quiet(idle)
        pages_before = tree_pages(program)
        shell_before = am.private_mib(program.shell.pid)
        rows = []
        kept = []
        for n in range(1, SHOTS + 1):
            rows.append(shot(program, notes, log, target, n))
            program.quiet(idle)
            kept.append(tree_pages(program))
        pages_kept = kept[-1]
        if os.environ.get("APPSHOT_FLIGHT_SMAPS"):
            for p in program.webkit():
                shutil.copy(f"/proc/{p}/smaps", f"{os.environ['APPSHOT_FLIGHT_SMAPS']}/smaps-{p}-{om.comm(p)}")
        shell_after = am.private_mib(program.shell.pid)
        log.wait(r"released after a while without shots", limit=RELEASE_AFTER + 60)
        program.quiet(idle)
        pages_released = tree_pages(program)
        after_release = shot(program, notes, log, target, SHOTS + 1)
    finally:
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

    print(f"appshots of a {WINDOW} window on a {dims} screen (GDK_SCALE={os.environ.get('GDK_SCALE', '1')}) "
          f"under {WM} and xcompmgr -n")
    print("ms from capture_starting: image_ready / card ready (take-off) / appshots:handoff")
    print(f"  first after start    {rows[0][0]:6.0f} {rows[0][1]:6.0f} {rows[0][2]:6.0f}")
    later = rows[1:]
    if later:
        for i, what in enumerate(("image_ready", "card ready", "handoff")):
            values = [r[i] for r in later]
            print(f"  later, {what:12s} median {median(values):6.0f} ({min(values):.0f}-{max(values):.0f})")
    print(f"  first after release  {after_release[0]:6.0f} {after_release[1]:6.0f} {after_release[2]:6.0f}")
    print(f"tree distinct pages: before {pages_before:.1f} MiB, overlay kept {pages_kept:.1f} MiB "
          f"({pages_kept - pages_before:+.1f}), released {pages_released:.1f} MiB ({pages_released - pages_before:+.1f})")
    print("tree distinct pages over before, after each shot: " + " ".join(f"{k - pages_before:+.0f}" for k in kept))
    print(f"shell private: before {shell_before:.1f} MiB, after {SHOTS} shots {shell_after:.1f} MiB "
          f"({shell_after - shell_before:+.1f})")


if __name__ == "__main__":
    main()
