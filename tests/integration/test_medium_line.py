"""Five repeaters in a line, 1.5 km apart, under the log-distance model's defaults: a flood from
one end reaches the other hop by hop, though the two ends cannot hear each other."""

import json
import os
import unittest

from quorrel import testing as sim
from quorrel.testing import SimTestCase

SPACING_M = 1500
# 6 dBi antennas put the SF8 / 62.5 kHz floor (-130 dBm) between the 1.5 km and the 3 km links
# (22 + 12 - PL: about -126 and -132 dBm before shadowing); with seed 290 the shadowing leaves
# every neighbour link at least 3.3 dB above the floor and every longer link at least 2.2 dB
# below it (`ether --topology ... --seed 290 --print-links` shows the table).
GAIN_DBI = 6
SEED = "290"


class MediumLineTest(SimTestCase):
    def setUp(self):
        super().setUp()
        nodes = [{"id": i, "x_m": SPACING_M * (i - 1), "y_m": 0, "antenna_gain_dbi": GAIN_DBI}
                 for i in range(1, 6)]
        self.world = sim.write_topology(os.path.join(self.run_dir, "line.toml"), nodes,
                                        propagation={"model": "log-distance"})
        self.log = os.path.join(self.run_dir, "outcomes.jsonl")
        self.ether = self.start_ether("--topology", self.world, "--seed", SEED,
                                      "--outcome-log", self.log)
        self.nodes = [self.start_node(i, self.ether) for i in range(1, 6)]

    def packets(self, node):
        return json.loads(node.cmd("stats-packets"))

    def test_a_flood_crosses_the_line_hop_by_hop(self):
        first, last = self.nodes[0], self.nodes[-1]
        for n in self.nodes:
            n.cmd("clear stats")
        first.cmd("advert")
        last.wait_for("stats-packets", lambda r: json.loads(r)["flood_rx"] >= 1, timeout=60)
        self.advance(self.ether, 3)  # let the last relays finish
        for n in self.nodes[1:-1]:
            self.assertGreaterEqual(self.packets(n)["flood_tx"], 1, f"node {n.node_id} relayed")
        self.assertEqual(self.packets(first)["flood_tx"], 1)
        self.ether.stop()

        received = [o for o in sim.read_outcomes(self.log)
                    if o["event"] == "rx" and o["outcome"] == "ok"]
        heard = {(o["tx_node"], o["rx_node"]) for o in received}
        # Only neighbours ever hear each other: the flood went hop by hop.
        self.assertTrue(all(abs(a - b) == 1 for a, b in heard), sorted(heard))
        for a in range(1, 5):
            self.assertIn((a, a + 1), heard)
        self.assertNotIn((1, 5), heard)
        self.assertNotIn((5, 1), heard)
        # The ends were in range of each other's energy or not at all, never decodable.
        ends = [o for o in sim.read_outcomes(self.log)
                if o["event"] == "rx" and {o["tx_node"], o["rx_node"]} == {1, 5}]
        self.assertTrue(all(o["outcome"] != "ok" for o in ends), ends)


if __name__ == "__main__":
    unittest.main()
