#!/usr/bin/env python3
"""Checks the include structure of the libraries and programs.

Two rules:
  - Floors: every folder of FLOORS stands on a floor, and a file includes only files of its own
    folder or of folders on lower floors, so no dependency points sideways or up.
  - Units: a unit is a file's .cpp and .hpp together; no two units include each other.

Prints every breach and exits with 1 when there is one, else 0. Run as
`scripts/check-includes.py [ROOT]` (the repository by default); ctest runs it (IncludeStructure.*).
"""
import pathlib
import re
import sys

# Folder (relative to the repository, longest match wins) -> floor. A file may include files of
# its own folder and of folders on a lower floor only.
FLOORS = {
    "base": 0,
    "protocol": 1,
    "tls": 2,
    "quic": 3,
    "http": 3,
    # The agent, from its settings and the runtime up to the command line.
    "agent/src/platform": 4,
    "agent/src/text": 4,
    "agent/src/version": 4,
    "agent/src/config": 4,
    "agent/src/runtime": 4,
    "agent/src/tunnels": 5,
    "agent/src/relays": 6,
    "agent/src/probes": 6,
    "agent/src/session": 7,
    "agent/src/pairing": 8,
    "agent/src/metrics": 9,
    "agent/src/doctor": 10,
    "agent/src/tui": 11,
    "agent/src/commands": 12,
    # The peers for tests and the demo stand beside the agent, on what it stands on.
    "edge/src": 4,
    "control/src": 4,
}

# Where units are checked for including each other.
UNIT_ROOTS = ["base", "protocol", "tls", "quic", "http", "agent/src", "edge/src", "control/src"]

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)
SOURCE_SUFFIXES = {".cpp", ".hpp", ".h", ".cc"}


def folder_of(path, root, floors):
    rel = path.relative_to(root).as_posix()
    best = None
    for folder in floors:
        if rel == folder or rel.startswith(folder + "/"):
            if best is None or len(folder) > len(best):
                best = folder
    return best


def search_dirs(path, root):
    """Where an include of `path` is looked for, in order: its own folder, its component's
    sources (agent/src for the agent), then every public include folder."""
    component = path.relative_to(root).parts[0]
    dirs = [path.parent, root / component / "src"]
    dirs.extend(sorted(root.glob("*/include")))
    return dirs


def resolve(name, path, root):
    for d in search_dirs(path, root):
        candidate = (d / name).resolve()
        if candidate.is_file():
            return candidate
    return None  # a generated or outside header


def unit_of(path):
    return path.with_suffix("")


def check(root, floors=FLOORS, unit_roots=UNIT_ROOTS):
    """The breaches of both rules in the tree at `root`, as lines of text."""
    root = root.resolve()
    components = {pathlib.PurePosixPath(folder).parts[0] for folder in floors}
    files = [p.resolve() for c in components for p in (root / c).rglob("*") if p.suffix in SOURCE_SUFFIXES]
    files = sorted(set(files))
    problems = []
    unit_edges = {}
    for path in files:
        own = folder_of(path, root, floors)
        rel = path.relative_to(root).as_posix()
        if own is None:
            problems.append(f"{rel}: in no folder of the floor table")
        text = path.read_text(encoding="utf-8", errors="replace")
        for name in INCLUDE.findall(text):
            target = resolve(name, path, root)
            if target is None:
                continue
            if unit_of(target) != unit_of(path):
                unit_edges.setdefault(unit_of(path), set()).add(unit_of(target))
            other = folder_of(target, root, floors)
            if own is None or other is None or other == own:
                continue
            if floors[other] >= floors[own]:
                problems.append(f"{rel}: includes {name}: {own} (floor {floors[own]}) "
                                f"-> {other} (floor {floors[other]}) is not downward")
    unit_roots = [root / r for r in unit_roots]
    for unit, targets in sorted(unit_edges.items()):
        if not any(unit.is_relative_to(r) for r in unit_roots):
            continue
        for target in sorted(targets):
            if unit < target and unit in unit_edges.get(target, set()):
                problems.append(f"units include each other: {unit.relative_to(root).as_posix()} "
                                f"and {target.relative_to(root).as_posix()}")
    return problems


def main():
    root = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent
    problems = check(root)
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} include structure problem(s)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
