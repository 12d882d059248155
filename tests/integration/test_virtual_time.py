"""Virtual time end to end: the real ether and repeaters in lock-step. The same file-system
roots, topology, seed and schedule give byte-identical outcome logs and captures, also while
every core of the host is kept busy; another seed gives another log. A node's clocks follow
simulated time."""

import filecmp
import multiprocessing
import os
import shutil
import subprocess
import sys
import unittest

from quorrel import testing as sim
from quorrel.testing import SimTestCase

NODES = 4
SPACING_M = 1500
GAIN_DBI = 6
EPOCH = 1767225600  # the ether's default: 2026-01-01 00:00:00 UTC


class VirtualTimeTest(SimTestCase):
    def setUp(self):
        super().setUp()
        nodes = [{"id": i, "x_m": SPACING_M * (i - 1), "y_m": 0, "antenna_gain_dbi": GAIN_DBI}
                 for i in range(1, NODES + 1)]
        self.world = sim.write_topology(os.path.join(self.run_dir, "line.toml"), nodes,
                                        propagation={"model": "log-distance"})
        # Identities come from the host's random source at a node's first start; that start
        # happens once, here, and every run below begins from copies of these roots.
        prep = os.path.join(self.run_dir, "prep")
        ether = sim.Ether(prep)
        try:
            for i in range(1, NODES + 1):
                sim.Node(prep, i, ether, name=f"vt{i}").stop()
        finally:
            ether.stop()
        self.roots = prep

    def run_mesh(self, name, seed, lookahead=False):
        """One run from copies of the prepared roots: a flood from each end of the line at
        fixed simulated moments. Returns the run directory."""
        run = os.path.join(self.run_dir, name)
        os.makedirs(run)
        for i in range(1, NODES + 1):
            shutil.copytree(os.path.join(self.roots, f"node{i}"), os.path.join(run, f"node{i}"))
        outcomes = os.path.join(run, "outcomes.jsonl")
        pcap = os.path.join(run, "rx.pcap")
        ether = sim.Ether(run, clock="virtual", seed=seed, paused=True,
                          extra_args=("--topology", self.world, "--outcome-log", outcomes,
                                      "--pcap", pcap, "--pcap-mode", "rx")
                          + (("--lookahead",) if lookahead else ()))
        nodes = []
        try:
            nodes = [sim.Node(run, i, ether) for i in range(1, NODES + 1)]
            ether.wait_stations(NODES)
            self.assertEqual(ether.now(), 0.0, "time stays put while paused")
            ether.run_until(20)
            nodes[0].cmd("advert")
            ether.run_until(45)
            nodes[-1].cmd("advert")
            ether.run_until(120)
            # The node's clocks: the wall clock starts at the epoch, millis at simulated 0.
            self.assertIn("00:02 - 1/1/2026 UTC", nodes[1].cmd("clock"))
            counters = ether.request("counters")["ether"]
            self.assertEqual(counters["ahead_late"], 0)
            if lookahead:
                self.assertGreater(counters["ahead_grants"], 0, "the line's ends ran ahead")
            else:
                self.assertEqual(counters["ahead_grants"], 0)
        finally:
            ether.stop()  # paused at 120 s: the logs end there
            for n in nodes:
                n.stop()
        return run

    def assertSameRun(self, a, b):
        for f in ("outcomes.jsonl", "rx.pcap"):
            self.assertTrue(filecmp.cmp(os.path.join(a, f), os.path.join(b, f), shallow=False),
                            f"{f} differs between {a} and {b}")

    def test_same_roots_seed_and_schedule_give_the_same_bytes(self):
        quiet = self.run_mesh("quiet", seed=7)
        outcomes = sim.read_outcomes(os.path.join(quiet, "outcomes.jsonl"))
        relayed = {o["node"] for o in outcomes if o["event"] == "tx"}
        self.assertEqual(relayed, set(range(1, NODES + 1)), "every node sent or relayed")
        self.assertTrue(any(o["event"] == "rx" and o["outcome"] == "ok" for o in outcomes))

        self.assertSameRun(quiet, self.run_mesh("again", seed=7))
        # Stations out of each other's reach running at their own moments change nothing.
        self.assertSameRun(quiet, self.run_mesh("lookahead", seed=7, lookahead=True))

        # Every core busy: the host runs the processes in another order, time does not care.
        burners = [subprocess.Popen([sys.executable, "-c", "while True: pass"])
                   for _ in range(multiprocessing.cpu_count())]
        try:
            loaded = self.run_mesh("loaded", seed=7)
        finally:
            for b in burners:
                b.kill()
                b.wait()
        self.assertSameRun(quiet, loaded)

        other = self.run_mesh("other", seed=8)
        with open(os.path.join(quiet, "outcomes.jsonl")) as f1, \
                open(os.path.join(other, "outcomes.jsonl")) as f2:
            self.assertNotEqual(f1.read(), f2.read(), "the seed changes the run")


if __name__ == "__main__":
    unittest.main()
