"""What the view and the report make of an outcome log: both log formats, logs read as they
grow, worlds in metres or degrees, and the figures of a small flood worked out by hand."""

import json
import os
import tempfile
import unittest

from quorrel import report
from quorrel.view import model, server


def tx(node, seq, start, end, **extra):
    return dict(event="tx", node=node, seq=seq, start_us=start, end_us=end, len=40, **extra)


def rx(t, node, outcome, snr=-5.0):
    r = dict(event="rx", tx_node=t["node"], seq=t["seq"], rx_node=node, start_us=t["start_us"],
             end_us=t["end_us"], snr_db=snr, outcome=outcome)
    if "frame" in t:
        r["frame"] = t["frame"]
    return r


def flood_log():
    """A flood from 1 relayed by 2 then 3, and a direct text from 4: logged with frame
    numbers and decoded headers."""
    f1 = tx(1, 1, 1_000_000, 1_500_000, frame=1, route="flood", type="advert", hash="AA",
            path=[], advert_name="one", advert_key="0102A0B0")
    f2 = tx(2, 1, 1_600_000, 2_100_000, frame=2, route="flood", type="advert", hash="AA",
            path=["01"], advert_name="one", advert_key="0102A0B0")
    f3 = tx(3, 1, 2_150_000, 2_650_000, frame=3, route="flood", type="advert", hash="AA",
            path=["01", "02"], advert_name="one", advert_key="0102A0B0")
    f4 = tx(4, 1, 3_000_000, 3_200_000, frame=4, route="direct", type="text", hash="BB",
            path=["03"])
    return [f1, rx(f1, 2, "ok"), rx(f1, 3, "below_sensitivity"),
            f2, rx(f2, 1, "ok"), rx(f2, 3, "ok"),
            f3, rx(f3, 2, "ok"), rx(f3, 4, "collision"),
            f4, rx(f4, 3, "ok")]


def old_log():
    """The same shape without frame numbers or decoded fields."""
    lines = []
    for r in flood_log():
        r = {k: v for k, v in r.items() if k not in (
            "frame", "route", "type", "hash", "path", "advert_name", "advert_key")}
        lines.append(r)
    return lines


def text(records):
    return "".join(json.dumps(r) + "\n" for r in records).encode()


WORLD = """
[[node]]
id = 1
x_m = 0
y_m = 0
name = "one"
[[node]]
id = 2
x_m = 400
y_m = 0
[[node]]
id = 3
x_m = 800
y_m = 0
[[node]]
id = 4
x_m = 800
y_m = 400
"""


class ModelTest(unittest.TestCase):
    def test_frames_and_their_receptions_in_both_formats(self):
        for label, records, keys in (
                ("numbered", flood_log(), ["1", "2", "3", "4"]),
                ("old", old_log(), ["1:1:1000000", "2:1:1600000", "3:1:2150000",
                                    "4:1:3000000"])):
            with self.subTest(log=label):
                d = model.RunData()
                d.feed(text(records))
                self.assertEqual([f["id"] for f in d.frames], keys)
                self.assertEqual([[r[0], r[1]] for r in d.frames[2]["rx"]],
                                 [[2, "ok"], [4, "collision"]])
                self.assertEqual((d.t_first, d.t_last), (1_000_000, 3_200_000))
                self.assertEqual(d.node_counters(3)["rx_ok"], 2)
                self.assertEqual(d.node_counters(3)["lost"], {"below_sensitivity": 1})
                self.assertEqual(d.links_seen[(2, 3)], 1)
                self.assertEqual(sorted(d.heard[2]), [1, 3])
                self.assertEqual(d.bins.series()[0]["frames"], 2)
                self.assertEqual(d.bins.series()[1]["losses"],
                                 {"collision": 1})

    def test_a_log_read_as_it_grows_gives_the_same_frames(self):
        whole = text(flood_log())
        at_once = model.RunData()
        at_once.feed(whole)
        for step in (1, 7, 100):
            with self.subTest(step=step):
                growing = model.RunData()
                for i in range(0, len(whole), step):
                    growing.feed(whole[i:i + step])
                self.assertEqual(growing.frames, at_once.frames)

    def test_lines_it_cannot_use_are_skipped(self):
        orphan = rx(tx(9, 9, 5, 6, frame=99), 1, "ok")
        d = model.RunData()
        d.feed(b"not json\n{\"event\":\"other\"}\n\n" + text([orphan] + flood_log()))
        self.assertEqual(len(d.frames), 4)
        self.assertNotIn(9, d.counters)

    def test_journey_and_names_from_the_packet_identity(self):
        d = model.RunData()
        d.feed(text(flood_log()))
        for key in ("2", "AA"):
            with self.subTest(key=key):
                h, frames = d.journey(key)
                self.assertEqual((h, [f["id"] for f in frames]), ("AA", ["1", "2", "3"]))
        # Only the originator's own advert names a node; relays carry its name too.
        self.assertEqual(d.nodes[1]["name"], "one")
        self.assertEqual(d.nodes[1]["key"], "0102A0B0")
        self.assertEqual(d.nodes[2]["name"], "")
        old = model.RunData()
        old.feed(text(old_log()))
        self.assertEqual([f["id"] for f in old.journey("2:1:1600000")[1]], ["2:1:1600000"])

    def test_frames_on_air_in_a_window(self):
        d = model.RunData()
        d.feed(text(flood_log()))
        for a, b, want in ((0, 999_999, []), (1_500_000, 1_500_000, ["1"]),
                           (1_550_000, 1_590_000, []), (2_000_000, 2_200_000, ["2", "3"]),
                           (0, 10_000_000, ["1", "2", "3", "4"])):
            with self.subTest(window=(a, b)):
                self.assertEqual([f["id"] for f in d.frames_between(a, b)], want)

    def test_page_frames_keep_heard_receivers_only(self):
        d = model.RunData()
        d.feed(text(flood_log()))
        f = server.frame_for_page(d.frames[0])
        self.assertEqual((f["rx"], f["heard"], f["unheard"], f["hops"]),
                         ([[2, "ok", -5.0]], 1, 1, 0))

    def test_worlds_in_metres_and_degrees(self):
        geo = "\n".join(f"[[node]]\nid = {i}\nlat_deg = {lat}\nlon_deg = {lon}\n"
                        for i, lat, lon in ((1, 45.0, 7.0), (2, 45.0, 7.01), (3, 45.01, 7.0)))
        with tempfile.TemporaryDirectory() as d:
            for label, body, check in (
                    ("metres", WORLD, lambda n: (n[4]["x"], n[4]["y"], n[1]["name"]) ==
                     (800.0, 400.0, "one")),
                    ("degrees", geo, lambda n: n[2]["x"] > n[1]["x"] and
                     abs(n[2]["y"] - n[1]["y"]) < 1e-6 and n[3]["y"] > n[1]["y"] and
                     abs((n[3]["y"] - n[1]["y"]) - 1112) < 2 and
                     abs((n[2]["x"] - n[1]["x"]) - 786) < 2)):
                with self.subTest(world=label):
                    path = os.path.join(d, f"{label}.toml")
                    with open(path, "w") as f:
                        f.write(body)
                    self.assertTrue(check(model.read_world(path)))

    def test_link_table_of_the_ether(self):
        out = ("1 -> 2: 400.0 m, path loss 148.21 dB, RSSI -126.21 dBm at 22.0 dBm, "
               "SNR -6.21 dB, floor -10.0 dB at SF8: decodes, margin 3.79 dB\n"
               "ether: 1 links\n")
        self.assertEqual(model.links_from_print(out),
                         [{"from": 1, "to": 2, "rssi_dbm": -126.21, "snr_db": -6.21}])


class ReportFiguresTest(unittest.TestCase):
    def run_dir(self, records):
        d = tempfile.mkdtemp(prefix="tilvar-view-report-")
        self.addCleanup(lambda: __import__("shutil").rmtree(d, ignore_errors=True))
        with open(os.path.join(d, "world.toml"), "w") as f:
            f.write(WORLD)
        with open(os.path.join(d, "outcomes.jsonl"), "wb") as f:
            f.write(text(records))
        return d

    def test_a_flood_worked_out_by_hand(self):
        figs = report.figures(report.load(self.run_dir(flood_log())))
        self.assertEqual([(f["packet"], f["reached"], f["max_hops"], f["transmissions"])
                          for f in figs["floods"]], [("AA", 2, 2, 3)])
        self.assertAlmostEqual(figs["floods"][0]["delivery_ratio"], 2 / 3)
        # 2 relays 100 ms after it heard 1; 3 relays 50 ms after it first heard 2.
        self.assertEqual(sorted(figs["relay_delays_ms"]), [50.0, 100.0])
        self.assertEqual(figs["losses"], {"below_sensitivity": 1, "collision": 1})
        self.assertEqual(figs["links_used"], [[1, 2, 1], [2, 1, 1], [2, 3, 1], [3, 2, 1],
                                              [4, 3, 1]])
        # Node 4 was busy with the collided frame and its own: 0.7 of the 2.2 s run.
        self.assertAlmostEqual(figs["per_node"][4]["utilisation"], 0.7 / 2.2)
        self.assertAlmostEqual(figs["per_node"][3]["airtime_s"], 0.5)

    def test_without_packet_identity_every_transmission_is_its_own_packet(self):
        figs = report.figures(report.load(self.run_dir(old_log())))
        self.assertEqual([(f["origin"], f["reached"], f["max_hops"]) for f in figs["floods"]],
                         [(1, 1, 1), (2, 2, 1), (3, 1, 1), (4, 1, 1)])
        self.assertEqual(figs["relay_delays_ms"], [])


if __name__ == "__main__":
    unittest.main()
