"""What appshots leave behind in the shell and in the text recogniser; see
appshot_memory.sh."""
import json
import os
import shutil
import subprocess
import tempfile
import time

import overlay_memory as om  # beside this file, on the path as the script's folder

WINDOW = os.environ.get("APPSHOT_BENCH_WINDOW", "1200x800")
SHOTS = int(os.environ.get("APPSHOT_BENCH_SHOTS", "10"))
SETTLE = float(os.environ.get("APPSHOT_BENCH_SETTLE", "30"))
OCR = os.path.join(om.BUNDLE, "Contents", "Resources", "scripts", "vision-ocr")
# A folder for the shell's smaps at each step and its standard error; with
# APPSHOT_BENCH_GDB set, the allocator's own account (malloc_stats) goes there
# too, at each step.
DUMP = os.environ.get("APPSHOT_BENCH_DUMP")
_dumps = 0


def private_mib(pid):
    global _dumps
    if DUMP and om.comm(pid) == "keelwork-wendle":
        _dumps += 1
        shutil.copy(f"/proc/{pid}/smaps", f"{DUMP}/smaps-{_dumps}")
        if os.environ.get("APPSHOT_BENCH_GDB"):
            subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "call (void)malloc_stats()"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return om.rollup(pid)[0] / 1024


def serving(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().split(b"\0")[1:2] == [b"--serve"]
    except OSError:
        return False


def recognisers(program):
    # Its comm is "exe": it starts itself again through /proc/self/exe.
    return [p for p in om.children_of(program.shell.pid) if p != program.shell.pid and serving(p)]


def web_processes(program):
    return sum(om.comm(p) == "WebKitWebProces" for p in om.children_of(program.shell.pid))


def idle_recogniser():
    """The resident recogniser's own memory with its English models loaded
    (it loads a language at its first request): one started here with a
    runtime folder of its own, after one answer for a small picture."""
    root = tempfile.mkdtemp(prefix="wendle-ocr-idle-")
    env = dict(os.environ, XDG_RUNTIME_DIR=root, VISION_OCR_LANGUAGES="eng,chi_sim")
    server = subprocess.Popen([OCR, "--serve"], env=env, stdout=subprocess.DEVNULL)
    try:
        deadline = time.time() + 60
        while not os.path.exists(f"{root}/keelwork-wendle/vision-ocr.sock"):
            if time.time() > deadline or server.poll() is not None:
                raise RuntimeError("the recogniser did not start")
            time.sleep(0.05)
        png = f"{root}/words.png"
        subprocess.run(["convert", "-size", "400x80", "xc:white", "-pointsize", "24", "-annotate", "+10+50",
                        "Quarterly report ready", png], check=True)
        subprocess.run([OCR, "--photo", png], env=env, stdout=subprocess.DEVNULL, check=True)
        time.sleep(1)
        return private_mib(server.pid)
    finally:
        server.terminate()
        server.wait()
        shutil.rmtree(root, ignore_errors=True)


class Notes:
    """The page's notes of the appshots events, as they arrive."""

    def __init__(self, program):
        self.path = f"{program.driver}/notes.jsonl"
        self.read = 0
        self.seen = []  # (time, event, payload)

    def poll(self):
        try:
            with open(self.path) as f:
                text = f.read()
        except OSError:
            return
        # A line still being written is read once it is whole.
        lines = text[: text.rfind("\n") + 1].splitlines()
        now = time.time()
        for line in lines[self.read:]:
            note = json.loads(line)
            if note.get("kind") == "event":
                self.seen.append((now, note["event"], note["payload"]))
        self.read = len(lines)

    def nth(self, event, n, limit=60):
        deadline = time.time() + limit
        while time.time() < deadline:
            self.poll()
            found = [(at, payload) for at, name, payload in self.seen if name == event]
            if len(found) >= n:
                return found[n - 1]
            time.sleep(0.01)
        raise RuntimeError(f"no {event}")

    def wait(self, event, request_id=None, limit=60):
        deadline = time.time() + limit
        while time.time() < deadline:
            self.poll()
            for at, name, payload in self.seen:
                if name == event and (request_id is None or payload.get("requestId") == request_id):
                    return at, payload
            time.sleep(0.01)
        raise RuntimeError(f"no {event}")


def listen(program, event):
    """The driver page notes each `event` from now on."""
    program.seq += 1
    tmp = f"{program.driver}/cmd-{program.seq}.tmp"
    with open(tmp, "w") as f:
        json.dump({"listen": event}, f)
    os.rename(tmp, f"{program.driver}/cmd-{program.seq}.json")
    deadline = time.time() + 30
    while not os.path.exists(f"{program.driver}/result-{program.seq}.json"):
        if time.time() > deadline:
            raise RuntimeError(f"cannot listen to {event}")
        time.sleep(0.05)


def main():
    root = tempfile.mkdtemp(prefix="wendle-appshot-bench-")
    helpers = [subprocess.Popen(["openbox"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
    time.sleep(1.0)
    helpers.append(subprocess.Popen(["xcompmgr", "-n"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    time.sleep(1.0)
    ocr_idle = idle_recogniser()
    program = om.Program(root)
    rows = []
    timings = []
    try:
        om.wait_for_driver(program)
        target = om.start_target(program, WINDOW)
        notes = Notes(program)
        for event in ("appshots:capture_starting", "appshots:image_ready", "appshots:handoff",
                      "appshots:text_ready", "appshots:capture_ready"):
            listen(program, event)
        program.quiet(0.05)
        idle = program.rate()
        program.quiet(idle)
        rows.append(("before the first capture", private_mib(program.shell.pid), None))
        for n in range(1, SHOTS + 1):
            answer = program.command("appshots_trigger_for_pid", {"pid": target.pid})
            if not answer.get("ok"):
                raise RuntimeError(f"appshots_trigger_for_pid: {answer}")
            started_at, started = notes.nth("appshots:capture_starting", n)
            rid = started["requestId"]
            image_at, _ = notes.wait("appshots:image_ready", rid)
            handoff_at, _ = notes.wait("appshots:handoff", rid)
            text_at, _ = notes.wait("appshots:text_ready", rid)
            notes.wait("appshots:capture_ready", rid)
            timings.append((image_at - started_at, handoff_at - started_at, text_at - started_at))
            # The fly-in's overlay stays, hidden, for the next capture.
            program.quiet(idle)
            ocr = recognisers(program)
            rows.append((f"after capture {n}", private_mib(program.shell.pid),
                         private_mib(ocr[0]) if ocr else None))
        time.sleep(SETTLE)
        ocr = recognisers(program)
        rows.append((f"{SETTLE:.0f} s after the last", private_mib(program.shell.pid),
                     private_mib(ocr[0]) if ocr else None))
    finally:
        if program.target is not None:
            program.target.terminate()
            program.target.wait()
        program.stop()
        if DUMP:
            shutil.copy(f"{root}/shell.err", f"{DUMP}/shell.err")
        for helper in reversed(helpers):
            helper.terminate()
            helper.wait()
        shutil.rmtree(root, ignore_errors=True)
    base = rows[0][1]
    screen = subprocess.run(["xdpyinfo"], capture_output=True, text=True).stdout
    dims = next((line.split()[1] for line in screen.splitlines() if "dimensions:" in line), "?")
    print(f"appshots of a {WINDOW} window on a {dims} screen under openbox and xcompmgr -n, {SHOTS} in a row")
    print("shell: the keelwork-wendle process's Private_Clean + Private_Dirty; recogniser: the same of")
    print(f"vision-ocr --serve (its idle size with English loaded: {ocr_idle:.1f} MiB)")
    print(f"{'step':26s} {'shell MiB':>9s} {'+shell':>7s} {'recogniser':>10s} {'+idle':>7s}")
    for label, shell, ocr in rows:
        o = f"{ocr:10.1f} {ocr - ocr_idle:+7.1f}" if ocr is not None else f"{'-':>10s} {'':>7s}"
        print(f"{label:26s} {shell:9.1f} {shell - base:+7.1f} {o}")
    if timings:
        def median(values):
            values = sorted(values)
            return values[len(values) // 2]
        print("from capture_starting, ms (median, range): image_ready / handoff / text_ready")
        for i, what in enumerate(("image_ready", "handoff", "text_ready")):
            values = [t[i] * 1000 for t in timings]
            print(f"  {what:12s} {median(values):6.0f} ({min(values):.0f}-{max(values):.0f})")


if __name__ == "__main__":
    main()
