"""Captures that Wireshark can take apart: two repeaters exchange adverts and relay a flood, and
a station sends frames of arbitrary bytes (many of them malformed) to a listener. tshark with
tools/wireshark/tilvar.lua must decode every record as the ether's own outcome log describes the
same frame, in both capture modes, and show the malformed ones as malformed."""

import json
import os
import subprocess
import unittest

import tilvar_sim as sim
from simtest import SimTestCase

LUA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "wireshark",
                   "tilvar.lua")
JAMMER, LISTENER = 6, 7
FIELDS = ["frame.comment", "frame.interface_name", "tilvar.route", "tilvar.payload_type",
          "tilvar.version", "tilvar.path_len", "tilvar.hash_size", "tilvar.path.hop",
          "tilvar.transport_codes", "tilvar.hash", "tilvar.advert.key", "tilvar.advert.name",
          "tilvar.advert.timestamp", "_ws.expert.message", "_ws.malformed"]
ROUTES = ["scoped_flood", "flood", "direct", "scoped_direct"]
TYPES = ["request", "response", "text", "ack", "advert", "group_text", "group_data",
         "anon_request", "path_return", "trace", "multipart", "control", "type12", "type13",
         "type14", "raw"]


def world():
    nodes = [{"id": 1, "x_m": 0, "y_m": 0}, {"id": 2, "x_m": 100, "y_m": 0},
             {"id": JAMMER, "x_m": 0, "y_m": 9000}, {"id": LISTENER, "x_m": 100, "y_m": 9000}]
    links = [{"from": a, "to": b, "blocked": True, "both_ways": True}
             for a in (1, 2) for b in (JAMMER, LISTENER)]
    return nodes, links


def tshark(path):
    cmd = ["tshark", "-X", f"lua_script:{LUA}", "-r", path, "-T", "fields", "-E", "separator=\t",
           "-E", "occurrence=a", "-E", "aggregator=,"]
    for f in FIELDS:
        cmd += ["-e", f]
    out = subprocess.run(cmd, capture_output=True, text=True)
    return out, [dict(zip(FIELDS, line.split("\t"))) for line in out.stdout.splitlines()]


class CaptureTest(SimTestCase):
    def run_world(self, mode):
        nodes, links = world()
        topo = sim.write_topology(os.path.join(self.run_dir, "w.toml"), nodes, links=links)
        self.pcap = os.path.join(self.run_dir, f"{mode}.pcapng")
        self.log = os.path.join(self.run_dir, "outcomes.jsonl")
        ether = self.start_ether("--topology", topo, "--pcap", self.pcap, "--pcap-mode", mode,
                                 "--outcome-log", self.log, "--outcome-log-level", "all")
        repeaters = [self.start_node(i, ether) for i in (1, 2)]
        # 40-byte frames of a running byte pattern: every header byte value in turn, so every
        # route and payload type, well-formed and not.
        jam = subprocess.run([os.path.join(sim.build_dir(), "bin", "sim_test_jammer"),
                              ether.addr, str(JAMMER), str(LISTENER), "--len", "40",
                              "--count", "24"], capture_output=True, text=True)
        self.assertEqual(jam.returncode, 0, jam.stderr)
        for n in repeaters:
            n.wait_for("stats-packets", lambda r: json.loads(r)["sent"] >= 1, timeout=60)
        repeaters[0].cmd("advert")
        repeaters[1].wait_for("stats-packets", lambda r: json.loads(r)["flood_tx"] >= 1,
                              timeout=60)
        ether.stop()
        txs = {o["frame"]: o for o in sim.read_outcomes(self.log) if o["event"] == "tx"}
        out, records = tshark(self.pcap)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertNotIn("Lua: Error", out.stderr)
        return txs, records

    def check_records(self, txs, records):
        seen_types, malformed, adverts, coded = set(), 0, 0, 0
        for rec in records:
            frame = int(rec["frame.comment"].split()[1])  # "frame N from node M ..."
            tx = txs[frame]
            what = f"frame {frame}: {rec}"
            self.assertNotIn("Lua Error", rec["_ws.expert.message"], what)
            # Wireshark's own malformed mark, as for any dissector's malformed packet.
            self.assertEqual(rec["_ws.malformed"] != "", "malformed" in tx, what)
            self.assertEqual(ROUTES[int(rec["tilvar.route"])], tx["route"], what)
            self.assertEqual(TYPES[int(rec["tilvar.payload_type"])], tx["type"], what)
            self.assertEqual(int(rec["tilvar.version"]), tx["version"], what)
            seen_types.add(tx["type"])
            if "malformed" in tx:
                malformed += 1
                self.assertIn("Malformed Tilvar frame: " + tx["malformed"],
                              rec["_ws.expert.message"], what)
                continue
            self.assertNotIn("Malformed", rec["_ws.expert.message"], what)
            self.assertEqual(int(rec["tilvar.path_len"]), len(tx["path"]), what)
            self.assertEqual(int(rec["tilvar.hash_size"]), tx["hash_size"], what)
            hops = [h.replace(":", "") for h in rec["tilvar.path.hop"].split(",") if h]
            self.assertEqual(hops, tx["path"], what)
            codes = [int(c, 16) for c in rec["tilvar.transport_codes"].split(",") if c]
            self.assertEqual(codes, tx.get("transport_codes", []), what)
            coded += 1 if codes else 0
            self.assertEqual(rec["tilvar.hash"].replace(":", ""), tx["hash"], what)
            if tx["type"] == "advert":
                adverts += 1
                self.assertTrue(rec["tilvar.advert.key"].replace(":", "")
                                .startswith(tx["advert_key"]), what)
                self.assertEqual(rec["tilvar.advert.name"], tx.get("advert_name", ""), what)
                self.assertEqual(int(rec["tilvar.advert.timestamp"]), tx["advert_timestamp"],
                                 what)
        self.assertGreater(malformed, 0)
        self.assertGreater(adverts, 0)
        self.assertGreater(coded, 0)
        return seen_types

    def test_reception_mode_one_interface_per_receiver(self):
        txs, records = self.run_world("rx")
        # One record per reception attempt, on the receiver's own interface.
        attempts = [o for o in sim.read_outcomes(self.log) if o["event"] == "rx"
                    and o["outcome"] in ("ok", "collision", "capture_lost", "aborted")]
        self.assertEqual(len(records), len(attempts))
        for rec, o in zip(records, attempts):
            self.assertEqual(rec["frame.comment"].split()[1], str(o["frame"]))
            self.assertTrue(rec["frame.interface_name"].startswith(f"node {o['rx_node']}"), rec)
        names = {r["frame.interface_name"] for r in records}
        self.assertIn(f"node {LISTENER}", names)
        self.check_records(txs, records)

    def test_transmission_mode_one_record_per_frame(self):
        txs, records = self.run_world("tx")
        self.assertEqual([int(r["frame.comment"].split()[1]) for r in records], sorted(txs))
        self.assertEqual({r["frame.interface_name"] for r in records}, {"ether"})
        types = self.check_records(txs, records)
        self.assertIn("advert", types)


if __name__ == "__main__":
    unittest.main()
