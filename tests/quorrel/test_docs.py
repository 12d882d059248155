"""The examples of docs/quorrel.md, run as they stand there: the world, the shell session, the
scenario and the Python API."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from quorrel.testing import case_failed

from quorrel_test import QUORREL, ports_for

DOC = os.path.join(os.path.dirname(__file__), "..", "..", "docs", "quorrel.md")
ROOT = os.path.join(os.path.dirname(__file__), "..", "..")


def blocks(kind):
    with open(DOC) as f:
        text = f.read()
    return re.findall(r"^```" + re.escape(kind) + r"\n(.*?)^```", text, re.S | re.M)


class DocExamplesTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="quorrel-docs-")
        self.first, self.last = ports_for(self)
        [world] = blocks("toml world")
        self.world = os.path.join(self.dir, "world.toml")
        with open(self.world, "w") as f:
            f.write(world)

    def tearDown(self):
        if not case_failed(self):
            shutil.rmtree(self.dir, ignore_errors=True)
        else:
            print(f"\nrun directory kept: {self.dir}")

    def test_the_session(self):
        [session] = blocks("quorrel-session")
        inputs, expected = [], []
        for line in session.splitlines():
            if line.startswith("quorrel> "):
                inputs.append(line[len("quorrel> "):])
            else:
                expected.append(line)
        p = subprocess.run([QUORREL, "up", self.world, "--run-dir", os.path.join(self.dir, "run"),
                            "--ports", f"{self.first}-{self.last}"],
                           input="\n".join(inputs) + "\n", capture_output=True, text=True,
                           timeout=300)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stdout.splitlines(), expected)

    def test_the_scenario(self):
        [scenario] = blocks("toml scenario")
        path = os.path.join(self.dir, "scenario.toml")
        with open(self.world) as f, open(path, "w") as out:
            out.write(f.read() + "\n" + scenario)
        p = subprocess.run([QUORREL, "run", path, "--run-dir", os.path.join(self.dir, "run"),
                            "--ports", f"{self.first}-{self.last}"],
                           capture_output=True, text=True, timeout=300)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertIn("passed, 2 steps", p.stdout)

    def test_the_python_api(self):
        [code] = blocks("python")
        code = code.replace('"run/api"', repr(os.path.join(self.dir, "api"))) \
                   .replace("(21000, 21099)", f"({self.first}, {self.last})")
        p = subprocess.run([sys.executable, "-c", code], cwd=ROOT, capture_output=True,
                           text=True, timeout=300)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stdout, "> alder\n")


if __name__ == "__main__":
    unittest.main()
