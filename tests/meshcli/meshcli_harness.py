"""Runs the meshcli client against an ether and repeaters started with tilvar_sim."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

import tilvar_sim as sim


def meshcli_exe():
    return os.path.join(sim.build_dir(), "bin", "meshcli")


class MeshCli:
    """One client identity (its own directory) talking to one ether."""

    def __init__(self, id_dir, ether_addr, node_id=None):
        self.id_dir = id_dir
        self.ether_addr = ether_addr
        self.node_id = node_id

    def argv(self, *args):
        base = [meshcli_exe(), "--ether", self.ether_addr, "--id-dir", self.id_dir]
        if self.node_id is not None:
            base += ["--node-id", str(self.node_id)]
        return base + [str(a) for a in args]

    def run(self, *args, timeout=40, stdin=None):
        return subprocess.run(self.argv(*args), capture_output=True, text=True, timeout=timeout,
                              input=stdin, stdin=None if stdin is not None else subprocess.DEVNULL)

    def json(self, *args, **kw):
        """Runs a command with --json; returns the parsed result, failing on a bad status."""
        p = self.run("--json", *args, **kw)
        if p.returncode != 0:
            raise AssertionError(f"meshcli {' '.join(map(str, args))} exited {p.returncode}: "
                                 f"{p.stderr}")
        return json.loads(p.stdout)

    def spawn(self, *args, stdin=subprocess.DEVNULL):
        return subprocess.Popen(self.argv(*args), stdin=stdin, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)


class MeshCliTestCase(unittest.TestCase):
    """An ether per test; repeaters and clients started by the test are stopped after it."""

    def setUp(self):
        self.run_dir = tempfile.mkdtemp(prefix=f"meshcli-{self.id().split('.')[-1]}-")
        self._procs = []
        self.ether = sim.Ether(self.run_dir)
        self._procs.append(self.ether)

    def tearDown(self):
        for p in reversed(self._procs):
            p.stop()
        # Logs and directories stay for a failed test, named in its output.
        result = getattr(self._outcome, "result", None)
        failed = result is None or any(t is self for t, _ in result.errors + result.failures)
        if failed:
            print(f"\nrun directory kept: {self.run_dir}")
        else:
            shutil.rmtree(self.run_dir, ignore_errors=True)

    def start_repeater(self, node_id, name):
        node = sim.Node(self.run_dir, node_id, self.ether, name=name)
        self._procs.append(node)
        return node

    def public_key(self, node):
        return node.cmd("get public.key").removeprefix("> ").strip()

    def client(self, label="client", node_id=None):
        return MeshCli(os.path.join(self.run_dir, label), self.ether.addr, node_id)
