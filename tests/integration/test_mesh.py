"""Three repeater processes on one ether: relaying, neighbours, discovery and the packet log."""

import json
import os
import re
import unittest

from quorrel.testing import SimTestCase

LOG_LINE = re.compile(
    r"^\d\d:\d\d:\d\d - \d{1,2}/\d{1,2}/\d{4} U: "
    r"(RX, len=\d+ \(type=\d+, route=[FD], payload_len=\d+\) SNR=-?\d+ RSSI=-?\d+ score=\d+"
    r"|TX, len=\d+ \(type=\d+, route=[FD], payload_len=\d+\)"
    r"|TX FAIL!, len=\d+ \(type=\d+, route=[FD], payload_len=\d+\))"
    r"( \[[0-9A-F]{2} -> [0-9A-F]{2}\])?$")


class MeshTest(SimTestCase):
    def setUp(self):
        super().setUp()
        self.ether = self.start_ether()
        self.nodes = [self.start_node(i, self.ether) for i in (1, 2, 3)]
        self.keys = [n.cmd("get public.key")[2:] for n in self.nodes]

    def packets(self, node):
        return json.loads(node.cmd("stats-packets"))

    def test_a_flood_is_relayed_once_by_each_other_node(self):
        a, b, c = self.nodes
        for n in self.nodes:
            n.cmd("clear stats")
        a.cmd("advert")
        # The advert goes out after 1.5 s; relays follow at once.
        for n in self.nodes:
            n.wait_for("stats-packets", lambda r: json.loads(r)["flood_tx"] >= 1, timeout=15,
                       every=0.3)
        self.advance(self.ether, 3)  # anything extra would show up by now
        self.assertEqual([self.packets(n)["flood_tx"] for n in self.nodes], [1, 1, 1])
        # The originator may hear the relays (unless they met on the air), but sends nothing
        # more.
        self.assertLessEqual(self.packets(a)["flood_rx"], 2)

    def test_adverts_fill_the_neighbour_tables(self):
        for n in self.nodes:
            n.cmd("advert.zerohop")
            self.advance(self.ether, 2.0)
        for i, n in enumerate(self.nodes):
            others = {self.keys[j][:8] for j in range(3) if j != i}
            reply = n.wait_for("neighbors",
                               lambda r: others <= set(re.findall(r"^([0-9A-F]{8}):", r, re.M)),
                               timeout=20)
            lines = reply.split("\n")
            self.assertEqual(len(lines), 2)
            for line in lines:
                self.assertRegex(line, r"^[0-9A-F]{8}:\d+:-?\d+$")
            # Most recently heard first.
            secs = [int(line.split(":")[1]) for line in lines]
            self.assertEqual(secs, sorted(secs))

    def test_discovery_fills_the_neighbour_table(self):
        a = self.nodes[0]
        self.assertEqual(a.cmd("neighbors"), "-none-")  # well before the start-up adverts
        self.assertEqual(a.cmd("discover.neighbors"), "OK - Discover sent")
        others = {k[:8] for k in self.keys[1:]}
        a.wait_for("neighbors",
                   lambda r: others <= set(re.findall(r"^([0-9A-F]{8}):", r, re.M)),
                   timeout=15)

    def test_packet_log(self):
        a, b, _ = self.nodes
        for n in (a, b):
            self.assertEqual(n.cmd("log start"), "   logging on")
        a.cmd("advert")
        b.wait_for("stats-packets", lambda r: json.loads(r)["flood_tx"] >= 1, timeout=15)
        self.advance(self.ether, 1)
        for n in (a, b):
            n.cmd("log stop")
        with open(os.path.join(a.root, "packet_log")) as f:
            a_lines = f.read().splitlines()
        with open(os.path.join(b.root, "packet_log")) as f:
            b_lines = f.read().splitlines()
        for line in a_lines + b_lines:
            self.assertRegex(line, LOG_LINE)
        self.assertTrue(any(": TX, " in l and "type=4, route=F" in l for l in a_lines), a_lines)
        self.assertTrue(any(": RX, " in l and "type=4, route=F" in l for l in b_lines), b_lines)
        self.assertEqual(b.cmd("log erase"), "   log erased")
        self.assertFalse(os.path.exists(os.path.join(b.root, "packet_log")))


if __name__ == "__main__":
    unittest.main()
