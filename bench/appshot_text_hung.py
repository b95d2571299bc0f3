"""Appshot text of a window whose program answers and of one stopped with
SIGSTOP, shot with the hotkey; two shots at once; and a quit while a shot
reads the text of the stopped window; see appshot_text_hung.sh."""
import os
import signal
import subprocess
import sys
import tempfile
import time
import shutil

import appshot_memory as am  # beside this file, on the path as the script's folder

om = am.om

TARGET = os.environ["APPSHOT_TARGET"]
SHOTS = int(os.environ.get("APPSHOT_BENCH_SHOTS", "5"))
# "menu": the quit is the menu's (in window "main"'s menu bar), else SIGTERM.
QUIT = os.environ.get("APPSHOT_BENCH_QUIT", "signal")
EVENTS = ("appshots:capture_starting", "appshots:image_ready", "appshots:text_ready", "appshots:capture_ready",
          "appshots:error")


def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=60).stdout.split()


def press_both_super():
    subprocess.run(["xdotool", "keydown", "Super_L", "keydown", "Super_R", "keyup", "Super_R", "keyup", "Super_L"],
                   check=True, timeout=30)


def activate(window):
    """Raises `window` until the window manager has made it the active one
    (window "main" comes forward once its page is ready, and after a shot)."""
    deadline = time.time() + 30
    while time.time() < deadline:
        subprocess.run(["xdotool", "windowactivate", "--sync", window], timeout=30)
        time.sleep(0.2)
        if xdotool("getactivewindow") == [window]:
            return
    raise RuntimeError("the target window does not become active")


def count(notes, event):
    notes.poll()
    return sum(1 for _, name, _ in notes.seen if name == event)


def shots(program, notes, window, label, n, expect):
    times, sources, texts = [], [], []
    for _ in range(n):
        activate(window)
        done = count(notes, "appshots:text_ready")
        errors = count(notes, "appshots:error")
        pressed = time.time()
        press_both_super()
        deadline = time.time() + 60
        while count(notes, "appshots:text_ready") == done and count(notes, "appshots:error") == errors:
            if time.time() > deadline:
                raise RuntimeError("no text and no error")
            time.sleep(0.01)
        if count(notes, "appshots:error") > errors:
            failed = [p for _, name, p in notes.seen if name == "appshots:error"][-1]
            raise RuntimeError(f"{label}: the shot failed: {failed}")
        at, payload = notes.nth("appshots:text_ready", done + 1)
        times.append((at - pressed) * 1000)
        sources.append(payload["textSource"])
        texts.append(payload.get("axText") or "")
        notes.nth("appshots:capture_ready", done + 1)
    ok = all(expect in t for t in texts)
    print(f"{label}: key -> text_ready {sorted(times)[len(times) // 2]:.0f} ms median "
          f"({min(times):.0f}-{max(times):.0f}), sources {sorted(set(sources))}, text holds {expect!r}: {ok}")
    return times


def main():
    root = tempfile.mkdtemp(prefix="wendle-appshot-hung-")
    wm = subprocess.Popen(["openbox"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1.0)
    program = om.Program(root)
    target = None
    try:
        om.wait_for_driver(program)
        # Window "main" shows once its page is ready; the target comes after.
        xdotool("search", "--sync", "--onlyvisible", "--name", "Tolvane")
        target = subprocess.Popen([TARGET, "--windows"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        window = xdotool("search", "--sync", "--name", "^Beta notes$")[0]
        notes = am.Notes(program)
        for event in EVENTS:
            am.listen(program, event)
        # The program registers on the accessibility bus a little after its window shows.
        time.sleep(2.0)
        shots(program, notes, window, "program answering", SHOTS, "beta two")
        os.kill(target.pid, signal.SIGSTOP)
        hung = shots(program, notes, window, "program stopped (SIGSTOP)", SHOTS, "beta")
        print(f"  within 1.5 s of the key: {sum(t <= 1500 for t in hung)} of {len(hung)}")

        # While a shot from the key reads its text, two more for the target's
        # pid (window "main", brought forward by the first's handoff, lies
        # beside the target's window on this wide screen).
        before = count(notes, "appshots:capture_ready")
        errors = count(notes, "appshots:error")
        starts = count(notes, "appshots:capture_starting")
        activate(window)
        press_both_super()
        notes.nth("appshots:image_ready", starts + 1)
        answer = [program.command("appshots_trigger_for_pid", {"pid": target.pid}) for _ in range(2)]
        notes.nth("appshots:capture_ready", before + 3)
        notes.poll()
        seen = notes.seen
        ready = [p for _, name, p in seen if name == "appshots:capture_ready"][before:]
        started_at = {p["requestId"]: at for at, name, p in seen if name == "appshots:capture_starting"}
        text_at = {p["requestId"]: at for at, name, p in seen if name == "appshots:text_ready"}
        ids = [p["requestId"] for p in ready]
        order = sorted(ids, key=lambda r: started_at[r])
        overlaps = sum(started_at[b] < text_at[a] for a, b in zip(order, order[1:]))
        print(f"two appshots_trigger_for_pid ({answer}) while a shot from the key reads its text: {len(ready)} captures "
              f"ready, {count(notes, 'appshots:error') - errors} errors, {len(set(ids))} ids, "
              f"{len({p['screenshotPath'] for p in ready})} images, sources {[p['textSource'] for p in ready]}, "
              f"{overlaps} of 2 started before the one before had its text")

        # A quit (SIGTERM) while a shot reads the stopped window's text.
        activate(window)
        images = count(notes, "appshots:image_ready")
        press_both_super()
        notes.nth("appshots:image_ready", images + 1)
        asked = time.time()
        if QUIT == "menu":
            # The menu's quit, chosen in window "main"'s menu bar by keyboard:
            # the first menu, its next-to-last item.
            main = xdotool("search", "--onlyvisible", "--name", "Tolvane")[0]
            subprocess.run(["xdotool", "windowactivate", "--sync", main], timeout=30)
            asked = time.time()
            for key in ("F10", "Up", "Up", "Return"):
                subprocess.run(["xdotool", "key", key], timeout=30)
                time.sleep(0.15)
        else:
            program.shell.send_signal(signal.SIGTERM)
        code = program.shell.wait(timeout=20)
        took = time.time() - asked
        program.log.flush()
        with open(f"{root}/shell.err") as f:
            err = f.read()
        left = [line for line in err.splitlines() if "still running" in line or "watchdog" in line]
        print(f"{'the menu quit' if QUIT == 'menu' else 'SIGTERM'} during the text step: exit {code} after {took * 1000:.0f} ms; "
              f"lines of workers left or the watchdog: {left or 'none'}")
    except Exception:
        if os.environ.get("APPSHOT_BENCH_FAILSHOT"):
            subprocess.run(["import", "-window", "root", os.environ["APPSHOT_BENCH_FAILSHOT"]], timeout=30)
        program.log.flush()
        with open(f"{root}/shell.err") as f:
            print("the shell's standard error, last lines:\n" + "".join(f.readlines()[-15:]))
        raise
    finally:
        if target is not None:
            os.kill(target.pid, signal.SIGCONT)
            target.terminate()
            target.wait()
        if program.shell.poll() is None:
            program.stop()
        wm.terminate()
        wm.wait()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
