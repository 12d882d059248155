"""`quorrel trace` on a real run: five repeaters in a line, a flood from one end, and a listener
beside the middle node whose channel a jammer keeps busy, so that the middle node's relay is
lost there for certain (the jammer sends back-to-back frames, there is no gap to hit)."""

import json
import os
import subprocess
import unittest

from quorrel import testing as sim
from quorrel.testing import SimTestCase

SPACING_M = 1500
GAIN_DBI = 6
SEED = "290"  # every neighbour link decodes, every longer one does not (test_medium_line)
JAMMER, LISTENER = 6, 7
LINE = range(1, 6)


def links():
    out = []
    for n in LINE:
        out.append({"from": JAMMER, "to": n, "blocked": True, "both_ways": True})
        if n != 3:
            out.append({"from": LISTENER, "to": n, "blocked": True, "both_ways": True})
    # Node 3 reaches the listener at -116 dBm, the jammer at -90 dBm: the jammer wins.
    out.append({"from": 3, "to": LISTENER, "path_loss_db": 144})
    out.append({"from": LISTENER, "to": 3, "blocked": True})
    out.append({"from": JAMMER, "to": LISTENER, "path_loss_db": 112})
    out.append({"from": LISTENER, "to": JAMMER, "blocked": True})
    return out


class TraceTest(SimTestCase):
    def setUp(self):
        super().setUp()
        nodes = [{"id": i, "x_m": SPACING_M * (i - 1), "y_m": 0, "antenna_gain_dbi": GAIN_DBI}
                 for i in LINE]
        nodes += [{"id": JAMMER, "x_m": 3000, "y_m": 20000},
                  {"id": LISTENER, "x_m": 3000, "y_m": 19000}]
        self.world = sim.write_topology(os.path.join(self.run_dir, "line.toml"), nodes,
                                        propagation={"model": "log-distance"}, links=links())
        self.log = os.path.join(self.run_dir, "outcomes.jsonl")
        self.ether = self.start_ether("--topology", self.world, "--seed", SEED,
                                      "--outcome-log", self.log)
        self.nodes = [self.start_node(i, self.ether) for i in LINE]
        # The jammer's two stations take two consecutive ports of the test's range.
        jammer_port = sim.free_port()
        self.assertEqual(sim.free_port(), jammer_port + 1)
        self.jammer = subprocess.Popen(
            [os.path.join(sim.build_dir(), "bin", "sim_test_jammer"), self.ether.addr,
             str(JAMMER), str(LISTENER), "--port", str(jammer_port)],
            stdout=subprocess.PIPE, text=True)
        self.addCleanup(self.jammer.stdout.close)
        self.addCleanup(sim.stop_process, self.jammer)
        self.assertEqual(self.jammer.stdout.readline().strip(), "jamming")

    def quorrel(self, *args):
        exe = os.path.join(sim.build_dir(), "bin", "quorrel")
        return subprocess.run([exe, *args], capture_output=True, text=True)

    def sent(self, node):
        return json.loads(node.cmd("stats-packets"))

    def test_trace_follows_a_flood_down_the_line(self):
        # The start-up adverts go first, so that nothing but the jammer meets the flood.
        for n in self.nodes:
            n.wait_for("stats-packets", lambda r: json.loads(r)["sent"] >= 1, timeout=60)
        first, last = self.nodes[0], self.nodes[-1]
        first.cmd("advert")
        last.wait_for("stats-packets", lambda r: json.loads(r)["flood_tx"] >= 1, timeout=60)
        if self.ether.virtual:
            self.jammer.kill()  # it waits for its next moment, which never comes while paused
            self.jammer.wait()
        else:
            sim.stop_process(self.jammer)
        self.ether.stop()

        floods = [o for o in sim.read_outcomes(self.log)
                  if o["event"] == "tx" and o.get("type") == "advert" and o["route"] == "flood"]
        self.assertTrue(floods, "no flooded advert in the log")
        origin = min(floods, key=lambda o: o["start_us"])
        self.assertEqual(origin["node"], 1)

        frames = {o["frame"] for o in sim.read_outcomes(self.log) if o["event"] == "tx"}
        keys = [origin["hash"], str(origin["frame"])]
        prefix = origin["hash"][:8]
        if not (prefix.isdigit() and int(prefix) in frames):  # else it names that frame
            keys.append(prefix)
        for key in keys:
            out = self.quorrel("trace", "--json", key, self.run_dir)
            self.assertEqual(out.returncode, 0, out.stderr)
            j = json.loads(out.stdout)
            self.assertEqual(j["hash"], origin["hash"], key)
        txs = j["transmissions"]
        self.assertEqual([t["node"] for t in txs], [1, 2, 3, 4, 5])
        starts = [t["start_us"] for t in txs]
        self.assertEqual(starts, sorted(starts))
        self.assertIsNone(txs[0]["relay_of"])
        for prev, t in zip(txs, txs[1:]):
            # Each relay follows the copy its neighbour sent, after a positive delay, and adds
            # one hash to the path.
            self.assertEqual(t["relay_of"], prev["frame"], t)
            self.assertGreater(t["relay_delay_ms"], 0, t)
            self.assertEqual(len(t["path"]), len(prev["path"]) + 1, t)
        self.assertEqual(j["advert"]["key"], origin["advert_key"])
        # The relay of node 3 died at the jammed listener, and the trace says why.
        lost = {(x["node"], x["frame"]): x["outcome"] for x in j["lost"]}
        self.assertIn((LISTENER, txs[2]["frame"]), lost, j["lost"])
        self.assertIn(lost[(LISTENER, txs[2]["frame"])], ("collision", "capture_lost"))
        self.assertEqual(j["last"]["node"], 5)

        text = self.quorrel("trace", origin["hash"], self.log)
        self.assertEqual(text.returncode, 0, text.stderr)
        self.assertIn(f"packet {origin['hash']}: advert", text.stdout)
        self.assertIn(f"lost at node {LISTENER}: frame {txs[2]['frame']}", text.stdout)
        for t in txs[1:]:
            self.assertIn(f"node {t['node']}", text.stdout)
            self.assertIn(f"relayed {t['relay_delay_ms']:.1f} ms after frame {t['relay_of']}",
                          text.stdout)

    def test_unknown_packets_and_bad_names_are_errors(self):
        self.ether.stop()
        cases = [("ffffffffffffffff", 1, "no packet with hash"),
                 ("999999", 1, "no frame 999999"),
                 ("zz", 1, "neither a packet hash nor a frame number")]
        for key, status, text in cases:
            out = self.quorrel("trace", key, self.run_dir)
            self.assertEqual(out.returncode, status, key)
            self.assertIn(text, out.stderr, key)
        usage = self.quorrel("trace")
        self.assertEqual(usage.returncode, 2)
        self.assertEqual(len(usage.stderr.strip().splitlines()), 1, usage.stderr)


if __name__ == "__main__":
    unittest.main()
