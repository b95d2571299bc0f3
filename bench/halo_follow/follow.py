"""The halo's follow with a moving pointer, beside the plain follower; see
run.sh.

The gap meter (bench/mainloop/gap_meter.c, a GTK module) notes every pause of
a program's main loop over 3 ms; WENDLE_BOOT_TRACE gives the monotonic time
of each pass of the halo's follow thread ("halo follow pass"). The halo's
web process is the one that starts with the halo's window. pointer_path moves
the pointer and reads the disc's place on the screen."""
import bisect
import math
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "mainloop"))
from shell_env import Driver, isolated_env  # noqa: E402

BUNDLE, TOOLS, SCREEN = os.path.abspath(sys.argv[1]), sys.argv[2], sys.argv[3]
EXE = os.environ.get("WENDLE_EXE") or os.path.join(BUNDLE, "Contents", "MacOS", "keelwork-wendle")
MODULE = os.path.join(TOOLS, "gap_meter.so")
PORT = 8181  # inside the private network namespace run.sh makes
SPAN = float(os.environ.get("SPAN", "10"))
MOVES = float(os.environ.get("MOVES", "60"))
DISPLAY = f":{SCREEN}"


def web_processes():
    out = {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if b"WebKitWebProcess" in f.read():
                    out[int(pid)] = cpu_seconds(int(pid))
        except OSError:
            pass
    return out


def cpu_seconds(pid):
    """User and system time of a process; not a number once it is gone (a
    page reloaded in another drawing mode gets a new process)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return float("nan")
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def runqueue_wait(pid):
    """Seconds the process's main thread has waited for a processor."""
    with open(f"/proc/{pid}/task/{pid}/schedstat") as f:
        return int(f.read().split()[1]) / 1e9


def percentile(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(math.ceil(p / 100 * len(values))) - 1)]


def measure(root, pid, moving, size, scale, web_pid=None):
    """Figures for SPAN seconds from now, the pointer moving round an ellipse
    (400 x 300 points about the screen's centre) or still."""
    width, height = size
    start = time.monotonic()
    cpu0 = cpu_seconds(web_pid) if web_pid else 0.0
    queued0 = runqueue_wait(pid)
    lag = (float("nan"), float("nan"), 0)
    if moving:
        out = subprocess.run([os.path.join(TOOLS, "pointer_path"), str(SPAN), str(MOVES), str(width // 2),
                              str(height // 2), str(400 * scale), str(300 * scale)],
                             env=dict(os.environ, DISPLAY=DISPLAY, POINTER_STEPS=f"{root}/steps.txt"), capture_output=True, text=True, check=True).stdout
        fields = out.split()
        lag = (float(fields[1]), float(fields[2]), int(fields[3]))
    else:
        time.sleep(SPAN)
    end = time.monotonic()
    cpu = (cpu_seconds(web_pid) - cpu0) if web_pid else float("nan")
    queued = runqueue_wait(pid) - queued0
    gaps, busy = [], 0.0
    with open(f"{root}/gaps.txt") as f:
        for line in f:
            a, b, cpu_in = (int(x) / 1e6 for x in line.split())
            if b > start and a < end:
                gaps.append(min(b, end) - max(a, start))
                busy += cpu_in
    passes = []
    if os.path.exists(f"{root}/trace.txt"):
        with open(f"{root}/trace.txt") as f:
            for line in f:
                parts = line.split(maxsplit=2)
                if len(parts) == 3 and parts[2].strip() == "halo follow pass":
                    t = float(parts[1])
                    if start <= t <= end:
                        passes.append(t)
    periods = [(b - a) * 1000 for a, b in zip(passes, passes[1:])]
    account = lag_account(root, scale, start, end) if moving else {}
    return {
        "paused": sum(gaps), "busy": busy, "queued": queued, "load": os.getloadavg()[0],
        "over16": sum(g > 0.016 for g in gaps), "over25": sum(g > 0.025 for g in gaps),
        "over50": sum(g > 0.050 for g in gaps), "longest": max(gaps, default=0) * 1000,
        "p50": percentile(periods, 50), "p90": percentile(periods, 90), "lag50": lag[0], "lag90": lag[1],
        "samples": lag[2], "cpu": cpu / (end - start), "account": account,
    }


def lag_account(root, scale, start, end):
    """Where the disc's lag comes from, read in the shell's trace against the
    pointer's steps: the p50 of how long since the pointer was where the
    follow thread read it ("halo follow sample") and where the page's frame
    put the disc ("overlay follows": the window moved there; "overlay
    painted": the page said it drew there). Points from the monitor's corner,
    the page's canvas being 56 points square."""
    try:
        steps = [tuple(map(float, line.split())) for line in open(f"{root}/steps.txt")]
        lines = open(f"{root}/trace.txt").read().splitlines()
    except OSError:
        return {}
    if len(steps) < 2:
        return {}
    xs, ys = [s[1] for s in steps], [s[2] for s in steps]
    cx, cy, rx, ry = (max(xs) + min(xs)) / 2, (max(ys) + min(ys)) / 2, (max(xs) - min(xs)) / 2, (max(ys) - min(ys)) / 2
    step_angle = 2 * math.pi / 90
    times = [s[0] for s in steps]

    def since(t, px, py):
        # As pointer_path reads the screen: the place's angle gives the step.
        i = bisect.bisect_right(times, t) - 1
        if i < 1:
            return None
        a = math.atan2((py - cy) / ry, (px - cx) / rx)
        last = i * step_angle
        while a > last + 0.5:
            a -= 2 * math.pi
        while a <= last + 0.5 - 2 * math.pi:
            a += 2 * math.pi
        k = a / step_angle
        if k < 0:
            return None
        k0 = min(int(math.floor(k)), i)
        at = times[k0] + (k - k0) * ((times[k0 + 1] - times[k0]) if k0 + 1 <= i else 1 / MOVES)
        return (t - at) * 1000

    found = {}
    for line in lines:
        parts = line.split()
        if len(parts) < 6 or parts[0] != "boot-trace":
            continue
        t, name = float(parts[1]), " ".join(parts[2:-2])
        if not (start + 1.0 <= t <= end) or name not in ("halo follow sample", "overlay follows", "overlay painted"):
            continue
        x, y = float(parts[-2]), float(parts[-1])
        if name != "halo follow sample":
            x, y = x + 28, y + 28
        lag = since(t, x * scale, y * scale)
        if lag is not None:
            found.setdefault(name, []).append(lag)
    return {k: percentile(v, 50) for k, v in found.items()}


def start(cmd, **kw):
    return subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True, **kw)


def stop(p):
    try:
        os.killpg(p.pid, signal.SIGTERM)
        p.wait(30)
    except (ProcessLookupError, subprocess.TimeoutExpired):
        try:
            os.killpg(p.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        p.wait()


def wait_for_display():
    for _ in range(200):
        if subprocess.run(["xdpyinfo"], env=dict(os.environ, DISPLAY=DISPLAY), stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0:
            return
        time.sleep(0.05)
    sys.exit(f"no display {DISPLAY}")


def user_env(env, scale):
    """As a user runs a program: the accessibility bus on."""
    env.pop("NO_AT_BRIDGE", None)
    env["GDK_SCALE"] = str(scale)
    return env


def run_follower(size, scale):
    root = tempfile.mkdtemp(prefix="halo-follower-")
    env = user_env(dict(os.environ, DISPLAY=DISPLAY, GTK_MODULES=MODULE, WENDLE_GAP_METER_DIR=root,
                        WENDLE_GAP_METER_PROGRAM="plain_follower"), scale)
    p = start([os.path.join(TOOLS, "plain_follower")], env=env)
    try:
        time.sleep(1.5)
        return measure(root, p.pid, True, size, scale)
    finally:
        stop(p)
        shutil.rmtree(root, ignore_errors=True)


def run_shell(size, scale):
    root = tempfile.mkdtemp(prefix="halo-follow-")
    env = user_env(isolated_env(root, MODULE, PORT, WENDLE_BOOT_TRACE=f"{root}/trace.txt", DISPLAY=DISPLAY), scale)
    rows = []
    log = open(f"{root}/shell.err", "w")
    shell = subprocess.Popen([EXE], env=env, stdout=log, stderr=log, start_new_session=True)
    try:
        d = Driver(root)
        first = d.call("get_app_version", {})
        if not first.get("ok"):
            sys.exit(f"the driver page never answered: {first}\n" + open(f"{root}/shell.err").read())
        before = set(web_processes())
        shown = d.call("agent_halo_show", {})
        if not shown.get("ok"):
            sys.exit(f"agent_halo_show: {shown}")
        time.sleep(3.0)
        halo = sorted(set(web_processes()) - before)
        halo_pid = halo[-1] if halo else None
        for moving in (False, True):
            rows.append((moving, measure(root, shell.pid, moving, size, scale, halo_pid)))
    finally:
        stop(shell)
    if os.environ.get("KEEP"):
        print(f"kept {root}", file=sys.stderr)
    else:
        shutil.rmtree(root, ignore_errors=True)
    return rows


def run_case(size, scale, compositor):
    procs = [start(["Xvfb", DISPLAY, "-screen", "0", f"{size[0]}x{size[1]}x24", "-nolisten", "tcp"])]
    try:
        wait_for_display()
        xenv = dict(os.environ, DISPLAY=DISPLAY)
        procs.append(start(["openbox"], env=xenv))
        if compositor:
            procs.append(start(compositor, env=xenv))
        time.sleep(1.0)
        rows = [("plain follower", True, run_follower(size, scale))]
        rows += [("shell's halo", moving, r) for moving, r in run_shell(size, scale)]
        return rows
    finally:
        for p in reversed(procs):
            stop(p)


def account(a):
    if not a:
        return "–"
    read = a.get("halo follow sample")
    frame = a.get("overlay follows", a.get("overlay painted"))
    how = "moved" if "overlay follows" in a else "said"
    return (f"{read:.0f} ms" if read is not None else "–") + "; " + (f"{frame:.0f} ms ({how})" if frame is not None else "–")


def main():
    print(f"| screen | compositing | program | pointer | main loop paused in {SPAN:.0f} s (main thread busy in them; "
          "waiting for a processor) | pauses > 16 ms | > 25 ms | > 50 ms | longest | lag p50 / p90 (samples) | "
          "follow period p50 / p90 | halo web process | lag p50 at the follow thread's read; at the page's frame "
          "(window moved / frame said) | load |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    cases = {"none": None, "xcompmgr -n": ["xcompmgr", "-n"], "xcompmgr -c": ["xcompmgr", "-c"]}
    for spec in os.environ.get("SIZES", "1920x1080:1,3840x2160:2").split(","):
        dims, scale = spec.split(":")
        size = tuple(int(v) for v in dims.split("x"))
        for name in os.environ.get("CASES", "xcompmgr -c").split(","):
            for program, moving, r in run_case(size, int(scale), cases[name]):
                shell = program != "plain follower"
                print(f"| {size[0]}×{size[1]} at {scale} | {name} | {program} | {'moving' if moving else 'still'} | "
                      f"{r['paused']:.2f} s ({r['busy']:.2f} s; {r['queued']:.2f} s) | {r['over16']} | {r['over25']} | "
                      f"{r['over50']} | {r['longest']:.0f} ms | "
                      + (f"{r['lag50']:.0f} / {r['lag90']:.0f} ms ({r['samples']})" if moving else "–") + " | "
                      + (f"{r['p50']:.1f} / {r['p90']:.1f} ms | {r['cpu']:.2f} core" if shell else "– | –")
                      + f" | {account(r.get('account'))} | {r['load']:.0f} |", flush=True)


main()
