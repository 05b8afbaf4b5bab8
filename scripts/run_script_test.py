"""scripts/run.sh with stand-ins for setup, cmake and ninja: it builds only the
two programs it starts, shows a step's output only when the step fails, and
leaves nothing in the temporary folder.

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
    "ninja": """#!/bin/sh
echo "$*" >> "$STANDIN_LOG"
echo "[1/2] Linking CXX executable one"; echo "[2/2] Linking CXX executable two"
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
        env.update(PATH=bin_dir + os.pathsep + env.get("PATH", ""), TMPDIR=tmp, STANDIN_LOG=log)
        if fail_build:
            env["NINJA_FAILS"] = "1"
        p = subprocess.run(["/bin/bash", os.path.join(SOURCE, "scripts", "run.sh")], env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120)
        asked = open(log).read().splitlines() if os.path.exists(log) else []
        return p.returncode, p.stdout, asked, os.listdir(tmp)


class RunScript(unittest.TestCase):
    def test_builds_only_what_it_starts_quietly(self):
        status, out, asked, left = run_script()
        self.assertEqual(asked, ["-C build/release vantoro-desktop-app vantoro-testserver-program"])
        self.assertEqual(out.splitlines(), [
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
        self.assertIn("Building Vantoro Desktop and the test server... failed", out)
        self.assertIn("[2/2] Linking CXX executable two", out)
        self.assertNotIn("Unpacking package-", out)
        self.assertEqual(left, [])


if __name__ == "__main__":
    unittest.main()
