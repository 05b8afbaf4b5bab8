"""scripts/run.sh with stand-ins for setup, cmake and ninja: it builds only the
two programs it starts, draws the build's progress on one line, shows a step's
output only when the step fails, and leaves nothing in the temporary folder.

usage: python3 scripts/run_script_test.py SOURCE_DIR
"""

import os
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))

# Stand-ins that talk a lot, as the package manager and the build do; ninja
# records what it was asked to build and fails when told to.
STANDINS = {
    "bash": """#!/bin/sh
if [ "$1" = scripts/setup.sh ]; then
  i=0; while [ $i -lt 300 ]; do echo "Unpacking package-$i"; i=$((i+1)); done
  exit 0
fi
exec /bin/bash "$@"
""",
    "cmake": """#!/bin/sh
echo "-- Configuring done"; echo "-- Generating done"
""",
    # Its status prefix follows NINJA_STATUS as ninja's does (%f finished,
    # %t total).
    "ninja": """#!/bin/bash
echo "$*" >> "$STANDIN_LOG"
status=${NINJA_STATUS-[%f/%t] }
for f in 1 2 3; do
  s=${status//%f/$f}; echo "${s//%t/3}Building CXX object $f.o"
done
[ -z "$NINJA_FAILS" ]
""",
}


def run_script(fail_build=False):
    """The script's exit status and output, what ninja was asked, and what it
    left in the temporary folder."""
    with tempfile.TemporaryDirectory() as scratch:
        bin_dir = os.path.join(scratch, "bin")
        tmp = os.path.join(scratch, "tmp")
        os.makedirs(bin_dir)
        os.makedirs(tmp)
        for name, text in STANDINS.items():
            path = os.path.join(bin_dir, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)
        log = os.path.join(scratch, "ninja.log")
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        # A status format of the user's own does not hide the progress.
        env.update(PATH=bin_dir + os.pathsep + env.get("PATH", ""), TMPDIR=tmp, STANDIN_LOG=log,
                   NINJA_STATUS="%p ")
        if fail_build:
            env["NINJA_FAILS"] = "1"
        p = subprocess.run(["/bin/bash", os.path.join(SOURCE, "scripts", "run.sh")], env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
        asked = open(log).read().splitlines() if os.path.exists(log) else []
        # Decoded without turning carriage returns into line ends.
        return p.returncode, p.stdout.decode(), asked, os.listdir(tmp)


def on_terminal(out):
    """The lines a terminal shows at the end: each carriage return starts its
    line again, and what is drawn over it stays only where it is longer."""
    shown = []
    for line in out.split("\n"):
        screen = ""
        for piece in line.split("\r"):
            screen = piece + screen[len(piece):]
        shown.append(screen.rstrip())
    return [s for s in shown if s]


class RunScript(unittest.TestCase):
    def test_builds_only_what_it_starts_quietly(self):
        status, out, asked, left = run_script()
        self.assertEqual(asked, ["-C build/release vantoro-desktop-app vantoro-testserver-program"])
        # Every build step shows on the one line, each drawn over the last.
        build = "Building Vantoro Desktop and the test server... "
        for step in ("1 of 3 steps (33 %)", "2 of 3 steps (66 %)", "3 of 3 steps (100 %)"):
            self.assertIn("\r" + build + step, out)
        self.assertNotIn("Building CXX object", out)
        self.assertEqual(on_terminal(out), [
            "Setting up the machine... done",
            "Configuring the build... done",
            "Building Vantoro Desktop and the test server... done",
            "Vantoro Desktop opens a window: run this in a graphical session (DISPLAY is not set).",
        ])
        self.assertEqual(status, 1)  # no graphical session here
        self.assertEqual(left, [])

    def test_a_failed_step_shows_its_output(self):
        status, out, asked, left = run_script(fail_build=True)
        self.assertNotEqual(status, 0)
        self.assertIn("Building Vantoro Desktop and the test server... failed", on_terminal(out))
        self.assertIn("[3/3] Building CXX object 3.o", out)
        self.assertNotIn("Unpacking package-", out)
        self.assertEqual(left, [])


if __name__ == "__main__":
    unittest.main()
