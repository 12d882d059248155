"""The controller's pure parts, without processes: durations, the relay test on an outcome log,
the port pool, the shell's line handling and completion."""

import unittest

from quorrel.commands import completions
from quorrel.ports import PortError, PortPool, parse_range
from quorrel.scenario import parse_duration, relayed
from quorrel.shell import take_json_flag
from quorrel.world import Locator


def tx(node, seq, start, end, length):
    return {"event": "tx", "node": node, "seq": seq, "start_us": start, "end_us": end,
            "len": length}


def rx(tx_node, seq, rx_node, end, outcome="ok"):
    return {"event": "rx", "tx_node": tx_node, "seq": seq, "rx_node": rx_node, "end_us": end,
            "outcome": outcome}


class UnitTest(unittest.TestCase):
    def test_durations(self):
        for text, seconds in (("90s", 90), ("1m30s", 90), ("500ms", 0.5), ("2h", 7200),
                              ("1.5s", 1.5), (" 3 s ", 3), (12, 12), (0.25, 0.25), ("0s", 0)):
            with self.subTest(text=text):
                self.assertEqual(parse_duration(text), seconds)
        for bad in ("soon", "5", "5x", "s", "-1s", -1, True, None, [1], "1s garbage"):
            with self.subTest(bad=bad):
                self.assertIsNone(parse_duration(bad))

    def test_relayed_needs_a_reception_then_a_longer_frame(self):
        cases = [
            ("relayed", [tx(1, 1, 0, 100, 50), rx(1, 1, 2, 100), tx(2, 1, 150, 250, 51)], True),
            ("not received intact", [tx(1, 1, 0, 100, 50), rx(1, 1, 2, 100, "collision"),
                                     tx(2, 1, 150, 250, 51)], False),
            ("sent before the reception ended", [tx(1, 1, 0, 100, 50), rx(1, 1, 2, 100),
                                                 tx(2, 1, 90, 190, 51)], False),
            ("another length", [tx(1, 1, 0, 100, 50), rx(1, 1, 2, 100),
                                tx(2, 1, 150, 250, 50)], False),
            ("received by another node", [tx(1, 1, 0, 100, 50), rx(1, 1, 3, 100),
                                          tx(2, 1, 150, 250, 51)], False),
            ("the second of two frames", [tx(1, 1, 0, 100, 30), rx(1, 1, 2, 100),
                                          tx(1, 2, 200, 300, 50), rx(1, 2, 2, 300),
                                          tx(2, 1, 350, 450, 51)], True),
        ]
        for name, log, expected in cases:
            with self.subTest(name):
                self.assertEqual(relayed(log, 1, 2), expected)

    def test_port_pool(self):
        pool = PortPool(*parse_range("21000-21004"))
        self.assertEqual([pool.take("a"), pool.take("b")], [21000, 21001])
        pool.reserve_spares(3)
        self.assertEqual([pool.spare() for _ in range(4)], [21002, 21003, 21004, 21002])
        with self.assertRaisesRegex(PortError, "no port left for c"):
            pool.take("c")
        small = PortPool(21000, 21002)
        small.take("a")
        with self.assertRaisesRegex(PortError, "needs 2 more ports"):
            small.reserve_spares(4)
        for bad in ("21000", "9-7", "80-90", "21000-70000", "a-b"):
            with self.subTest(bad=bad), self.assertRaises(PortError):
                parse_range(bad)

    def test_shell_lines(self):
        for line, expected in (("nodes --json", ("nodes", True)), ("--json nodes", ("nodes", True)),
                               ("nodes", ("nodes", False)),
                               ('node 1 cmd "x --json y"', ('node 1 cmd "x --json y"', False))):
            with self.subTest(line=line):
                self.assertEqual(take_json_flag(line), expected)

        class Sim:
            nodes = {1: None, 12: None}
            clients = {"admin": None}

        for words, text, expected in (([], "no", ["node", "nodes"]), (["node"], "1", ["1", "12"]),
                                      (["node", "1"], "re", ["restart"]),
                                      (["client"], "", ["admin"]),
                                      (["client", "admin", "login"], "", ["1", "12"]),
                                      (["link", "1", "12"], "", ["block", "loss", "unblock"]),
                                      (["radio", "12"], "o", ["off", "on"])):
            with self.subTest(words=words, text=text):
                self.assertEqual(sorted(completions(Sim, words, text)), expected)

    def test_locator_places_keys_after_multi_line_values(self):
        loc = Locator('[[node]]\nid = 1\nset = [\n  "a = 1",\n  "[b]",\n]\nname = "x"\n'
                      '\n[[node]]\nid = 2\n[medium]\nnoise_figure_db = 6 # [x]\n')
        self.assertEqual(loc.key("node", 0, "name"), 7)
        self.assertEqual(loc.key("node", 1, "id"), 10)
        self.assertEqual(loc.key("medium", None, "noise_figure_db"), 12)
        self.assertEqual(loc.key("node", 1, "missing"), 9)  # its table's header


if __name__ == "__main__":
    unittest.main()
