#!/usr/bin/env bash
# Checks that every `#include "..."` under src/ points down the floors:
# a file may include its own folder, another folder on its own floor, or any
# folder on a floor below; never a floor above. The simulated and the real
# platform backends never include each other, and the platform interfaces
# (with what the backends share) include neither backend. Prints the offending
# lines and exits 1; with --list, also prints every folder-to-folder edge.
# The floors table is the first thing in the program below.
exec python3 - "$(cd "$(dirname "$0")/.." && pwd)" "$@" <<'PY'
import pathlib
import re
import sys

# Floors from the top (1) to the bottom (5): a folder may use its own floor
# and the floors below it (higher numbers), never one above.
FLOORS = {
    "main": 1,                       # program entry, setup, router, wiring, backend choice
    # the subsystems
    "webserver_supervise": 2, "webserver_exit": 2, "resident_host": 2, "quit_guard": 2,
    "context": 2, "env_assist_bridge": 2, "env_assist_calendar": 2,
    "env_assist_calendar_items": 2, "native_desktop": 2, "native_app_icon": 2,
    "native_notification": 2, "appshots": 2, "agent_halo": 2,
    "shell_records": 3,              # event log, boot record, dev slot, identity, shared states
    "platform": 4, "platform/shared": 4, "platform/sim": 4, "platform/linux": 4,
    "core": 5,
}
SUBSYSTEM_FLOOR = 2  # a folder under src/ not named above is a subsystem
BACKENDS = ("platform/sim", "platform/linux")
FLOOR_NAMES = {1: "main", 2: "subsystem", 3: "shell records", 4: "platform", 5: "core"}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCES = {".h", ".hpp", ".cpp", ".cc", ".c", ".in"}


def folder_of(rel_parts):
    """The floors-table folder of a path relative to src/ (without the file)."""
    if not rel_parts:
        return None
    if rel_parts[0] == "platform" and len(rel_parts) > 1 and f"platform/{rel_parts[1]}" in FLOORS:
        return f"platform/{rel_parts[1]}"
    return rel_parts[0]


def floor_of(folder):
    return FLOORS.get(folder, SUBSYSTEM_FLOOR)


def main():
    root = pathlib.Path(sys.argv[1])
    src = root / "src"
    listing = "--list" in sys.argv[2:]
    bad, edges, count = [], {}, 0
    for path in sorted(src.rglob("*")):
        if path.suffix not in SOURCES or not path.is_file():
            continue
        rel = path.relative_to(src)
        own = folder_of(rel.parts[:-1])
        if own is None:
            continue
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            parts = m.group(1).split("/")
            if len(parts) == 1:  # a file beside this one
                continue
            target = folder_of(parts[:-1])
            if not (src / parts[0]).is_dir():
                continue  # not one of ours (a library header)
            count += 1
            edges[(own, target)] = edges.get((own, target), 0) + 1
            why = None
            if floor_of(target) < floor_of(own):
                why = (f"{own} ({FLOOR_NAMES[floor_of(own)]}) includes {target} "
                       f"({FLOOR_NAMES[floor_of(target)]}), a floor above")
            elif own in BACKENDS and target in BACKENDS and own != target:
                why = f"{own} includes {target}: the backends never name each other"
            elif own in ("platform", "platform/shared") and target in BACKENDS:
                why = f"{own} includes {target}: the platform interfaces name no backend"
            if why:
                bad.append(f"src/{rel}:{number}: {line.strip()}  <- {why}")
    if listing:
        for (own, target), n in sorted(edges.items(), key=lambda e: (floor_of(e[0][0]), e[0])):
            if own != target:
                print(f"{own:26} [{floor_of(own)}] -> {target:26} [{floor_of(target)}] {n:4} includes")
    for b in bad:
        print(b)
    if bad:
        print(f"check-layers: {len(bad)} include(s) point up", file=sys.stderr)
        return 1
    print(f"check-layers: {count} includes between folders under src/, all point down the floors")
    return 0


if __name__ == "__main__":
    sys.exit(main())
PY
