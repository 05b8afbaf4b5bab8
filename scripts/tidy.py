#!/usr/bin/env python3
"""Runs clang-tidy with the checks in .clang-tidy over the program's own code
(the libraries' sources, vantoro-*/src, and the headers they include from
vantoro-*/include and vantoro-*/src) as a build tree compiles it, and fails on
any finding. Tests, the test server, benchmarks and fuzz targets are not
checked.

Usage: tidy.py BUILD_DIR [SOURCE_DIR] [-j JOBS]
  SOURCE_DIR defaults to the repository holding this script; JOBS to the
  processors this process may run on.

Prints one line when the code is clean, each finding otherwise. Exit code 0
when clean, 1 on any finding (a source clang cannot parse counts as one), 2
when it cannot run.
"""

import argparse
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

TOOL = "clang-tidy-19"
# Sources are checked in batches of this many, as the unity builds compile
# them: each source alone repeats the standard library's, OpenSSL's and the
# JSON library's headers, so a typical source alone took about half as long as
# its whole batch of eight, and a run over single files about four times as
# long as one over batches.
BATCH = 8
PRODUCT = re.compile(r"/vantoro-[^/]+/src/")
UNITY = re.compile(r"/Unity/unity_\d+_(c|cxx)\.(c|cxx)$")
INCLUDE = re.compile(r'^#include "([^"]+)"', re.M)
DIAGNOSTIC = re.compile(r"^(\S.*?):(\d+):(\d+): (warning|error): (.*)$")


def fail_usage(message):
    print(f"tidy: {message}", file=sys.stderr)
    sys.exit(2)


def arguments(entry):
    if "arguments" in entry:
        return list(entry["arguments"])
    return shlex.split(entry["command"])


def under(path, folder):
    return os.path.commonpath([path, folder]) == folder


def is_product(path, root, build):
    return under(path, root) and not under(path, build) and PRODUCT.search(path[len(root):]) is not None


def compile_flags(args, source):
    """The compiler and its flags without the source, the output and -Werror.
    clang warns of more than GCC does, some of it inside libstdc++'s own
    templates; GCC's build is the judge of compiler warnings, and with -Werror
    clang's own would stop the parse as errors that no check selects."""
    flags = []
    skip = False
    for a in args:
        if skip:
            skip = False
        elif a == "-o":
            skip = True
        elif a in ("-c", source) or a == "-Werror" or a.startswith("-Werror="):
            pass
        else:
            flags.append(a)
    return flags


def output_target(args):
    """The CMake target an entry belongs to, read from its object's path
    (.../CMakeFiles/<target>.dir/...), so one batch never mixes two libraries."""
    if "-o" in args:
        out = args[args.index("-o") + 1]
        m = re.search(r"CMakeFiles/[^/]+\.dir/", out)
        if m:
            return out[: m.end()]
    return ""


def plan(entries, root, build, scratch):
    """Returns the runs: (file to check, its compile entry, the product sources
    it covers). A build's own batches (CMake's Unity/ files) are checked as
    they are; single sources are gathered into batches of their own, one
    library and one set of flags to a batch, in the order of the build."""
    runs = []
    groups = {}
    seen = set()
    for e in entries:
        directory = e["directory"]
        source = os.path.realpath(os.path.join(directory, e["file"]))
        args = arguments(e)
        if UNITY.search(source):
            with open(source) as f:
                covered = [os.path.realpath(p) for p in INCLUDE.findall(f.read())]
            covered = [p for p in covered if is_product(p, root, build) and p not in seen]
            if covered:
                seen.update(covered)
                runs.append((source, directory, compile_flags(args, e["file"]), covered))
            continue
        if not is_product(source, root, build) or source in seen:
            continue
        seen.add(source)
        flags = compile_flags(args, e["file"])
        key = (directory, output_target(args), tuple(flags), os.path.splitext(source)[1])
        groups.setdefault(key, []).append(source)
    for n, ((directory, _, flags, ext), sources) in enumerate(groups.items()):
        for i in range(0, len(sources), BATCH):
            part = sources[i : i + BATCH]
            path = os.path.join(scratch, f"batch_{n}_{i // BATCH}{ext}")
            with open(path, "w") as f:
                f.writelines(f'#include "{p}"\n' for p in part)
            runs.append((path, directory, list(flags), part))
    return runs


def findings(text):
    """Splits clang-tidy's output into findings: a diagnostic's line and the
    lines that show its code and notes, up to the next diagnostic."""
    blocks = []
    for line in text.splitlines():
        m = DIAGNOSTIC.match(line)
        if m:
            blocks.append([line])
        elif blocks and not line.endswith(" warnings generated.") and not line.endswith(" warning generated."):
            blocks[-1].append(line)
    return blocks


def counted(n, noun):
    return f"{n} {noun}" if n == 1 else f"{n} {noun}s"


def main():
    parser = argparse.ArgumentParser(prog="tidy.py", description=__doc__.split("\n\n")[0])
    parser.add_argument("build")
    parser.add_argument("source", nargs="?", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser.add_argument("-j", "--jobs", type=int, default=len(os.sched_getaffinity(0)))
    opts = parser.parse_args()

    tool = shutil.which(TOOL)
    if tool is None:
        fail_usage(f"{TOOL} is not installed; bash scripts/setup.sh installs it")
    root = os.path.realpath(opts.source)
    build = os.path.realpath(opts.build)
    config = os.path.join(root, ".clang-tidy")
    database = os.path.join(build, "compile_commands.json")
    if not os.path.isfile(config):
        fail_usage(f"no .clang-tidy in {root}")
    if not os.path.isfile(database):
        fail_usage(f"no compile_commands.json in {build}; configure the build with cmake first")
    with open(database) as f:
        entries = json.load(f)

    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="tidy-") as scratch:
        runs = plan(entries, root, build, scratch)
        if not runs:
            fail_usage(f"{database} names no source under {root}/vantoro-*/src")
        # The runs' own database: each batch with its library's flags, from the
        # folder the build compiles it in.
        with open(os.path.join(scratch, "compile_commands.json"), "w") as f:
            json.dump([{"directory": d, "file": path, "arguments": flags + ["-c", path]}
                       for path, d, flags, _ in runs], f)

        def check(run):
            path, _, _, covered = run
            done = subprocess.run([tool, "--quiet", f"--config-file={config}", "-p", scratch, path],
                                  capture_output=True, text=True)
            blocks = findings(done.stdout)
            if done.returncode != 0 and not blocks:
                names = ", ".join(os.path.relpath(p, root) for p in covered)
                said = (done.stdout + done.stderr).splitlines()
                return [[f"{TOOL} failed (exit {done.returncode}) on {names}:"] + said[-20:]]
            # A batch includes its sources, .cpp files, by design.
            return [b for b in blocks
                    if not (b[0].startswith(path + ":") and "[bugprone-suspicious-include" in b[0])]

        # The largest batches first, so no long one starts last.
        runs.sort(key=lambda r: -len(r[3]))
        with ThreadPoolExecutor(max(1, opts.jobs)) as pool:
            results = list(pool.map(check, runs))

    # A header's finding shows up once for every batch that includes it.
    unique = {}
    for blocks in results:
        for block in blocks:
            unique.setdefault(block[0], block)
    files = sum(len(r[3]) for r in runs)
    seconds = time.monotonic() - started
    if not unique:
        print(f"tidy: {counted(files, 'file')} clean ({counted(len(runs), 'run')} of {TOOL}, {seconds:.0f} s)")
        return 0
    prefix = root + os.sep
    for first in sorted(unique):
        for line in unique[first]:
            print(line.replace(prefix, ""))
    where = {m.group(1) for m in map(DIAGNOSTIC.match, unique) if m}
    print(f"tidy: {counted(len(unique), 'finding')} in {counted(len(where), 'file')} of {files} checked "
          f"({seconds:.0f} s)")
    return 1


if __name__ == "__main__":
    sys.exit(main())
