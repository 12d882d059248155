"""Runs the meshcli client against an ether and repeaters started with tilvar_sim.

By default the ether runs in virtual time and stays paused between the test's steps: a
repeater's console command happens at the paused moment, a meshcli run moves time on while the
program runs (from the moment it has joined), and advance() moves it on explicitly. A test
case with clock = "real" runs on the host clock instead (the real-time tier)."""

import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

import tilvar_sim as sim


def meshcli_exe():
    return os.path.join(sim.build_dir(), "bin", "meshcli")


class MeshCli:
    """One client identity (its own directory) talking to one ether."""

    def __init__(self, id_dir, ether, node_id=None):
        self.id_dir = id_dir
        self.ether = ether
        self.ether_addr = ether.addr
        self.node_id = node_id

    def argv(self, *args):
        base = [meshcli_exe(), "--ether", self.ether_addr, "--id-dir", self.id_dir]
        if self.node_id is not None:
            base += ["--node-id", str(self.node_id)]
        return base + [str(a) for a in args]

    @property
    def virtual(self):
        # A test that points the client elsewhere (no ether there) runs it plainly.
        return self.ether.virtual and self.ether_addr == self.ether.addr

    def run(self, *args, timeout=40, stdin=None):
        if not self.virtual:
            return subprocess.run(self.argv(*args), capture_output=True, text=True,
                                  timeout=timeout, input=stdin,
                                  stdin=None if stdin is not None else subprocess.DEVNULL)
        known = self.ether.station_ids()
        p = subprocess.Popen(self.argv(*args), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
        # The whole input at once: the program reads it line by line as it gets to it.
        p.stdin.write(stdin or "")
        p.stdin.close()
        p.stdin = None
        self.ether.drive(p, known=known)
        out, err = p.communicate(timeout=timeout)
        return subprocess.CompletedProcess(p.args, p.returncode, out, err)

    def json(self, *args, **kw):
        """Runs a command with --json; returns the parsed result, failing on a bad status."""
        p = self.run("--json", *args, **kw)
        if p.returncode != 0:
            raise AssertionError(f"meshcli {' '.join(map(str, args))} exited {p.returncode}: "
                                 f"{p.stderr}")
        return json.loads(p.stdout)

    def spawn(self, *args):
        """Starts a command that runs beside the test's next steps; in virtual time it has
        joined, at the paused moment, when this returns. finish() lets it end."""
        known = self.ether.station_ids() if self.virtual else ()
        p = subprocess.Popen(self.argv(*args), stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if self.virtual:
            p.known_stations = known
            self.ether.wait_joined(known=known, proc=p)
        return p

    def finish(self, p, timeout=60):
        """Lets a spawned command run to its end; returns (stdout, stderr)."""
        if self.virtual:
            self.ether.drive(p, known=p.known_stations)
        return p.communicate(timeout=timeout)


class MeshCliTestCase(unittest.TestCase):
    """An ether per test; repeaters and clients started by the test are stopped after it."""

    clock = "virtual"
    # Simulated seconds after a repeater joined by which its setup is done.
    BOOT_S = 2.0

    def setUp(self):
        self.run_dir = tempfile.mkdtemp(prefix=f"meshcli-{self.id().split('.')[-1]}-")
        self._procs = []
        self.ether = self.start_ether()

    def start_ether(self, extra_args=()):
        virtual = self.clock == "virtual"
        ether = sim.Ether(self.run_dir, extra_args=extra_args, clock=self.clock,
                          paused=virtual)
        self._procs.append(ether)
        return ether

    def now(self):
        """Simulated seconds, or the host's monotonic seconds in real time."""
        return self.ether.now() if self.ether.virtual else time.monotonic()

    def advance(self, seconds):
        """Lets the mesh run that long: simulated seconds, or host seconds in real time."""
        if self.ether.virtual:
            self.ether.go(seconds)
        else:
            time.sleep(seconds)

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
        node = sim.Node(self.run_dir, node_id, self.ether, name=name,
                        boot_s=self.BOOT_S if self.ether.virtual else None)
        self._procs.append(node)
        return node

    def public_key(self, node):
        return node.cmd("get public.key").removeprefix("> ").strip()

    def client(self, label="client", node_id=None):
        return MeshCli(os.path.join(self.run_dir, label), self.ether, node_id)
