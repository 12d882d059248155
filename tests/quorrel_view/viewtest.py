"""A small world of real repeaters on the real ether, for the view and report tests.

The world runs in virtual time on the multi-process tests' base (quorrel.testing): the ether
stays paused while the test talks to the nodes, and the test moves simulated time on. The run
directory looks like one the controller writes: world.toml (positions and names),
outcomes.jsonl, ether.pcap and one log per node. It is removed when the test passes and kept
(its path printed) when it fails.
"""

import os
import threading

from quorrel.scenario import read_outcomes  # stops at a line still being written
from quorrel.testing import SimTestCase, write_topology
from quorrel.view.controller import Controller

# SF8 at 62.5 kHz hears about 600 m on the default model without shadowing: 400 m apart,
# a node reaches its row and column neighbours and the diagonals, never two steps away.
SPACING_M = 400
ADVERT_HOP_LIMIT = 8  # the repeaters' default for adverts
# Simulated seconds the test lets the mesh run between two looks at the outcome log.
LOOK_EVERY_S = 0.5


def grid(count, columns):
    return [{"id": i + 1, "x_m": (i % columns) * SPACING_M, "y_m": (i // columns) * SPACING_M}
            for i in range(count)]


def write_world(run_dir, nodes, names):
    """Writes world.toml (what the view reads: positions and names) and the ether's topology
    file (the same without names); returns the topology's path."""
    write_topology(os.path.join(run_dir, "world.toml"),
                   [dict(n, name=names[n["id"]]) for n in nodes], propagation={"sigma_db": 0})
    return write_topology(os.path.join(run_dir, "topology-ether.toml"), nodes,
                          propagation={"sigma_db": 0})


class NodesController(Controller):
    """The test's nodes behind the view's controller interface, on the ether's clock."""

    def __init__(self, nodes, names, ether):
        self.nodes = {n.node_id: n for n in nodes}
        self.names = names
        self.ether = ether
        self._lock = threading.Lock()

    def command(self, node_id, line):
        with self._lock:
            return self.nodes[node_id].cmd(line)

    def node_states(self):
        return {i: ("running" if n.proc.poll() is None else "stopped")
                for i, n in self.nodes.items()}

    def node_names(self):
        return dict(self.names)

    def now_us(self):
        with self._lock:
            return self.ether.request("time")["now_us"]


class WorldTestCase(SimTestCase):
    def start_world(self, nodes, names):
        topology = write_world(self.run_dir, nodes, names)
        self.outcomes = os.path.join(self.run_dir, "outcomes.jsonl")
        self.ether = self.start_ether("--topology", topology, "--outcome-log", self.outcomes,
                                      "--pcap", os.path.join(self.run_dir, "ether.pcap"))
        # Every node joins at simulated time 0, whatever order the host starts them in; they
        # boot together, then get their names at the paused moment.
        started, errors = [None] * len(nodes), []

        def boot(i, n):
            try:
                started[i] = self.start_node(n["id"], self.ether, boot_s=None)
            except Exception as e:  # reported below, after every start has ended
                errors.append(e)

        threads = [threading.Thread(target=boot, args=(i, n)) for i, n in enumerate(nodes)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if errors:
            raise errors[0]
        self.ether.wait_stations(len(nodes))
        self.ether.go(self.BOOT_S)
        for node in started:
            node.cmd(f"set name {names[node.node_id]}")
        self.nodes = started
        return started

    def stop_world(self):
        for p in reversed(self._procs):
            p.stop()
        self._procs = []

    def wait_log(self, predicate, within_s=120.0):
        """Runs the mesh until predicate(list of outcome records) holds, simulated seconds."""
        waited = 0.0
        while True:
            records = read_outcomes(self.outcomes)
            if predicate(records):
                return records
            if waited >= within_s:
                self.fail(f"the outcome log never satisfied the condition within {within_s:g} "
                          f"simulated seconds ({len(records)} records)")
            self.ether.go(LOOK_EVERY_S)
            waited += LOOK_EVERY_S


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

