"""Captures that Wireshark can take apart: two repeaters exchange adverts and relay a flood, and
a station sends frames of arbitrary bytes (many of them malformed) to a listener. tshark with
tools/wireshark/tilvar.lua must decode every record as the ether's own outcome log describes the
same frame, in both capture modes, and show the malformed ones as malformed."""

import hashlib
import json
import os
import random
import struct
import subprocess
import tempfile
import unittest

from quorrel import testing as sim
from quorrel.testing import SimTestCase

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
    """tshark's reading of every record: field -> its values joined by ",", "" when absent.
    JSON, since a field may hold any text (an advert name with a line feed, say)."""
    cmd = ["tshark", "-X", f"lua_script:{LUA}", "-r", path, "-T", "json"]
    for f in FIELDS:
        cmd += ["-e", f]
    out = subprocess.run(cmd, capture_output=True, text=True)
    records = []
    for pkt in json.loads(out.stdout or "[]"):
        layers = pkt["_source"]["layers"]
        records.append({f: ",".join(layers.get(f, [])) for f in FIELDS})
    return out, records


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
        jam = subprocess.Popen([os.path.join(sim.build_dir(), "bin", "sim_test_jammer"),
                                ether.addr, str(JAMMER), str(LISTENER), "--len", "40",
                                "--count", "24"], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
        if ether.virtual:
            ether.drive(jam)
        _, jam_err = jam.communicate(timeout=60)
        self.assertEqual(jam.returncode, 0, jam_err)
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


def expected(frame):
    """(malformed, packet hash hex) of a frame, by the layout's rules: the test's own oracle."""
    if not frame or frame[0] >> 6:
        return True, None
    route, ptype, at = frame[0] & 3, (frame[0] >> 2) & 15, 1
    if route in (0, 3):
        if len(frame) < 5:
            return True, None
        at = 5
    if at >= len(frame):
        return True, None
    plb = frame[at]
    size, count = (plb >> 6) + 1, plb & 63
    at += 1
    if size == 4 or size * count > 64 or len(frame) - at < size * count:
        return True, None
    payload = frame[at + size * count:]
    if len(payload) > 184:
        return True, None
    data = bytes([ptype]) + (bytes([plb, 0]) if ptype == 9 else b"") + payload
    return ptype == 4 and len(payload) < 100, hashlib.sha256(data).hexdigest()[:16]


class ArbitraryBytesTest(unittest.TestCase):
    """Frames of arbitrary bytes in a classic pcap: tshark never fails on them, marks exactly the
    malformed ones, and hashes the rest as the layout says."""

    def test_arbitrary_frames(self):
        rng = random.Random(16)
        frames = []
        for i in range(2000):
            n = rng.choice([0, 1, 2, 3, 5, 6, rng.randrange(256), rng.randrange(256)])
            b = bytearray(rng.getrandbits(8) for _ in range(n))
            if n and i % 2:
                b[0] &= 0x3F  # version 0, so that the rest of the layout is reached
            if n > 1 and i % 3:
                b[1] &= 0x3F if b[0] & 3 in (1, 2) else 0xFF
            frames.append(bytes(b))
        loratap = bytes([0, 0, 0, 15]) + struct.pack(">I", 869618000) + bytes(
            [0, 8, 100, 255, 100, 0xE3, 0x12])
        with tempfile.NamedTemporaryFile(suffix=".pcap", delete=False) as f:
            f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 270))
            for i, frame in enumerate(frames):
                rec = loratap + frame
                f.write(struct.pack("<IIII", 1700000000 + i, 0, len(rec), len(rec)) + rec)
            path = f.name
        self.addCleanup(os.unlink, path)
        out, records = tshark(path)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(len(records), len(frames))
        well_formed = 0
        for frame, rec in zip(frames, records):
            what = f"{frame.hex()}: {rec}"
            self.assertNotIn("Lua Error", rec["_ws.expert.message"], what)
            bad, h = expected(frame)
            self.assertEqual(rec["_ws.malformed"] != "", bad, what)
            self.assertEqual(rec["tilvar.hash"].replace(":", ""), h or "", what)
            well_formed += 0 if bad else 1
        self.assertGreater(well_formed, 100)


if __name__ == "__main__":
    unittest.main()
