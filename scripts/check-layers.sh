#!/usr/bin/env bash
# Checks that every `#include` of a header of ours under src/ points down the
# floors: a file may include its own folder, another folder on its own floor,
# or any folder on a floor below; never a floor above. The simulated and the
# real platform backends never include each other, the platform interfaces
# (with what the backends share and the command table) include neither
# backend, and outside the
# backends only the code that picks the backend names one. A header of ours
# is named in quotes, from src/ (or beside the including file): not in angle
# brackets and not by a path that climbs with "../", which would hide the
# floor it comes from. Folders on one floor may include each other, but never
# round a cycle: folders that need each other are one folder. Prints the
# offending lines and exits 1; with --list,
# also prints every folder-to-folder edge; with --root DIR, checks DIR/src
# instead of this checkout's. The floors table is the first thing in the
# program below.
exec python3 - "$(cd "$(dirname "$0")/.." && pwd)" "$@" <<'PY'
import os
import pathlib
import re
import sys

# Floors from the top (1) to the bottom (5): a folder may use its own floor
# and the floors below it (higher numbers), never one above.
FLOORS = {
    "main": 1,                       # program entry, setup, router, wiring, backend choice
    # the subsystems
    "webserver_supervise": 2, "quit_guard": 2,
    "context": 2, "env_assist_bridge": 2,  # with its calendar: store, items, routes
    "native_desktop": 2, "native_app_icon": 2,
    "native_notification": 2, "appshots": 2, "agent_halo": 2,
    "shell_records": 3,              # event log, boot record, dev slot, identity, shared states
    "platform": 4, "platform/shared": 4, "platform/commands": 4, "platform/sim": 4, "platform/linux": 4,
    "core": 5,
}
SUBSYSTEM_FLOOR = 2  # a folder under src/ not named above is a subsystem
BACKENDS = ("platform/sim", "platform/linux")
# The files (relative to src/) that pick a backend and so may name one: the
# start-up choice, and the notify-only entry, which runs without an
# application and picks its notification centre itself.
BACKEND_CHOICE = {"main/backend_select.cpp", "main/notify_only_backend.cpp", "main/backend_before_toolkit.cpp"}
FLOOR_NAMES = {1: "main", 2: "subsystem", 3: "shell records", 4: "platform", 5: "core"}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')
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


def resolve(src, path, quote, name):
    """Where an include of ours lands, as parts relative to src/, and why its
    spelling is refused (or None); (None, None) for a library header."""
    parts = name.split("/")
    ours = (src / parts[0]).is_dir() and parts[0] not in (".", "..")
    if quote == "<":
        if ours:
            return parts, "names a header of ours in angle brackets; use quotes"
        return None, None
    if len(parts) == 1:
        return None, None  # a file beside this one
    climbs = any(p in (".", "..") for p in parts)
    if ours and not climbs:
        return parts, None
    # The compiler looks beside the including file first: "../x/y.h" or
    # "sub/y.h" may land anywhere under src/; failing that, the include path.
    beside = pathlib.Path(os.path.normpath(path.parent / name))
    if ours and not beside.exists():
        beside = pathlib.Path(os.path.normpath(src / name))
    try:
        rel = beside.relative_to(src)
    except ValueError:
        if climbs:
            return None, "climbs out of src/ with a relative path"
        return None, None  # not one of ours (a library header)
    if not beside.exists() and not climbs:
        return None, None
    return list(rel.parts), f"names a header by a path relative to this file; name it from src/ ({rel.as_posix()})"


def folder_cycles(edges):
    """Each group of top folders under src/ that reach one another through
    includes (a strongly connected component of more than one), sorted by
    name; platform/ and its backends count as one folder here."""
    graph = {}
    for own, target in edges:
        own, target = own.split("/")[0], target.split("/")[0]
        graph.setdefault(own, set())
        graph.setdefault(target, set())
        if own != target:
            graph[own].add(target)
    index, low, stack, on_stack, groups = {}, {}, [], set(), []

    def connect(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for nxt in sorted(graph[node]):
            if nxt not in index:
                connect(nxt)
                low[node] = min(low[node], low[nxt])
            elif nxt in on_stack:
                low[node] = min(low[node], index[nxt])
        if low[node] == index[node]:
            group = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                group.append(member)
                if member == node:
                    break
            if len(group) > 1:
                groups.append(sorted(group))

    for node in sorted(graph):
        if node not in index:
            connect(node)
    return sorted(groups)


def main():
    args = sys.argv[2:]
    root = pathlib.Path(sys.argv[1])
    if "--root" in args:
        at = args.index("--root")
        if at + 1 >= len(args):
            print("check-layers: --root takes a folder", file=sys.stderr)
            return 2
        root = pathlib.Path(args[at + 1]).resolve()
    src = root / "src"
    if not src.is_dir():
        print(f"check-layers: no src/ under {root}", file=sys.stderr)
        return 2
    listing = "--list" in args
    bad, edges, count = [], {}, 0
    # (own, target) -> the first include line that makes that edge
    first_line = {}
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
            parts, spelling = resolve(src, path, m.group(1), m.group(2))
            if parts is None and spelling is None:
                continue
            whys = [spelling] if spelling else []
            target = folder_of(parts[:-1]) if parts else None
            if target is not None:
                count += 1
                edges[(own, target)] = edges.get((own, target), 0) + 1
                first_line.setdefault((own, target), f"src/{rel}:{number}: {line.strip()}")
                if floor_of(target) < floor_of(own):
                    whys.append(f"{own} ({FLOOR_NAMES[floor_of(own)]}) includes {target} "
                                f"({FLOOR_NAMES[floor_of(target)]}), a floor above")
                elif own in BACKENDS and target in BACKENDS and own != target:
                    whys.append(f"{own} includes {target}: the backends never name each other")
                elif own in ("platform", "platform/shared", "platform/commands") and target in BACKENDS:
                    whys.append(f"{own} includes {target}: the platform interfaces name no backend")
                elif target in BACKENDS and own != target and rel.as_posix() not in BACKEND_CHOICE:
                    whys.append(f"{own} includes {target}: only the code that picks the backend "
                                f"({', '.join(sorted(BACKEND_CHOICE))}) names one")
            if whys:
                bad.append(f"src/{rel}:{number}: {line.strip()}  <- {'; '.join(whys)}")
    for group in folder_cycles(edges):
        names = ", ".join(group)
        for (own, target), where in sorted(first_line.items()):
            own_top, target_top = own.split("/")[0], target.split("/")[0]
            if own_top != target_top and own_top in group and target_top in group:
                bad.append(f"{where}  <- folder cycle: {names} include one another; folders that "
                           f"need each other are one folder")
    if listing:
        for (own, target), n in sorted(edges.items(), key=lambda e: (floor_of(e[0][0]), e[0])):
            if own != target:
                print(f"{own:26} [{floor_of(own)}] -> {target:26} [{floor_of(target)}] {n:4} includes")
    for b in bad:
        print(b)
    if bad:
        print(f"check-layers: {len(bad)} include(s) refused", file=sys.stderr)
        return 1
    print(f"check-layers: {count} includes between folders under src/, all point down the floors")
    return 0


if __name__ == "__main__":
    sys.exit(main())
PY
