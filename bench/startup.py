"""Start-up timings of the real program; see startup.sh."""
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

BUNDLE, RUNS = os.path.abspath(sys.argv[1]), int(sys.argv[2])
EXE = os.path.join(BUNDLE, "Contents", "MacOS", "keelwork-wendle")
RESOURCES = os.path.join(BUNDLE, "Contents", "Resources")
STAGES = ["web-server-spawned", "health-ready", "window-navigated"]


def now_ms():
    return time.time() * 1000.0


def port_is_free(port):
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def free_port():
    """Any free port outside the shell's own (for the server run alone)."""
    while True:
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()
        if not 8180 <= port <= 8189:
            return port


def free_shell_port():
    """A free port among the ones the shell grants its page (8181-8189 first:
    a shell already running for the user keeps 8180), so that the page's
    ready signal presents the window; else any free port, and the window is
    then presented by the 5 s fallback."""
    for port in list(range(8181, 8190)) + [8180]:
        if port_is_free(port):
            return port
    print("no free port in 8180-8189: the window is presented by the 5 s fallback", file=sys.stderr)
    return free_port()


def isolated_env(root, port):
    env = dict(os.environ)
    env.update(HOME=f"{root}/home", KEELWORK_DATA_DIR=f"{root}/data", KEELWORK_WEB_PORT=str(port))
    for name in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"):
        os.makedirs(f"{root}/{name}", mode=0o700)
        env[name] = f"{root}/{name}"
    for name in ("KEELWORK_BUNDLE_ID", "STANDIN_WEBSERVER_MODE", "WENDLE_PLATFORM"):
        env.pop(name, None)
    os.makedirs(f"{root}/home")
    return env


def tree(pid):
    out = subprocess.run(["ps", "-e", "-o", "pid=,ppid="], capture_output=True, text=True,
                         env={**os.environ, "LC_ALL": "C"}).stdout
    children = {}
    for line in out.split("\n"):
        if line.strip():
            p, pp = map(int, line.split())
            children.setdefault(pp, []).append(p)
    todo, seen = [pid], []
    while todo:
        p = todo.pop()
        seen.append(p)
        todo.extend(children.get(p, []))
    return seen


def kib(pid, field):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def events(root):
    path = f"{root}/home/Library/Application Support/com.halvard.keelwork/logs/desktop-shell-events.ndjson"
    out = []
    try:
        with open(path) as f:
            for line in f:
                try:
                    out.append(json.loads(line))
                except ValueError:
                    pass
    except OSError:
        pass
    return out


def one_shell_run():
    root = tempfile.mkdtemp(prefix="wendle-bench-")
    env = isolated_env(root, free_shell_port())
    t0 = now_ms()
    shell = subprocess.Popen([EXE], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    marks, peak_tree = {}, 0
    deadline = time.time() + 30
    report = f"{root}/data/standin-report.json"
    while time.time() < deadline:
        recs = events(root)
        for r in recs:
            if r.get("event") == "desktop-shell-boot-stage" and r.get("stage") in STAGES:
                marks.setdefault(r["stage"], int(r["generatedAt"]))
            if r.get("event") == "desktop-shell-window-presented":
                marks.setdefault("presented", int(r["generatedAt"]))
        if "page-loaded" not in marks and os.path.exists(report):
            # The stand-in counts the page's load signal and rewrites its report.
            try:
                with open(report) as f:
                    if json.load(f).get("rendererReady", 0) > 0:
                        marks["page-loaded"] = os.stat(report).st_mtime_ns / 1e6
            except (OSError, ValueError):
                pass
        peak_tree = max(peak_tree, sum(kib(p, "VmRSS") for p in tree(shell.pid)))
        if "presented" in marks and "page-loaded" in marks:
            break
        time.sleep(0.01)
    time.sleep(0.3)
    pids = tree(shell.pid)
    shell_peak = kib(shell.pid, "VmHWM")
    tree_peaks = sum(kib(p, "VmHWM") for p in pids)
    peak_tree = max(peak_tree, sum(kib(p, "VmRSS") for p in pids))
    shell.send_signal(signal.SIGTERM)
    shell.wait()
    for p in pids[1:]:
        for _ in range(200):
            if not os.path.exists(f"/proc/{p}"):
                break
            time.sleep(0.01)
    shutil.rmtree(root, ignore_errors=True)
    times = {k: v - t0 for k, v in marks.items()}
    return times, shell_peak, peak_tree, tree_peaks


def one_server_run():
    root = tempfile.mkdtemp(prefix="wendle-bench-server-")
    port = free_port()
    env = isolated_env(root, port)
    env.update(WEB_PORT=str(port), NODE_ENV="production", KEELWORK_WENDLE_BOOT_TOKEN="0" * 64)
    script = os.path.join(RESOURCES, "dist", "web", "webServer.cjs")
    node = os.path.join(RESOURCES, "dist", "bundled-node", "bin", "node")
    t0 = now_ms()
    server = subprocess.Popen([node, script], env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, cwd=os.path.join(RESOURCES))
    ready = None
    while ready is None and now_ms() - t0 < 30000:
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/health", timeout=1) as r:
                if r.status == 200:
                    ready = now_ms() - t0
        except OSError:
            time.sleep(0.002)
    server.stdin.close()
    server.wait()
    shutil.rmtree(root, ignore_errors=True)
    return ready


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else float("nan")


def main():
    runs = []
    server_alone = []
    for i in range(RUNS):
        server_alone.append(one_server_run())
        runs.append(one_shell_run())
        print(f"run {i + 1}/{RUNS}: " + ", ".join(f"{k} {v:.0f} ms" for k, v in sorted(runs[-1][0].items(), key=lambda kv: kv[1])),
              file=sys.stderr)
    print(f"runs: {RUNS}")
    print("medians from exec of the shell:")
    for stage in STAGES + ["page-loaded", "presented"]:
        print(f"  {stage:20s} {median([r[0].get(stage) for r in runs]):8.0f} ms")
    alone = median(server_alone)
    print(f"stand-in server alone, exec -> /api/health: {alone:.0f} ms (median)")
    health = median([r[0].get("health-ready") for r in runs])
    navigated = median([r[0].get("window-navigated") for r in runs])
    print(f"shell's addition to the server's readiness: {health - alone:.0f} ms to health-ready, "
          f"{navigated - alone:.0f} ms to window-navigated (goal: under 150 ms)")
    print(f"peak memory, shell process (VmHWM): {median([r[1] for r in runs]) / 1024:.0f} MiB (median)")
    print(f"peak memory, process tree (largest sampled RSS sum): {median([r[2] for r in runs]) / 1024:.0f} MiB (median)")
    print(f"peak memory, process tree (sum of per-process VmHWM): {median([r[3] for r in runs]) / 1024:.0f} MiB (median)")


main()
