"""The controller on the ether's clock: a scenario's `at`, `within` and `every` are simulated
seconds, a scenario run again with the same seed and the same keys does exactly the same, and
`up --advertise` forms its mesh in simulated time."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import textwrap
import unittest

from quorrel.testing import case_failed

from quorrel_test import QUORREL, ports_for

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
FAR_LOGIN = os.path.join(ROOT, "examples", "scenarios", "far_login.toml")
TRIO = os.path.join(ROOT, "examples", "worlds", "trio.toml")

WORLD = """\
[propagation]
sigma_db = 0

[[node]]
id = 1
x_m = 0
y_m = 0
name = "ash"
"""


def uptime(reply):
    return json.loads(reply)["uptime_secs"]


class ScenarioTestCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix=f"quorrel-{self._testMethodName}-")
        self.ports = "%d-%d" % ports_for(self)

    def tearDown(self):
        if not case_failed(self):
            shutil.rmtree(self.dir, ignore_errors=True)
        else:
            print(f"\nrun directory kept: {self.dir}")

    def run_scenario(self, path, *extra):
        """`quorrel run --json` in virtual time; returns (status, results, stderr)."""
        p = subprocess.run([QUORREL, "run", path, "--clock", "virtual", "--ports", self.ports,
                            "--run-dir", os.path.join(self.dir, "run"), "--json", *extra],
                           capture_output=True, text=True, timeout=600)
        return p.returncode, json.loads(p.stdout) if p.stdout.strip() else None, p.stderr


class SimulatedTimeTest(ScenarioTestCase):
    def test_at_within_and_every_follow_simulated_time(self):
        # An hour and a wait of two more would be three hours on the host clock.
        path = os.path.join(self.dir, "hours.toml")
        with open(path, "w") as f:
            f.write(WORLD + textwrap.dedent("""
                [[step]]
                name = "an hour in"
                at = "1h"
                node = 1
                cmd = "stats-core"

                [[step]]
                name = "waits for what never comes"
                at = "1h"
                wait_until = { node = 1, cmd = "get name", expect = "> never" }
                within = "2h"
                every = "10m"

                [[step]]
                name = "after the wait"
                at = "0s"
                node = 1
                cmd = "stats-core"
                """))
        status, results, err = self.run_scenario(path)
        self.assertEqual(status, 1, err)
        [run] = results["runs"]
        first, wait = run["steps"]
        self.assertEqual(first["started_s"], 3600.0)
        # Up since simulated second 0, give or take the boot before the first command.
        self.assertIn(uptime(first["reply"]), range(3597, 3601))
        self.assertFalse(wait["ok"])
        self.assertEqual(wait["error"], "within 7200 s: node 1 answers 'get name' with "
                         "'> never' never held (last: '> ash')")
        # Tried every ten minutes until the next try would be past the bound.
        self.assertEqual(wait["took_s"], 7200.0)

    def test_a_step_after_a_long_one_runs_at_once(self):
        path = os.path.join(self.dir, "late.toml")
        with open(path, "w") as f:
            f.write(WORLD + textwrap.dedent("""
                [[step]]
                name = "ten minutes of waiting"
                at = "10s"
                wait_until = { node = 1, cmd = "get name", expect = "> ash" }
                within = "1h"

                [[step]]
                name = "then at once"
                at = "5s"
                node = 1
                cmd = "stats-core"
                """))
        status, results, err = self.run_scenario(path)
        self.assertEqual(status, 0, err)
        steps = results["runs"][0]["steps"]
        self.assertEqual([(s["started_s"], s["took_s"]) for s in steps],
                         [(10.0, 0.0), (10.0, 0.0)])


CLIENT = 900001


def outcome_records(path):
    with open(path) as f:
        return [json.loads(line) for line in f]


class DeterminismTest(ScenarioTestCase):
    def test_far_login_ten_times_with_one_seed_gives_one_outcome(self):
        status, results, err = self.run_scenario(FAR_LOGIN, "--repeat", "10", "--same-seed")
        self.assertEqual(status, 0, err)
        runs = results["runs"]
        self.assertEqual([r["seed"] for r in runs], [1] * 10)
        self.assertEqual(results["passed"], 10)
        first = runs[0]
        # Every step at the same simulated moment, as long, with the same reply.
        for r in runs[1:]:
            with self.subTest(run=r["run_dir"]):
                self.assertEqual(r["steps"], first["steps"])
        # The whole outcome log, packet hashes included: the client's random bytes come from
        # its chip, which the ether seeds, so they repeat too.
        logs = [outcome_records(os.path.join(r["run_dir"], "outcomes.jsonl")) for r in runs]
        txs = [rec for rec in logs[0] if rec["event"] == "tx"]
        self.assertTrue(any(rec["node"] == CLIENT for rec in txs), "the client never sent")
        for r, log in zip(runs[1:], logs[1:]):
            with self.subTest(run=r["run_dir"]):
                self.assertEqual(log, logs[0])

    def test_same_seed_needs_repeat_and_starts_nothing(self):
        p = subprocess.run([QUORREL, "run", FAR_LOGIN, "--same-seed"], capture_output=True,
                           text=True, cwd=self.dir)
        self.assertEqual(p.returncode, 2)
        self.assertEqual(p.stderr, "quorrel run: --same-seed needs --repeat 2 or more\n")
        self.assertEqual(os.listdir(self.dir), [], "a run directory was made")


class AdvertiseTest(ScenarioTestCase):
    def test_up_advertise_forms_the_mesh_in_simulated_time(self):
        p = subprocess.run([QUORREL, "up", TRIO, "--clock", "virtual", "--advertise", "--check",
                            "--ports", self.ports, "--run-dir", os.path.join(self.dir, "run")],
                           capture_output=True, text=True, timeout=600, stdin=subprocess.DEVNULL)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn("quorrel: the mesh has formed", p.stdout)
        # Every node lists the two others, by name.
        tables, current = {}, None
        for line in p.stdout.splitlines():
            m = re.match(r"^  (\w+) \([0-9A-F]{8}\) hears:$", line)
            if m:
                current = tables.setdefault(m.group(1), [])
            elif line.startswith("    ") and current is not None:
                current.append(line.split()[-1])
        self.assertEqual({k: sorted(v) for k, v in tables.items()},
                         {"alder": ["birch", "cedar"], "birch": ["alder", "cedar"],
                          "cedar": ["alder", "birch"]}, p.stdout)


if __name__ == "__main__":
    unittest.main()
