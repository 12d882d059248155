"""Shared set-up for the multi-process tests: a run directory per test and cleanup.

The ether runs in virtual time and stays paused between the test's steps: console commands
happen at the paused moment, advance() and Node.wait_for() move simulated time on. A test case
with clock = "real" (the real-time tier) runs on the host clock instead."""

import os
import tempfile
import time
import unittest

import tilvar_sim as sim


class SimTestCase(unittest.TestCase):
    """Starts nothing by itself; start_ether() and start_node() are stopped after the test."""

    clock = "virtual"
    # Simulated seconds after a node joined by which its setup is done.
    BOOT_S = 2.0

    def setUp(self):
        self.run_dir = tempfile.mkdtemp(prefix=f"tilvar-{self.id().split('.')[-1]}-")
        self._procs = []

    def tearDown(self):
        for p in reversed(self._procs):
            p.stop()

    def start_ether(self, *args, clock=None):
        clock = clock or self.clock
        ether = sim.Ether(self.run_dir, extra_args=args, clock=clock,
                          paused=clock == "virtual")
        self._procs.append(ether)
        return ether

    def start_node(self, node_id, ether, **kw):
        if ether.virtual and ether.paused:
            kw.setdefault("boot_s", self.BOOT_S)
        node = sim.Node(self.run_dir, node_id, ether, **kw)
        self._procs.append(node)
        return node

    def advance(self, ether, seconds):
        """Lets the mesh run that long: simulated seconds, or host seconds in real time."""
        if ether.virtual:
            ether.go(seconds)
        else:
            time.sleep(seconds)

    def log_of(self, node):
        with open(node.log_path, "rb") as f:
            return f.read().decode(errors="replace")
