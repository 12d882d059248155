"""quorrel report on a finished 30-node run: every plot is drawn and the delivery figures are
the ones the outcome log gives."""

import json
import os
import re
import subprocess
import sys
import unittest

import matplotlib
matplotlib.use("Agg")
import matplotlib.image

from quorrel.scenario import read_outcomes
from viewtest import WorldTestCase, flood_done, grid, transmissions

PLOTS = ["airtime.png", "delivery.png", "losses.png", "relay_delay.png", "map.png"]
ORIGINATORS = [1, 30, 13]


def delivery_from_log(records, population):
    """Per packet, in order of first transmission: origin and the nodes that had it."""
    packets = {}
    for r in records:
        if r["event"] == "tx":
            key = r.get("hash") or ("frame", r.get("frame"), r["node"], r["seq"], r["start_us"])
            packets.setdefault(key, {"origin": r["node"], "frames": set(), "reached": set(),
                                     "route": r.get("route")})
            packets[key]["frames"].add((r["node"], r["seq"], r["start_us"]))
            current = packets[key]
        elif r["event"] == "rx" and r["outcome"] == "ok" and r["rx_node"] != current["origin"]:
            assert (r["tx_node"], r["seq"], r["start_us"]) in current["frames"]
            current["reached"].add(r["rx_node"])
    return [(p["origin"], len(p["reached"]), len(p["reached"]) / (population - 1))
            for p in packets.values() if p["route"] is None or "flood" in p["route"]]


class ReportTest(WorldTestCase):
    def test_report_of_a_30_node_run(self):
        nodes = grid(30, 6)
        names = {n["id"]: f"rpt-{n['id']}" for n in nodes}
        started = self.start_world(nodes, names)
        by_id = {n.node_id: n for n in started}
        # Every repeater sends a zero-hop advert 16 s after it starts, all at about the same
        # moment here: let that burst pass first so no flood meets it.
        records = self.wait_log(lambda rs: {r["node"] for r in rs if r["event"] == "tx"} >=
                                set(names))
        # Then one flood at a time, each until every node that had it has relayed it.
        for origin in ORIGINATORS:
            since = transmissions(records)
            by_id[origin].cmd("advert")
            records = self.wait_log(flood_done(origin, since))
        self.stop_world()

        out = subprocess.run([sys.executable, "-m", "quorrel", "report", self.run_dir],
                             capture_output=True, text=True)
        self.assertEqual(out.returncode, 0, out.stderr)
        page_path = out.stdout.strip()
        self.assertEqual(page_path, os.path.join(self.run_dir, "report", "report.html"))
        with open(page_path) as f:
            page = f.read()
        for name in PLOTS:
            with self.subTest(plot=name):
                path = os.path.join(self.run_dir, "report", "images", name)
                self.assertIn(f"images/{name}", page)
                self.assertGreater(os.path.getsize(path), 0)
                pixels = matplotlib.image.imread(path)
                self.assertGreater(pixels.std(), 0.0, "the picture is blank")

        figures = json.loads(re.search(
            r'<script type="application/json" id="figures">(.*?)</script>', page, re.S).group(1))
        records = read_outcomes(os.path.join(self.run_dir, "outcomes.jsonl"))
        expected = delivery_from_log(records, len(nodes))
        got = [(f["origin"], f["reached"], f["delivery_ratio"]) for f in figures["floods"]]
        self.assertEqual(got, expected)
        self.assertEqual(figures["nodes"], len(nodes))
        self.assertEqual(figures["frames"], sum(r["event"] == "tx" for r in records))
        self.assertTrue(set(ORIGINATORS) <= {o for o, _, _ in got})


class ReportUsageTest(unittest.TestCase):
    def test_usage_errors(self):
        for argv, status in ((["report"], 2), (["report", "/nonexistent-run"], 2),
                             (["report", "--help"], 0)):
            with self.subTest(argv=argv):
                p = subprocess.run([sys.executable, "-m", "quorrel", *argv],
                                   capture_output=True, text=True)
                self.assertEqual(p.returncode, status, p.stderr)
                if status == 2:
                    self.assertEqual(len(p.stderr.strip().splitlines()), 1, p.stderr)


if __name__ == "__main__":
    unittest.main()
