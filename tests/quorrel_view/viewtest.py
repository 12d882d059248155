"""A small world of real repeaters on the real ether, for the view and report tests.

The run directory looks like one the controller writes: world.toml (positions and names),
outcomes.jsonl, ether.pcap and one log per node. It is removed when the test passes and kept
(its path printed) when it fails.
"""

import os
import shutil
import tempfile
import threading
import time
import unittest

import tilvar_sim as sim
from quorrel.view.controller import Controller

# SF8 at 62.5 kHz hears about 600 m on the default model without shadowing: 400 m apart,
# a node reaches its row and column neighbours and the diagonals, never two steps away.
SPACING_M = 400
ADVERT_HOP_LIMIT = 8  # the repeaters' default for adverts


def grid(count, columns):
    return [{"id": i + 1, "x_m": (i % columns) * SPACING_M, "y_m": (i // columns) * SPACING_M}
            for i in range(count)]


def write_world(run_dir, nodes, names):
    """Writes world.toml (what the view reads: positions and names) and the ether's topology
    file (the same without names); returns the topology's path."""
    sim.write_topology(os.path.join(run_dir, "world.toml"),
                       [dict(n, name=names[n["id"]]) for n in nodes],
                       propagation={"sigma_db": 0})
    return sim.write_topology(os.path.join(run_dir, "topology-ether.toml"), nodes,
                              propagation={"sigma_db": 0})


class NodesController(Controller):
    """The test's nodes behind the view's controller interface."""

    def __init__(self, nodes, names):
        self.nodes = {n.node_id: n for n in nodes}
        self.names = names
        self._lock = threading.Lock()

    def command(self, node_id, line):
        with self._lock:
            return self.nodes[node_id].cmd(line)

    def node_states(self):
        return {i: ("running" if n.proc.poll() is None else "stopped")
                for i, n in self.nodes.items()}

    def node_names(self):
        return dict(self.names)


class WorldTestCase(unittest.TestCase):
    def setUp(self):
        self.run_dir = tempfile.mkdtemp(prefix=f"tilvar-view-{self.id().split('.')[-1]}-")
        self.procs = []
        self.nodes = []

    def tearDown(self):
        self.stop_world()
        if self.failed() or os.environ.get("TILVAR_KEEP_RUN"):
            print(f"run directory kept: {self.run_dir}")
        else:
            shutil.rmtree(self.run_dir, ignore_errors=True)

    def failed(self):
        # Failures are reported as they happen; a sub-test's names its test case.
        result = getattr(self._outcome, "result", None)
        found = (result.failures + result.errors) if result else []
        return any(getattr(t, "test_case", t) is self for t, _ in found)

    def start_world(self, nodes, names):
        topology = write_world(self.run_dir, nodes, names)
        self.outcomes = os.path.join(self.run_dir, "outcomes.jsonl")
        self.ether = sim.Ether(self.run_dir, extra_args=(
            "--topology", topology, "--outcome-log", self.outcomes,
            "--pcap", os.path.join(self.run_dir, "ether.pcap")))
        self.procs.append(self.ether)
        started, errors = [None] * len(nodes), []

        def boot(i, n):
            try:
                started[i] = sim.Node(self.run_dir, n["id"], self.ether, name=names[n["id"]])
            except Exception as e:  # reported below, after every boot has ended
                errors.append(e)

        threads = [threading.Thread(target=boot, args=(i, n)) for i, n in enumerate(nodes)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.nodes = [n for n in started if n]
        self.procs.extend(self.nodes)
        if errors:
            raise errors[0]
        return self.nodes

    def stop_world(self):
        for p in reversed(self.procs):
            p.stop()
        self.procs = []

    def wait_log(self, predicate, timeout=90.0):
        """Waits until predicate(list of outcome records) holds, reading the log as it grows."""
        deadline = time.monotonic() + timeout
        while True:
            records = sim.read_outcomes(self.outcomes) if os.path.exists(self.outcomes) else []
            if predicate(records):
                return records
            if time.monotonic() > deadline:
                self.fail(f"the outcome log never satisfied the condition ({len(records)} records)")
            time.sleep(0.2)


def relayed(origin, since):
    """A condition on the outcome log: after its first `since` transmissions, `origin` sent
    its own flood (not a relay of another: no path yet) and another node relayed it (the same
    packet hash; any later transmission when the log has no hashes)."""
    def check(records):
        own, txs = _own_flood(records, origin, since)
        if own is None:
            return False
        h = txs[own].get("hash")
        return any(r["node"] != origin and (h is None or r.get("hash") == h)
                   for r in txs[own + 1:])
    return check


def flood_done(origin, since):
    """Like relayed(), and every node that received the flood has relayed it: each relays
    a flood once, so the air is quiet again and the next flood meets no earlier one."""
    first = relayed(origin, since)

    def check(records):
        if not first(records):
            return False
        own, txs = _own_flood(records, origin, since)
        h = txs[own].get("hash")
        if h is None:
            return True
        # A repeater relays an advert that has made fewer hops than its limit.
        frames = {r["frame"] for r in txs if r.get("hash") == h and
                  len(r.get("path") or []) < ADVERT_HOP_LIMIT}
        got = {r["rx_node"] for r in records if r["event"] == "rx" and r["outcome"] == "ok"
               and r.get("frame") in frames} - {origin}
        sent = {r["node"] for r in txs if r.get("hash") == h}
        return got <= sent
    return check


def _own_flood(records, origin, since):
    txs = [r for r in records if r["event"] == "tx"][since:]
    own = next((k for k, r in enumerate(txs) if r["node"] == origin and not r.get("path")),
               None)
    return own, txs


def transmissions(records):
    return sum(r["event"] == "tx" for r in records)

