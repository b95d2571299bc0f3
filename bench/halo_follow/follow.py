"""The halo's follow with a moving pointer; see run.sh.

The gap meter (bench/mainloop/gap_meter.c, a GTK module) notes every pause of
the shell's main loop over 3 ms; WENDLE_BOOT_TRACE gives the monotonic time
of each pass of the halo's follow thread ("halo follow pass"). The halo's
web process is the one that starts with the halo's window."""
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

BUNDLE, MODULE, SCREEN = os.path.abspath(sys.argv[1]), sys.argv[2], sys.argv[3]
EXE = os.environ.get("WENDLE_EXE") or os.path.join(BUNDLE, "Contents", "MacOS", "keelwork-wendle")
PORT = 8181  # inside the private network namespace run.sh makes
SPAN = 8.0
MOVES_PER_SECOND = 31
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


def measure(root, shell_pid, halo_pid, moving):
    """Figures for SPAN seconds from now, the pointer moving or still."""
    start = time.monotonic()
    cpu0 = cpu_seconds(halo_pid) if halo_pid else 0.0
    queued0 = runqueue_wait(shell_pid)
    i = 0
    while time.monotonic() - start < SPAN:
        if moving:
            a = i * 2 * math.pi / 90
            subprocess.run(["xdotool", "mousemove", str(int(960 + 400 * math.cos(a))), str(int(540 + 300 * math.sin(a)))],
                           env=dict(os.environ, DISPLAY=DISPLAY), check=False)
            i += 1
        next_at = start + i / MOVES_PER_SECOND if moving else start + SPAN
        time.sleep(max(0.0, min(next_at, start + SPAN) - time.monotonic()))
    end = time.monotonic()
    cpu = (cpu_seconds(halo_pid) - cpu0) if halo_pid else float("nan")
    queued = runqueue_wait(shell_pid) - queued0
    gaps, busy = [], 0.0
    with open(f"{root}/gaps.txt") as f:
        for line in f:
            a, b, cpu_in = (int(x) / 1e6 for x in line.split())
            if b > start and a < end:
                gaps.append(min(b, end) - max(a, start))
                busy += cpu_in
    passes = []
    with open(f"{root}/trace.txt") as f:
        for line in f:
            parts = line.split(maxsplit=2)
            if len(parts) == 3 and parts[2].strip() == "halo follow pass":
                t = float(parts[1])
                if start <= t <= end:
                    passes.append(t)
    periods = [(b - a) * 1000 for a, b in zip(passes, passes[1:])]
    return {
        "paused": sum(gaps), "busy": busy, "queued": queued, "load": os.getloadavg()[0], "over16": sum(g > 0.016 for g in gaps), "over50": sum(g > 0.050 for g in gaps),
        "longest": max(gaps, default=0) * 1000, "p50": percentile(periods, 50), "p90": percentile(periods, 90),
        "p99": percentile(periods, 99), "cpu": cpu / (end - start),
    }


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


def run_case(compositor):
    root = tempfile.mkdtemp(prefix="halo-follow-")
    env = isolated_env(root, MODULE, PORT, WENDLE_BOOT_TRACE=f"{root}/trace.txt", DISPLAY=DISPLAY)
    procs = [start(["Xvfb", DISPLAY, "-screen", "0", "1920x1080x24", "-nolisten", "tcp"])]
    rows = []
    shell = None
    try:
        wait_for_display()
        xenv = dict(os.environ, DISPLAY=DISPLAY)
        procs.append(start(["openbox"], env=xenv))
        if compositor:
            procs.append(start(compositor, env=xenv))
        time.sleep(1.0)
        log = open(f"{root}/shell.err", "w")
        shell = subprocess.Popen([EXE], env=env, stdout=log, stderr=log, start_new_session=True)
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
            rows.append((moving, measure(root, shell.pid, halo_pid, moving)))
    finally:
        if shell:
            stop(shell)
        for p in reversed(procs):
            stop(p)
    if os.environ.get("KEEP"):
        print(f"kept {root}", file=sys.stderr)
    else:
        shutil.rmtree(root, ignore_errors=True)
    return rows


def main():
    print(f"| compositing | pointer | main loop paused in {SPAN:.0f} s (main thread busy in them; waiting for a "
          "processor) | pauses > 16 ms | > 50 ms | longest | follow period p50 / p90 / p99 | halo web process | load |")
    print("|---|---|---|---|---|---|---|---|---|")
    cases = {"none": None, "xcompmgr -n": ["xcompmgr", "-n"], "xcompmgr -c": ["xcompmgr", "-c"]}
    chosen = os.environ.get("CASES", "none,xcompmgr -n").split(",")
    for name in chosen:
        for moving, r in run_case(cases[name]):
            print(f"| {name} | {'moving' if moving else 'still'} | {r['paused']:.2f} s ({r['busy']:.2f} s; {r['queued']:.2f} s) | "
                  f"{r['over16']} | {r['over50']} | {r['longest']:.0f} ms | "
                  f"{r['p50']:.1f} / {r['p90']:.1f} / {r['p99']:.1f} ms | {r['cpu']:.2f} core | {r['load']:.0f} |",
                  flush=True)


main()
