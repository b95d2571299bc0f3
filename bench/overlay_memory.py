"""Memory and CPU cost of the overlay windows; see overlay_memory.sh."""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import importlib.util

# The start-up harness's count of distinct resident pages: a page that two of
# the tree's processes share is one page, which USS leaves out and PSS halves.
_spec = importlib.util.spec_from_file_location(
    "startup_harness", os.path.join(os.path.dirname(os.path.abspath(__file__)), "startup-anchors", "harness.py"))
_harness = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_harness)

BUNDLE = os.path.abspath(sys.argv[1])
EXE = os.path.join(BUNDLE, "Contents", "MacOS", "keelwork-wendle")
TICK = os.sysconf("SC_CLK_TCK")
PORT = os.environ.get("KEELWORK_WEB_PORT", "8188")


def isolated_env(root):
    env = dict(os.environ)
    env.update(HOME=f"{root}/home", KEELWORK_DATA_DIR=f"{root}/data", KEELWORK_WEB_PORT=PORT,
               STANDIN_WEBSERVER_MODE="driver")
    for name in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"):
        os.makedirs(f"{root}/{name}", mode=0o700)
        env[name] = f"{root}/{name}"
    for name in ("KEELWORK_BUNDLE_ID", "WENDLE_PLATFORM"):
        env.pop(name, None)
    os.makedirs(f"{root}/home")
    os.makedirs(f"{root}/data/driver")
    return env


def children_of(pid):
    out = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            out.setdefault(int(fields[1]), []).append(int(entry))
        except OSError:
            pass
    todo, seen = [pid], []
    while todo:
        p = todo.pop()
        seen.append(p)
        todo.extend(out.get(p, []))
    return seen


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def cpu_seconds(pid):
    """utime+stime of the process and of its children it has reaped."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return sum(int(fields[i]) for i in (11, 12, 13, 14)) / TICK
    except OSError:
        return 0.0


def rollup(pid):
    kib = {"Pss": 0, "Private_Clean": 0, "Private_Dirty": 0}
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                key = line.split(":")[0]
                if key in kib:
                    kib[key] = int(line.split()[1])
    except OSError:
        pass
    return kib["Private_Clean"] + kib["Private_Dirty"], kib["Pss"]


class Program:
    def __init__(self, root):
        self.root = root
        self.driver = f"{root}/data/driver"
        self.seq = 0
        self.log = open(f"{root}/shell.err", "w")
        self.shell = subprocess.Popen([EXE], env=isolated_env(root), stdout=self.log, stderr=self.log)
        self.seen_cpu = {}  # pid -> last cpu seconds, so that ended processes still count
        self.target = None  # the program the appshots capture

    def command(self, name, args=None, limit=60):
        self.seq += 1
        tmp = f"{self.driver}/cmd-{self.seq}.tmp"
        with open(tmp, "w") as f:
            json.dump({"command": name, "args": args or {}}, f)
        os.rename(tmp, f"{self.driver}/cmd-{self.seq}.json")
        result = f"{self.driver}/result-{self.seq}.json"
        deadline = time.time() + limit
        while time.time() < deadline:
            if os.path.exists(result):
                with open(result) as f:
                    return json.load(f)
            time.sleep(0.05)
        raise RuntimeError(f"no answer to {name}")

    def webkit(self):
        return [p for p in children_of(self.shell.pid) if p == self.shell.pid or comm(p).startswith("WebKit")]

    def cpu(self):
        # The shell's own figure and every WebKit process's; node's is not ours.
        for p in self.webkit():
            self.seen_cpu[p] = cpu_seconds(p)
        return sum(self.seen_cpu.values())

    def shell_cpu(self):
        return cpu_seconds(self.shell.pid)

    def rate(self, seconds=3.0):
        """Cores in use, over `seconds`."""
        start = self.cpu()
        time.sleep(seconds)
        return (self.cpu() - start) / seconds

    def quiet(self, idle, limit=30.0):
        """Waits until the processes use at most 3 % of a core over their
        idle rate `idle` for a second."""
        deadline = time.time() + limit
        last = self.cpu()
        while time.time() < deadline:
            time.sleep(1.0)
            now = self.cpu()
            if now - last < idle + 0.03:
                return
            last = now

    def memory(self):
        uss = pss = 0
        web = 0
        shell_uss = rollup(self.shell.pid)[0]
        for p in self.webkit():
            u, s = rollup(p)
            uss += u
            pss += s
            web += comm(p) == "WebKitWebProces"
        pages = set()
        for p in self.webkit():
            pages |= _harness.resident_pfns(p)
        return uss / 1024, pss / 1024, web, shell_uss / 1024, len(pages) * 4 / 1024

    def stop(self):
        self.shell.send_signal(signal.SIGTERM)
        try:
            self.shell.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.shell.kill()
            self.shell.wait()
        self.log.close()


def wait_for_driver(program):
    deadline = time.time() + 90
    while True:
        try:
            if program.command("get_app_version", limit=5).get("ok"):
                return
        except RuntimeError:
            pass
        if time.time() > deadline:
            raise RuntimeError("the driver page never answered")


def start_target(program, geometry):
    """Another program's window of `geometry` ("WxH") for the appshots, the
    composer's slot they fly to, and motion on."""
    target = program.target = subprocess.Popen(["xmessage", "-geometry", f"{geometry}+20+20", "appshot bench target"],
                                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    window = subprocess.run(["xdotool", "search", "--sync", "--class", "Xmessage"], capture_output=True,
                            text=True, timeout=60).stdout.split()[0]
    # xmessage names no process: the window says which one it is.
    subprocess.run(["xprop", "-id", window, "-f", "_NET_WM_PID", "32c", "-set", "_NET_WM_PID",
                    str(target.pid)], check=True, timeout=30)
    for name, args in (("appshots_report_composer_slot", {"slot": {"x": 40, "y": 600, "width": 300, "height": 40}}),
                       ("appshots_set_motion_enabled", {"enabled": True})):
        answer = program.command(name, args)
        if not answer.get("ok"):
            raise RuntimeError(f"{name}: {answer}")
    return target


SHOT_COUNT = int(os.environ.get("OVERLAY_BENCH_SHOTS", "20"))


def appshots(program, idle):
    """Captures of another program's 1200 x 800 window, one after the other,
    each with its fly-in: the memory after the 1st, 10th and last capture, and
    30 s after the last."""
    target = start_target(program, "1200x800")
    out = []
    for n in range(1, SHOT_COUNT + 1):
        answer = program.command("appshots_trigger_for_pid", {"pid": target.pid})
        if not answer.get("ok"):
            raise RuntimeError(f"appshots_trigger_for_pid: {answer}")
        program.quiet(idle)
        if n in (1, 10, SHOT_COUNT):
            out.append((f"after capture {n}",) + program.memory())
    time.sleep(30)
    out.append(("30 s later",) + program.memory())
    return out


def main():
    root = tempfile.mkdtemp(prefix="wendle-overlay-bench-")
    compositor = None
    if os.environ.get("OVERLAY_BENCH_COMPOSITOR") == "1":
        # A compositing manager on the display before the program starts.
        compositor = subprocess.Popen(["xcompmgr"])
        time.sleep(1.5)
    program = Program(root)
    rows = []
    shots = []
    try:
        wait_for_driver(program)
        program.quiet(0.05)
        # The driver page polls for commands: window "main" alone uses this.
        idle = program.rate()

        def step(label, commands):
            before, shell_before, started = program.cpu(), program.shell_cpu(), time.time()
            for name, args in commands:
                answer = program.command(name, args)
                if not answer.get("ok"):
                    raise RuntimeError(f"{name}: {answer}")
            program.quiet(idle)
            spent = program.cpu() - before - idle * (time.time() - started)
            shell = program.shell_cpu() - shell_before
            after = program.rate()
            uss, pss, web, shell_uss, pages = program.memory()
            rows.append((label, web, uss, pss, spent, shell, after, shell_uss, pages))

        step("main alone", [])
        step("halo shown", [("agent_halo_show", {})])
        step("halo mode idle", [("agent_halo_mode", {"mode": "idle"})])
        step("halo mode active", [("agent_halo_mode", {"mode": "active"})])
        step("halo + PiP shown", [("pip_show", {})])
        step("PiP hidden", [("pip_hide", {})])
        step("PiP shown again", [("pip_show", {})])
        step("both hidden", [("agent_halo_hide", {}), ("pip_hide", {})])
        # A halo hidden for half a minute gives up its page's process.
        time.sleep(35)
        step("hidden 35 s", [])
        step("halo shown again", [("agent_halo_show", {})])
        step("halo hidden", [("agent_halo_hide", {})])
        if os.environ.get("OVERLAY_BENCH_APPSHOTS", "1") == "1":
            shots = appshots(program, idle)
    finally:
        if program.target is not None:
            program.target.terminate()
            program.target.wait()
        program.stop()
        if compositor is not None:
            compositor.terminate()
            compositor.wait()
        shutil.rmtree(root, ignore_errors=True)
    base_uss, base_pss, base_pages = rows[0][2], rows[0][3], rows[0][8]
    print("with a compositing manager (xcompmgr)" if compositor is not None else "no compositing manager")
    print("shell + its WebKit processes. CPU s: core-seconds from the step's command until quiet,")
    print(f"less window \"main\"'s idle use ({idle:.3f} cores); shell s: the shell's own part (not less")
    print("idle); idle: cores in use afterwards, over 3 s; shell USS: the shell's own part of USS;")
    print("pages: the tree's distinct resident pages, each page once however many of its")
    print("processes map it (what the tree costs the machine; needs root)")
    print(f"{'step':18s} {'web procs':>9s} {'USS MiB':>8s} {'+USS':>7s} {'shell USS':>9s} {'PSS MiB':>8s}"
          f" {'+PSS':>7s} {'pages MiB':>9s} {'+pages':>7s} {'CPU s':>6s} {'shell s':>7s} {'idle':>6s}")
    for label, web, uss, pss, cpu, shell, after, shell_uss, pages in rows:
        print(f"{label:18s} {web:9d} {uss:8.1f} {uss - base_uss:+7.1f} {shell_uss:9.1f} {pss:8.1f}"
              f" {pss - base_pss:+7.1f} {pages:9.1f} {pages - base_pages:+7.1f} {cpu:6.2f} {shell:7.2f} {after:6.3f}")
    if shots:
        first = shots[0][1]
        print()
        print(f"appshots of a 1200x800 window, {SHOT_COUNT} in a row (each with its fly-in under a")
        print("compositing manager); +USS: over the memory after the first capture")
        first_pages = shots[0][5]
        print(f"{'step':18s} {'web procs':>9s} {'USS MiB':>8s} {'+USS':>7s} {'shell USS':>9s} {'PSS MiB':>8s}"
              f" {'pages MiB':>9s} {'+pages':>7s}")
        for label, uss, pss, web, shell_uss, pages in shots:
            print(f"{label:18s} {web:9d} {uss:8.1f} {uss - first:+7.1f} {shell_uss:9.1f} {pss:8.1f}"
                  f" {pages:9.1f} {pages - first_pages:+7.1f}")


if __name__ == "__main__":
    main()
