#!/usr/bin/python3
"""Holds the folders of internal/ and the programs in cmd/ to the allowed arrows between them.

Every header sits under one include root, so the compiler alone accepts any include; this check
refuses an `#include "internal/<folder>/..."` that the table below does not allow, naming the
file, the line and the arrow. A private header (named `*_impl.h`, or under a `detail/` folder)
may be included only by its own folder (and by tests). It also refuses a table with a cycle, a
folder of internal/ the table does not know, and a `wrenfold_layer(...)` entry of
CMakeLists.txt whose USES list differs from the table, so the link lists and this check cannot
drift apart.

Usage: layering_check.py [checkout]   (default: the checkout this script sits in)
"""

import pathlib
import re
import sys

# Who may include whom: each folder of internal/ (and each program of cmd/) with the folders
# its code may include besides its own. docs/architecture.md shows the same table.
ALLOWED = {
    "json": [],
    "text": [],
    "models": ["json"],
    "utils": ["json", "text"],
    "config": ["text", "utils"],
    "binding": ["json", "text", "utils"],
    "http": ["json", "text", "utils"],
    "database": ["config", "json", "models", "utils"],
    "feeds": ["json", "models", "text"],
    "middleware": ["config", "http", "json", "text", "utils"],
    "notify": ["config", "database", "json", "models", "text", "utils"],
    "handlers": ["binding", "config", "database", "feeds", "http", "json", "middleware",
                 "models", "notify", "text", "utils"],
    "server": ["config", "database", "handlers", "http", "middleware", "notify", "utils"],
    "cmd/server": ["config", "database", "http", "server", "utils"],
    "cmd/admin": ["binding", "config", "database", "json", "models", "text", "utils"],
}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCE_SUFFIXES = {".h", ".cpp"}


def find_cycle(graph):
    """A list of folders that form a cycle, or None."""
    state = {}  # folder -> "open" while on the path, "done" after

    def visit(node, path):
        state[node] = "open"
        for dep in graph.get(node, []):
            if state.get(dep) == "open":
                return path[path.index(dep):] + [dep]
            if dep not in state:
                found = visit(dep, path + [dep])
                if found:
                    return found
        state[node] = "done"
        return None

    for node in graph:
        if node not in state:
            found = visit(node, [node])
            if found:
                return found
    return None


def unit_of(rel):
    """The table row a source file belongs to: "http" for internal/http/x.cpp,
    "cmd/admin" for cmd/admin/x.cpp; None for a file outside those folders."""
    parts = rel.parts
    if len(parts) >= 3 and parts[0] == "internal":
        return parts[1]
    if len(parts) >= 3 and parts[0] == "cmd":
        return "cmd/" + parts[1]
    return None


def is_private(target):
    """A header only its own folder may include: named *_impl.h, or under a detail/ folder."""
    return target.endswith("_impl.h") or "/detail/" in target


def check_includes(root, errors):
    for top in ("internal", "cmd"):
        for path in sorted((root / top).rglob("*")):
            if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
                continue
            rel = path.relative_to(root)
            unit = unit_of(rel)
            if unit is None:
                errors.append(f"{rel}: outside any folder of the table")
                continue
            if unit not in ALLOWED:
                errors.append(f"{rel}: folder {unit} has no row in the table of "
                              f"tests/layering_check.py")
                continue
            text = path.read_text(encoding="utf-8", errors="replace")
            for number, line in enumerate(text.splitlines(), start=1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = m.group(1)
                if target.startswith(("cmd/", "tests/", "bench/")):
                    if unit.startswith("cmd/") and target.startswith(unit + "/"):
                        continue
                    errors.append(f"{rel}:{number}: {unit} -> {target.split('/')[0]} "
                                  f"is not allowed (#include \"{target}\")")
                    continue
                if not target.startswith("internal/"):
                    continue
                pieces = target.split("/")
                folder = pieces[1] if len(pieces) >= 3 else ""
                if folder == unit:
                    continue
                if is_private(target):
                    errors.append(f"{rel}:{number}: {target} is private to internal/{folder} "
                                  f"(#include \"{target}\")")
                    continue
                if folder not in ALLOWED or folder.startswith("cmd/"):
                    errors.append(f"{rel}:{number}: unknown folder internal/{folder} "
                                  f"(#include \"{target}\")")
                elif folder not in ALLOWED[unit]:
                    errors.append(f"{rel}:{number}: {unit} -> {folder} is not an allowed "
                                  f"arrow (#include \"{target}\")")


def check_cmake(root, errors):
    text = (root / "CMakeLists.txt").read_text(encoding="utf-8")
    # The calls inside wrenfold_add_core: wrenfold_layer(<folder> [USES ...] [LIBS ...]).
    calls = re.findall(r"^\s*wrenfold_layer\((\w+)([^)]*)\)", text, re.MULTILINE)
    seen = {}
    for folder, rest in calls:
        words = rest.split()
        uses = []
        if "USES" in words:
            for w in words[words.index("USES") + 1:]:
                if w == "LIBS":
                    break
                uses.append(w)
        seen[folder] = sorted(uses)
    folders = {k for k in ALLOWED if not k.startswith("cmd/")}
    for folder in sorted(folders | set(seen)):
        if folder not in seen:
            errors.append(f"CMakeLists.txt: no wrenfold_layer({folder} ...) for internal/{folder}")
        elif folder not in folders:
            errors.append(f"CMakeLists.txt: wrenfold_layer({folder}) has no row in the table")
        elif seen[folder] != sorted(ALLOWED[folder]):
            errors.append(f"CMakeLists.txt: wrenfold_layer({folder}) USES {' '.join(seen[folder])}"
                          f", the table allows {' '.join(sorted(ALLOWED[folder]))}")


def check_folders(root, errors):
    for path in sorted((root / "internal").iterdir()):
        if path.is_dir() and path.name not in ALLOWED:
            errors.append(f"internal/{path.name}: folder has no row in the table of "
                          f"tests/layering_check.py")


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent)
    errors = []
    cycle = find_cycle(ALLOWED)
    if cycle:
        errors.append("the table has a cycle: " + " -> ".join(cycle))
    for unit, deps in ALLOWED.items():
        for dep in deps:
            if dep not in ALLOWED or dep.startswith("cmd/"):
                errors.append(f"the table: {unit} -> {dep} names no folder of internal/")
    check_folders(root, errors)
    check_includes(root, errors)
    check_cmake(root, errors)
    for e in errors:
        print(e)
    if errors:
        print(f"layering: {len(errors)} problem(s)")
        return 1
    print("layering: every include follows the allowed arrows")
    return 0


if __name__ == "__main__":
    sys.exit(main())
