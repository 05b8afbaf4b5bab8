"""scripts/format.sh on a planted tree: --check fails on a file the tool would
change and names it, passes on formatted files, and the plain run mends them.

usage: python3 scripts/format_test.py SOURCE_DIR
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
SCRIPT = os.path.join(SOURCE, "scripts", "format.sh")

FORMATTED = "int add(int a, int b) {\n    return a + b;\n}\n"
MISFORMATTED = "int  add( int a,int b ){return a+b;}\n"


def run(*args):
    return subprocess.run(["bash", SCRIPT, *args], capture_output=True, text=True)


class PlantedTree(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.root)
        shutil.copy(os.path.join(SOURCE, ".clang-format"), self.root)
        self.write("lib/src/good.cpp", FORMATTED)
        # A build tree's sources are not ours to format.
        self.write("build/gen/made.cpp", MISFORMATTED)

    def write(self, name, text):
        path = os.path.join(self.root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)

    def read(self, name):
        with open(os.path.join(self.root, name)) as f:
            return f.read()

    def test_a_formatted_tree_passes(self):
        done = run("--check", self.root)
        self.assertEqual(done.returncode, 0, done.stderr)

    def test_a_misformatted_file_fails_the_check_by_name_and_the_run_mends_it(self):
        self.write("lib/include/bad.hpp", MISFORMATTED)
        done = run("--check", self.root)
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        self.assertIn("lib/include/bad.hpp", done.stderr)
        self.assertNotIn("good.cpp", done.stderr)
        self.assertEqual(self.read("lib/include/bad.hpp"), MISFORMATTED, "--check changed the file")

        self.assertEqual(run(self.root).returncode, 0)
        self.assertEqual(self.read("lib/include/bad.hpp"), FORMATTED)
        self.assertEqual(self.read("build/gen/made.cpp"), MISFORMATTED)
        self.assertEqual(run("--check", self.root).returncode, 0)


if __name__ == "__main__":
    unittest.main()
