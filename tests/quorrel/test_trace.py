"""quorrel trace on small hand-made outcome logs: choosing the packet, relays, losses."""

import io
import json
import os
import tempfile
import unittest
from contextlib import redirect_stderr, redirect_stdout

from quorrel import cli, trace

H1 = "aaaa1111bbbb2222"
H2 = "aaaa1111cccc3333"  # shares a 8-digit prefix with H1
H3 = "1234567800000000"  # all digits


def tx(frame, node, start, h, path=(), end=None, **kw):
    rec = {"event": "tx", "frame": frame, "node": node, "seq": frame, "start_us": start,
           "end_us": end if end is not None else start + 1000, "airtime_us": 1000, "len": 20,
           "receivers": kw.pop("receivers", 0), "route": "flood", "type": "text", "version": 0,
           "hash_size": 1, "path": list(path)}
    if h:
        rec["hash"] = h
    rec.update(kw)
    return rec


def rx(frame, node, outcome):
    return {"event": "rx", "frame": frame, "rx_node": node, "rssi_dbm": -100.0, "snr_db": 5.0,
            "sinr_db": 5.0 if outcome == "ok" else -3.0, "outcome": outcome}


# Node 1 floods; 2 hears it and relays 500 us after the end; 3 loses 1's copy to a collision
# but gets 2's; 4 loses 2's copy and never gets another; 2's relay is heard back by 1.
LOG = [
    tx(1, 1, 0, H1, receivers=3), rx(1, 2, "ok"), rx(1, 3, "collision"),
    tx(2, 9, 200, H2),
    tx(3, 2, 1500, H1, path=["01"], receivers=4), rx(3, 1, "ok"), rx(3, 3, "ok"),
    rx(3, 4, "capture_lost"),
    tx(4, 3, 4000, H1, path=["01", "02"]),
    tx(12345678, 5, 9000, H3),
    tx(6, 7, 9500, None, malformed="version 1"),
]


class TraceTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="quorrel-trace-")
        with open(os.path.join(self.dir, "outcomes.jsonl"), "w") as f:
            for rec in LOG:
                f.write(json.dumps(rec) + "\n")

    def run_cli(self, *argv):
        out, err = io.StringIO(), io.StringIO()
        with redirect_stdout(out), redirect_stderr(err):
            try:
                status = cli.main(["trace", *argv])
            except SystemExit as e:
                status = e.code
        return status, out.getvalue(), err.getvalue()

    def test_journey_relays_and_losses(self):
        status, out, err = self.run_cli("--json", H1, self.dir)
        self.assertEqual(status, 0, err)
        j = json.loads(out)
        t = j["transmissions"]
        self.assertEqual([x["frame"] for x in t], [1, 3, 4])
        self.assertEqual([x["relay_of"] for x in t], [None, 1, 3])
        self.assertEqual([x["relay_delay_ms"] for x in t], [None, 0.5, 1.5])
        self.assertEqual([x["unlogged_receivers"] for x in t], [1, 1, 0])
        # 3 lost the first copy but got the second: not lost. 4 never got one.
        self.assertEqual(j["lost"], [{"node": 4, "frame": 3, "outcome": "capture_lost"}])
        self.assertEqual(j["reached"], [1, 2, 3])
        self.assertEqual(j["ended_at"], [])
        self.assertEqual(j["last"], {"frame": 4, "node": 3})

    def test_choosing_the_packet(self):
        cases = [
            ("3", 0, [1, 3, 4]),          # a frame number picks its packet
            (H1.upper(), 0, [1, 3, 4]),
            ("aaaa1111b", 0, [1, 3, 4]),  # a prefix that is unique
            ("12345678", 0, [12345678]),  # digits: the frame of that number
            ("6", 0, [6]),                # a malformed frame has no hash: itself alone
        ]
        for key, status, frames in cases:
            got, out, err = self.run_cli("--json", key, self.dir)
            self.assertEqual(got, status, f"{key}: {err}")
            self.assertEqual([x["frame"] for x in json.loads(out)["transmissions"]], frames, key)
        # "1234" is not a frame, so it is a hash prefix: H3's.
        got, out, err = self.run_cli("--json", "1234", self.dir)
        self.assertEqual(got, 0, err)
        self.assertEqual(json.loads(out)["hash"], H3)
        errors = [
            ("aaaa1111", "ambiguous"),
            ("99", "no frame 99"),
            ("beef", "no packet with hash beef"),
            ("xyz", "neither a packet hash nor a frame number"),
        ]
        for key, text in errors:
            got, _, err = self.run_cli(key, self.dir)
            self.assertEqual(got, 1, key)
            self.assertIn(text, err, key)

    def test_inputs(self):
        log = os.path.join(self.dir, "outcomes.jsonl")
        self.assertEqual(self.run_cli(H1, log)[0], 0)  # the file itself
        status, _, err = self.run_cli(H1, os.path.join(self.dir, "nope"))
        self.assertEqual((status, "no such file" in err), (1, True))
        empty = tempfile.mkdtemp(prefix="quorrel-trace-empty-")
        status, _, err = self.run_cli(H1, empty)
        self.assertEqual((status, "no outcome log" in err), (1, True))
        with open(log, "a") as f:
            f.write('{"event":"tx","node":1}\n')  # an older ether's line
        status, _, err = self.run_cli(H1, log)
        self.assertEqual((status, "no frame number" in err), (1, True))
        status, _, err = self.run_cli(H1)
        self.assertEqual(status, 2)
        self.assertEqual(len(err.strip().splitlines()), 1, err)

    def test_text_names_relays_and_the_loss(self):
        status, out, _ = self.run_cli(H1, self.dir)
        self.assertEqual(status, 0)
        self.assertIn(f"packet {H1}: text, from node 1, 3 transmissions", out)
        self.assertIn("(relayed 0.5 ms after frame 1 ended)", out)
        self.assertIn("(1 more in range, not logged at this log level)", out)
        self.assertIn("lost at node 4: frame 3, capture_lost", out)
        self.assertIn("last transmission: frame 4 by node 3", out)


if __name__ == "__main__":
    unittest.main()
