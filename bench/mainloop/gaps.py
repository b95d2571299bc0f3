"""Longest main-loop pause per page command of the real program; see run.sh.

The driver page of the stand-in server (window "main") runs each command as a
page call; the gap meter (gap_meter.c, loaded as a GTK module) notes every
pause of the shell's main loop. For each command the table gives the longest
pause while the call was out (from the moment the command is handed to the
page until its answer is back at the stand-in server) and the longest pause
in the settle time after it, worst of the rounds, each as its length and
the main thread's processor time within it (on a loaded machine the length
also holds time the thread waited for a processor). WENDLE_EXE runs another
build of the program from the same bundle."""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from shell_env import Driver, isolated_env  # noqa: E402

BUNDLE, MODULE, ROUNDS = os.path.abspath(sys.argv[1]), sys.argv[2], int(sys.argv[3])
EXE = os.environ.get("WENDLE_EXE") or os.path.join(BUNDLE, "Contents", "MacOS", "keelwork-wendle")
PORT = 8181  # inside the private network namespace run.sh makes
SETTLE = 3.0
RED_PNG = ("data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAgAAAAICAIAAABLbSncAAAAEUlEQVR4nGO4o6aGFTE"
           "MLQkAF/tKAS/fz4YAAAAASUVORK5CYII=")
PIP_CONTROLS = {"version": 1, "scope": {"conversationId": "c", "runId": "r", "agentId": "a", "surfaceSessionId": "s"},
                "surface": "browser", "state": "running",
                "availableControls": []}

# (row label, command, arguments); the rounds run the list in this order.
CASES = [
    ("get_app_version", "get_app_version", {}),
    ("desktop_capture_screenshot", "desktop_capture_screenshot", {}),
    ("set_shell_language", "set_shell_language", {"lang": "en"}),
    ("keybindings_set_global_hotkeys", "keybindings_set_global_hotkeys", {"bindings": []}),
    ("appshots_hotkey_status", "appshots_hotkey_status", {}),
    ("appshots_last_front_app", "appshots_last_front_app", {}),
    ("appshots_set_enabled", "appshots_set_enabled", {"enabled": True}),
    ("renderer_ready", "renderer_ready", {}),
    ("agent_halo_show", "agent_halo_show", {}),
    ("agent_halo_mode", "agent_halo_mode", {"mode": "active"}),
    ("agent_halo_hide", "agent_halo_hide", {}),
    ("pip_show", "pip_show", {}),
    ("pip_frame", "pip_frame", {"dataUrl": RED_PNG}),
    ("pip_controls", "pip_controls", {"controls": PIP_CONTROLS}),
    ("pip_hide", "pip_hide", {}),
    ("desktop_start_voice_aec", "desktop_start_voice_aec", {}),
    ("desktop_stop_voice_aec", "desktop_stop_voice_aec", {}),
    ("desktop_start_collector", "desktop_start_collector", {}),
    ("desktop_stop_collector", "desktop_stop_collector", {}),
    ("15 MiB message, one string", "get_app_version", {"pad": "x" * (15 << 20)}),
    ("15 MiB message, 7.8 M numbers", "get_app_version", {"pad": [7] * ((15 << 20) // 2)}),
    ("warm_compile_cache_after_install", "warm_compile_cache_after_install", {}),
]


def gaps(root):
    out = []
    try:
        with open(f"{root}/gaps.txt") as f:
            for line in f:
                a, b, cpu = line.split()
                out.append((int(a) / 1e6, int(b) / 1e6, int(cpu) / 1e6))
    except FileNotFoundError:
        pass
    return out


def longest(all_gaps, start, end):
    """(length, processor time) of the longest pause overlapping [start, end], in ms."""
    inside = [(b - a, cpu) for a, b, cpu in all_gaps if b > start and a < end]
    wall, cpu = max(inside, default=(0.0, 0.0))
    return wall * 1000.0, cpu * 1000.0


def port_open():
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", PORT)) == 0


def main():
    root = tempfile.mkdtemp(prefix="mainloop-gaps-")
    env = isolated_env(root, MODULE, PORT)
    log = open(f"{root}/shell.err", "w")
    shell = subprocess.Popen([EXE], env=env, stdout=log, stderr=log, start_new_session=True)
    rows = {}
    try:
        d = Driver(root)
        d.send("get_app_version", {})
        _, first = d.answer(120)
        if not first.get("ok"):
            sys.exit(f"the driver page never answered: {first}\n" + open(f"{root}/shell.err").read())
        time.sleep(SETTLE)
        windows = []
        t0 = time.monotonic()
        time.sleep(SETTLE)
        windows.append(("(idle, nothing called)", t0, time.monotonic(), time.monotonic(), ""))
        for _ in range(ROUNDS):
            for label, command, args in CASES:
                start = d.send(command, args)
                end, answer = d.answer()
                time.sleep(SETTLE)
                note = "" if answer.get("ok") else str(answer.get("error", ""))[:60]
                windows.append((label, start, end, time.monotonic(), note))
        # Last: the server goes, and with it the driver page's way to answer.
        start = d.send("shutdown_web_server_for_update", {})
        deadline = start + 90
        while port_open() and time.monotonic() < deadline:
            time.sleep(0.01)
        end = time.monotonic()
        time.sleep(SETTLE)
        windows.append(("shutdown_web_server_for_update", start, end, time.monotonic(),
                        "until the server's port closed"))
        all_gaps = gaps(root)
        for label, start, end, settle_end, note in windows:
            during, after = longest(all_gaps, start, end), longest(all_gaps, end, settle_end)
            row = rows.setdefault(label, [(0.0, 0.0), (0.0, 0.0), 0.0, note])
            row[0] = max(row[0], during)
            row[1] = max(row[1], after)
            row[2] = max(row[2], (end - start) * 1000.0)
            row[3] = row[3] or note
    finally:
        os.killpg(shell.pid, signal.SIGTERM)
        try:
            shell.wait(30)
        except subprocess.TimeoutExpired:
            os.killpg(shell.pid, signal.SIGKILL)
            shell.wait()
        log.close()
    print(f"| page call | longest main-loop pause while it ran (processor) | "
          f"longest pause in the {SETTLE:.0f} s after (processor) | call took | note |")
    print("|---|---|---|---|---|")
    for label, (during, after, took, note) in rows.items():
        print(f"| {label} | {during[0]:.0f} ms ({during[1]:.0f}) | {after[0]:.0f} ms ({after[1]:.0f}) | "
              f"{took:.0f} ms | {note} |")
    if os.environ.get("KEEP"):
        print(f"kept {root}", file=sys.stderr)
    else:
        shutil.rmtree(root, ignore_errors=True)


main()
