"""What the benchmarks that drive the real program through the stand-in
server's driver page share: the program's isolated surroundings, and the
driver's command files."""
import json
import os
import time


def isolated_env(root, module, port, **extra):
    """HOME, the data folder and the XDG folders under `root`, the driver
    page's server on `port`, the gap meter (`module`) loaded."""
    env = dict(os.environ)
    env.update(HOME=f"{root}/home", KEELWORK_DATA_DIR=f"{root}/data", KEELWORK_WEB_PORT=str(port),
               STANDIN_WEBSERVER_MODE="driver", GTK_MODULES=module, WENDLE_GAP_METER_DIR=root, NO_AT_BRIDGE="1")
    env.update(extra)
    for name in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"):
        os.makedirs(f"{root}/{name}", mode=0o700)
        env[name] = f"{root}/{name}"
    for name in ("KEELWORK_BUNDLE_ID", "WENDLE_PLATFORM"):
        env.pop(name, None)
    os.makedirs(f"{root}/home")
    os.makedirs(f"{root}/data/driver")
    return env


class Driver:
    """Hands the driver page one command at a time and reads its answer."""

    def __init__(self, root):
        self.dir = f"{root}/data/driver"
        self.seq = 0

    def send(self, command, args):
        self.seq += 1
        tmp = f"{self.dir}/cmd-{self.seq}.tmp"
        with open(tmp, "w") as f:
            json.dump({"command": command, "args": args}, f)
        start = time.monotonic()
        os.rename(tmp, f"{self.dir}/cmd-{self.seq}.json")
        return start

    def answer(self, limit=90.0):
        path = f"{self.dir}/result-{self.seq}.json"
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if os.path.exists(path):
                end = time.monotonic()
                with open(path) as f:
                    return end, json.load(f)
            time.sleep(0.002)
        return time.monotonic(), {"ok": False, "error": "no answer"}

    def call(self, command, args, limit=120.0):
        self.send(command, args)
        return self.answer(limit)[1]
