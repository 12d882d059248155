"""Shared set-up for the multi-process tests: a run directory per test and cleanup."""

import os
import tempfile
import unittest

import tilvar_sim as sim


class SimTestCase(unittest.TestCase):
    """Starts nothing by itself; start_ether() and start_node() are stopped after the test."""

    def setUp(self):
        self.run_dir = tempfile.mkdtemp(prefix=f"tilvar-{self.id().split('.')[-1]}-")
        self._procs = []

    def tearDown(self):
        for p in reversed(self._procs):
            p.stop()

    def start_ether(self, *args):
        ether = sim.Ether(self.run_dir, extra_args=args)
        self._procs.append(ether)
        return ether

    def start_node(self, node_id, ether, **kw):
        node = sim.Node(self.run_dir, node_id, ether, **kw)
        self._procs.append(node)
        return node

    def log_of(self, node):
        with open(node.log_path, "rb") as f:
            return f.read().decode(errors="replace")
