#!/usr/bin/env python3
"""Reads the #include lines of the libraries and fails on two kinds of edge:

- engine folders that include each other through any path (a cycle between
  the folders of vantoro-engine's include/ and src/ trees), and
- a library that includes a library above it in the layering, and
- a header kept in one library's folder under another library's name
  (vantoro-proto/include/vantoro/util/...), which would dodge the layering.

Usage: include_check.py [SOURCE_DIR]   (default: the repository holding this script)
"""

import os
import re
import sys

# Lower rank = lower layer; a library may include its own rank's headers only
# from itself, and any lower rank's.
LAYERS = {
    "util": 0,
    "proto": 1,
    "version": 2,
    "tls": 3,
    "engine": 4,
    "receive": 5,
    "worker": 6,
    "desktop": 7,
}
LIBRARY_FOLDERS = {
    "vantoro-util": "util",
    "vantoro-proto": "proto",
    "vantoro-version": "version",
    "vantoro-tls": "tls",
    "vantoro-engine": "engine",
    "vantoro-receive": "receive",
    "vantoro-worker": "worker",
    "vantoro-desktop": "desktop",
}
SOURCE_SUFFIXES = (".hpp", ".h", ".cpp", ".c")
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"](vantoro/[^>"]+)[>"]')
ENGINE_OWN_INCLUDE = re.compile(r'^\s*#\s*include\s*(?:<(vantoro/[^>]+)>|"([^"]+)")')


def includes(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = INCLUDE.match(line)
            if m:
                yield m.group(1)


def library_files(root):
    """(library, the library its include path names, path relative to the
    library's include/vantoro/<lib> or src/, file)"""
    for folder, lib in LIBRARY_FOLDERS.items():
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


def engine_includes(root, path):
    """The include lines of an engine file, its private headers (quoted, found
    beside the file or under the engine's src/) named as vantoro/engine/...,
    so the folder check reads public and private headers alike."""
    src = os.path.join(root, "vantoro-engine", "src")
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = ENGINE_OWN_INCLUDE.match(line)
            if not m:
                continue
            target = m.group(1) or m.group(2)
            if target.startswith("vantoro/"):
                yield target
                continue
            for base in (os.path.dirname(path), src):
                found = os.path.normpath(os.path.join(base, target))
                if os.path.isfile(found) and found.startswith(src + os.sep):
                    yield "vantoro/engine/" + os.path.relpath(found, src).replace(os.sep, "/")
                    break


def included_library(target):
    name = target.split("/")[1]
    return name if name in LAYERS else None


def engine_folder(rel):
    parts = rel.split(os.sep) if os.sep in rel else rel.split("/")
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
    folder_edges = {}
    witness = {}
    for owner, named, rel, path in library_files(root):
        if named != owner:
            # Its include path would place it in another library's layer.
            problems.append(f"{os.path.relpath(path, root)}: a header of {named} kept in the {owner} library")
        for target in engine_includes(root, path) if owner == "engine" else includes(path):
            lib = included_library(target)
            if lib is None:
                continue
            shown = os.path.relpath(path, root)
            if LAYERS[lib] > LAYERS[owner] or (LAYERS[lib] == LAYERS[owner] and lib != owner):
                problems.append(f"{shown}: {owner} includes {target} of {lib}, a library above it")
            if owner == "engine" and lib == "engine" and not is_engine_door(root, path):
                a = engine_folder(rel)
                b = engine_folder(target.split("/", 2)[2])
                if a != b:
                    folder_edges.setdefault(a, set()).add(b)
                    witness.setdefault((a, b), f"{shown} includes {target}")
    for cycle in find_cycles(folder_edges):
        members = set(cycle)
        lines = [f"engine folders include each other: {', '.join(cycle)}"]
        for (a, b), how in sorted(witness.items()):
            if a in members and b in members:
                lines.append(f"  {a} -> {b}: {how}")
        problems.append("\n".join(lines))
    return problems


# The engine's public header: the engine's own files never include it.
ENGINE_DOOR = "vantoro/engine/engine.hpp"


def is_engine_door(root, path):
    return os.path.relpath(path, root) == os.path.join("vantoro-engine", "include", *ENGINE_DOOR.split("/"))


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    problems = check(root)
    for p in problems:
        print(p)
    if problems:
        print(f"include check: {len(problems)} problem(s)")
        return 1
    print("include check: no cycle between engine folders, no library includes one above it")
    return 0


if __name__ == "__main__":
    sys.exit(main())
