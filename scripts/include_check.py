#!/usr/bin/env python3
"""Reads every #include line of the libraries and fails on:

- folders of one library that include each other through any path (a cycle
  between the folders of its include/ and src/ trees, checked in every
  library),
- a library that includes a library above it in the layering,
- a library that reaches past what a library below it offers it (the window
  side reaches the transfer worker only through the worker's contract), and
- a header kept in one library's folder under another library's name
  (vantoro-proto/include/vantoro/util/...), which would dodge the layering,
- a layer above the engine that includes any engine header but its one
  public header, vantoro/engine/engine.hpp, and
- a library that includes a header kept under another library's src/
  (a library offers only the headers of its include/ tree).

A quoted include is read as the compiler reads it: first beside the
including file (so "../run/x.hpp" names the run folder's x.hpp), and in the
engine also from its src/, which is on the engine's include path. A file it
finds in a library's include/vantoro/<name>/ or src/ counts as that
library's header, as if included as vantoro/<name>/...; what it finds
elsewhere, and angle-bracket includes that do not begin with vantoro/ (the
system's and other projects' headers), are left alone.

Usage: include_check.py [SOURCE_DIR]   (default: the repository holding this script)
"""

import os
import re
import sys

# The libraries from the bottom up: (folder, the name its include path
# carries). A library may include its own headers and those of any library
# below it, never one above it. The test server comes last: no library may
# include it.
LIBRARIES = [
    ("vantoro-util", "util"),
    ("vantoro-proto", "proto"),
    ("vantoro-version", "version"),
    ("vantoro-tls", "tls"),
    ("vantoro-engine", "engine"),
    ("vantoro-receive", "receive"),
    ("vantoro-worker", "worker"),
    ("vantoro-desktop", "desktop"),
    ("testserver", "testserver"),
]
LAYERS = {name: rank for rank, (_, name) in enumerate(LIBRARIES)}
LIBRARY_FOLDERS = dict(LIBRARIES)
# Where a library reaches only some folders of one below it: (includer,
# included) -> the folders it may include. The window process and the worker
# process share only the worker's contract.
ONLY_THROUGH = {
    ("desktop", "worker"): ("contract",),
}
# Programs kept in a library's tree that link whole libraries, and so may
# include any folder of the libraries below: the program's main starts either
# the window or the worker.
PROGRAMS = {
    "vantoro-desktop/src/app/main.cpp",
}
SOURCE_SUFFIXES = (".hpp", ".h", ".cpp", ".c")
INCLUDE = re.compile(r'^\s*#\s*include\s*(?:<([^>]+)>|"([^"]+)")')
# The engine's public header, the one engine header the layers above (the
# test server among them) include; the engine's own files never include it.
ENGINE_DOOR = "vantoro/engine/engine.hpp"
LIBRARY_OF_FOLDER = {folder: lib for folder, lib in LIBRARIES}


class Include:
    """One include line: `target` names the header as vantoro/<name>/...,
    `private` is the library whose src/ holds it (None for a header of an
    include/ tree), `text` is the line's own path."""

    def __init__(self, target, text, private=None):
        self.target, self.text, self.private = target, text, private

    def shown(self):
        return self.target if self.text == self.target else f'"{self.text}" ({self.target})'


def library_header(root, found):
    """The Include a file found on disk stands for, when it lies in a
    library's include/vantoro/<name>/ or src/ tree; else None."""
    parts = os.path.relpath(found, root).split(os.sep)
    lib = LIBRARY_OF_FOLDER.get(parts[0])
    if lib is None:
        return None
    if len(parts) >= 4 and parts[1] == "include" and parts[2] == "vantoro":
        return "vantoro/" + "/".join(parts[3:]), None
    if len(parts) >= 3 and parts[1] == "src":
        return f"vantoro/{lib}/" + "/".join(parts[2:]), lib
    return None


def includes(root, path, owner=None):
    """The include lines of a file that name a library's header (see the
    module's note); `owner` is the library the file belongs to, if any."""
    bases = [os.path.dirname(path)]
    if owner == "engine":
        bases.append(os.path.join(root, "vantoro-engine", "src"))
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = INCLUDE.match(line)
            if not m:
                continue
            angled, quoted = m.group(1), m.group(2)
            text = angled or quoted
            if text.startswith("vantoro/"):
                yield Include(text, text)
                continue
            if angled:
                continue
            for base in bases:
                found = os.path.normpath(os.path.join(base, text))
                if os.path.isfile(found):
                    named = library_header(root, found)
                    if named:
                        yield Include(named[0], text, named[1])
                    break


def library_files(root):
    """(library, the library its include path names, path relative to the
    library's include/vantoro/<lib> or src/, file)"""
    for folder, lib in LIBRARIES:
        base = os.path.join(root, folder)
        for sub in ("include", "src"):
            top = os.path.join(base, sub)
            for dirpath, _, names in os.walk(top):
                for name in sorted(names):
                    if not name.endswith(SOURCE_SUFFIXES):
                        continue
                    path = os.path.join(dirpath, name)
                    rel = os.path.relpath(path, top)
                    parts = rel.split(os.sep)
                    named = lib
                    if sub == "include" and len(parts) >= 2 and parts[0] == "vantoro":
                        # vantoro/<name>/...: a header names its library.
                        named = parts[1]
                        rel = os.sep.join(parts[2:])
                    yield lib, named, rel, path


def is_engine_door(root, path):
    return os.path.relpath(path, root) == os.path.join("vantoro-engine", "include", *ENGINE_DOOR.split("/"))


def included_library(target):
    name = target.split("/")[1]
    return name if name in LAYERS else None


def folder_of(rel):
    """The first folder of a path below a library's include/vantoro/<lib> or
    src/; "(top)" for a file directly there."""
    parts = rel.replace(os.sep, "/").split("/")
    return parts[0] if len(parts) > 1 else "(top)"


def find_cycles(edges):
    """Strongly connected components with more than one folder (Tarjan)."""
    index, low, stack, on_stack, out = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in sorted(edges.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                comp.append(w)
                if w == v:
                    break
            if len(comp) > 1:
                out.append(sorted(comp))

    for v in sorted(edges):
        if v not in index:
            visit(v)
    return out


def check(root):
    problems = []
    folder_edges = {lib: {} for _, lib in LIBRARIES}
    witness = {}
    for owner, named, rel, path in library_files(root):
        shown = os.path.relpath(path, root)
        if named != owner:
            # Its include path would place it in another library's layer.
            problems.append(f"{shown}: a header of {named} kept in the {owner} library")
        program = shown.replace(os.sep, "/") in PROGRAMS
        # The engine's door gathers its folders and takes no part in their order.
        door = owner == "engine" and is_engine_door(root, path)
        for inc in includes(root, path, owner):
            target = inc.target
            lib = included_library(target)
            if lib is None:
                continue
            if LAYERS[lib] > LAYERS[owner] or (LAYERS[lib] == LAYERS[owner] and lib != owner):
                problems.append(f"{shown}: {owner} includes {inc.shown()} of {lib}, a library above it")
            elif inc.private and inc.private != owner and lib != "engine":
                # The engine's insides have a check of their own below.
                problems.append(f"{shown}: {owner} includes {inc.shown()} from the sources of "
                                f"{lib}, which offers only its include/ headers")
            inside = target.split("/", 2)[2] if target.count("/") >= 2 else ""
            allowed = ONLY_THROUGH.get((owner, lib))
            if allowed is not None and not program and folder_of(inside) not in allowed:
                problems.append(f"{shown}: {owner} includes {inc.shown()}; it reaches {lib} only through "
                                f"{', '.join(f + '/' for f in allowed)}")
            if lib == owner and not door:
                a, b = folder_of(rel), folder_of(inside)
                if a != b:
                    folder_edges[owner].setdefault(a, set()).add(b)
                    witness.setdefault((owner, a, b), f"{shown} includes {inc.shown()}")
    for _, lib in LIBRARIES:
        for cycle in find_cycles(folder_edges[lib]):
            members = set(cycle)
            lines = [f"{lib} folders include each other: {', '.join(cycle)}"]
            for (owner, a, b), how in sorted(witness.items()):
                if owner == lib and a in members and b in members:
                    lines.append(f"  {a} -> {b}: {how}")
            problems.append("\n".join(lines))
    return problems + engine_door_problems(root)


def engine_door_problems(root):
    """Every file of a layer above the engine (its sources, headers, tests and
    tools) may include of the engine its public header alone."""
    problems = []
    # The door gathers the engine's folders for the layers above; the
    # engine's own files include what they use, never the door.
    for owner, _, _, path in library_files(root):
        if owner == "engine" and any(i.target == ENGINE_DOOR for i in includes(root, path, owner)):
            problems.append(f"{os.path.relpath(path, root)}: the engine includes its own {ENGINE_DOOR}")
    above = [folder for folder, lib in LIBRARIES if LAYERS[lib] > LAYERS["engine"]]
    for folder in above:
        for dirpath, _, names in sorted(os.walk(os.path.join(root, folder))):
            for name in sorted(names):
                if not name.endswith(SOURCE_SUFFIXES + (".inc",)):
                    continue
                path = os.path.join(dirpath, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for line in f:
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        target = m.group(1) or m.group(2)
                        inside = target.startswith("vantoro/engine/") or "vantoro-engine/" in target
                        if inside and target != ENGINE_DOOR:
                            problems.append(f"{os.path.relpath(path, root)}: includes {target} of the "
                                            f"engine's insides; the layers above include {ENGINE_DOOR}")
    return problems


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    problems = check(root)
    for p in problems:
        print(p)
    if problems:
        print(f"include check: {len(problems)} problem(s)")
        return 1
    print("include check: no cycle between the folders of any library, no library includes one "
          "above it or past what one below offers it")
    return 0


if __name__ == "__main__":
    sys.exit(main())
