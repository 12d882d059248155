"""Thousands of floods through one repeater: every frame the ether delivered to it intact is
relayed, and its counters account for every frame it was told of.

A scripted station (ether_station.py) sends one unique flood at a time, at moments chosen
against the repeater's own transmissions: right after one ends (0 to 50 ms later), while the
repeater still holds an earlier flood for its receive delay, and right after a frame that was
cut inside its header. Nothing else transmits but the
repeater, so frames cannot collide; a frame that starts while the repeater is not listening is
logged so by the ether and is not judged. Only the ether's outcome log says which frames the
repeater should have had.
"""

import json
import os
import re
import struct
import time

from quorrel import testing as sim
from ether_station import AirConfig, EtherStation, mono_us
from quorrel.testing import SimTestCase

REPEATER = 1
SENDER = 100
FRAMES = int(os.environ.get("TILVAR_RELAY_FRAMES", "5000"))

# Start of the next flood after the end of the repeater's last transmission, µs: inside its
# turnaround, just after it, and comfortably later.
AFTER_OWN_TX_US = [0, 300, 700, 1000, 1500, 2000, 3000, 5000, 10000, 20000, 50000]
# Gap between two floods when the second goes while the first is held for its receive delay.
DURING_DELAY_GAP_US = [1000, 3000, 8000, 20000]

HEADER_FLOOD_TXT = (2 << 2) | 1  # a text message, flooded, payload version 1


def read_json(path):
    try:
        with open(path) as f:
            return json.loads(f.read())
    except (OSError, ValueError):
        return {}


def sleep_until(t_us):
    left = t_us - mono_us()
    if left > 0:
        time.sleep(left / 1e6)


class RelayAccountingTest(SimTestCase):
    # Its station script keeps the host's time: the long real-time run.
    clock = "real"

    def test_every_intact_delivery_is_relayed(self):
        outcome_log = os.path.join(self.run_dir, "outcomes.jsonl")
        counters_path = os.path.join(self.run_dir, "kivra-counters.json")
        # A weak link (SNR -4 dB) with a large delay base: every flood is held a while.
        ether = self.start_ether("--outcome-log", outcome_log, "--snr-db", "-4",
                                 "--rssi-dbm", "-100")
        node_counters_path = os.path.join(self.run_dir, "node-counters.json")
        env = {"KIVRA_COUNTERS": counters_path, "TILVAR_COUNTERS": node_counters_path}
        node = self.start_node(REPEATER, ether, env=env)
        for line in ("set radio 869.618,500,7,5", "set rxdelay 20", "set f_txdelay 0.2",
                     "set advert.interval 0", "set flood.advert.interval 0"):
            node.cmd(line)
        node.stop()
        node = self.start_node(REPEATER, ether, env=env)
        own_hash = int(node.cmd("get public.key")[2:4], 16)

        cfg = AirConfig(bw_khz=500.0, sf=7, cr=1)
        station = EtherStation(ether.addr, SENDER, cfg, local_port=self.port())
        self.addCleanup(station.close)

        sent = {}  # seq -> payload
        cut_seqs = set()  # frames cut inside their header on purpose
        relays = set()  # payloads the repeater relayed, as we sent them

        def relay_of(payload):
            def match(f):
                p = f.payload
                return (f.tx_node == REPEATER and len(p) == len(payload) + 1 and p[0] == payload[0]
                        and p[1] == 1 and p[2] == own_hash and p[3:] == payload[2:])
            return match

        def flood(i):
            body = struct.pack("<I", i) + os.urandom(8 + (i * 7) % 40)
            return bytes([HEADER_FLOOD_TXT, 0]) + body

        seen_index = 0
        next_start = mono_us() + 200000
        i = 0
        while i < FRAMES:
            payload = flood(i)
            if i % 10 == 5:
                # A frame cut inside its header first: the repeater's chip flags a header
                # error and listens on; the intact flood that follows must not pay for it.
                sleep_until(next_start)
                cut_seq, cut_start, _ = station.transmit(flood(FRAMES + i), start_us=next_start)
                cut_at = cut_start + int((cfg.preamble + 4.25 + 3) * cfg.symbol_us())
                sleep_until(cut_at)
                station.abort(cut_seq, cut_at)
                cut_seqs.add(cut_seq)
                next_start = max(cut_at + 5000, mono_us())  # never a start in the past
            sleep_until(next_start)
            seq, start, airtime = station.transmit(payload, start_us=next_start)
            sent[seq] = payload
            i += 1
            if i % 4 == 0 and i < FRAMES:
                # The next one goes while the repeater holds this one for its receive delay.
                second = flood(i)
                gap = DURING_DELAY_GAP_US[(i // 4) % len(DURING_DELAY_GAP_US)]
                t = start + airtime + gap
                sleep_until(t)
                seq2, _, _ = station.transmit(second, start_us=t)
                sent[seq2] = second
                i += 1
                waits = [payload, second]
            else:
                waits = [payload]
            last = None
            for p in waits:
                # Relays may come in any order: each search starts where this round began.
                frame, _ = station.wait_frame(relay_of(p), seen_index, timeout=1.0)
                if frame is not None:
                    relays.add(p)
                    if last is None or frame.end_us > last.end_us:
                        last = frame
            seen_index = len(station.frames)
            offset = AFTER_OWN_TX_US[i % len(AFTER_OWN_TX_US)]
            now = mono_us()
            if last is not None and last.end_us + offset >= now:
                next_start = last.end_us + offset
            else:
                # Too late for that moment (a relay that never came): a fresh start, never a
                # start in the past, which the ether would take as a late report.
                next_start = now + 50000
        # Relays that came late still count.
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            time.sleep(0.5)
        for f in station.frames:
            if f.tx_node == REPEATER:
                for p in sent.values():
                    if relay_of(p)(f):
                        relays.add(p)

        stats = json.loads(node.cmd("stats-packets"))
        radio = node.cmd("stats-radio")
        # The dumps trail the node by up to a second: wait until they show what it said.
        deadline = time.monotonic() + 30
        while True:
            counters = read_json(node_counters_path)
            chip = read_json(counters_path)
            if (counters.get("flood_rx") == stats["flood_rx"]
                    and chip.get("rx_done") == counters.get("radio_read")):
                break
            if time.monotonic() > deadline:
                break
            node.cmd("ver")
            time.sleep(0.2)
        node.stop()
        ether.stop()

        rows = sim.read_outcomes(outcome_log)
        own_tx = sorted((r["start_us"], r["end_us"]) for r in rows
                        if r["event"] == "tx" and r["node"] == REPEATER)
        by_outcome = {}
        cut_outcomes = {}
        unexplained = []
        late_not_listening = []
        for r in rows:
            if r["event"] != "rx" or r["tx_node"] != SENDER or r["rx_node"] != REPEATER:
                continue
            if r["seq"] in cut_seqs:
                cut_outcomes[r["outcome"]] = cut_outcomes.get(r["outcome"], 0) + 1
                continue
            by_outcome[r["outcome"]] = by_outcome.get(r["outcome"], 0) + 1
            since = [r["start_us"] - e for s, e in own_tx if e <= r["start_us"]]
            gap = min(since) if since else None
            if r["outcome"] == "ok" and sent[r["seq"]] not in relays:
                unexplained.append((r["seq"], gap))
            if r["outcome"] == "not_listening" and gap is not None and gap >= 10000:
                late_not_listening.append((r["seq"], gap))
        if unexplained and os.environ.get("TILVAR_RELAY_TIMELINE"):
            seq0 = unexplained[0][0]
            s0 = next(r["start_us"] for r in rows if r["event"] == "tx" and r["node"] == SENDER
                      and r["seq"] == seq0)
            for r in rows:
                if r["event"] == "rx" and abs(r["start_us"] - s0) < 600000:
                    print("rx", r["tx_node"], r["seq"], r["rx_node"], r["start_us"] - s0,
                          r["end_us"] - s0, r["outcome"])
        by_gap = {}
        for r in rows:
            if (r["event"] != "rx" or r["tx_node"] != SENDER or r["rx_node"] != REPEATER
                    or r["seq"] in cut_seqs):
                continue
            since = [r["start_us"] - e for s, e in own_tx if e <= r["start_us"]]
            if since and min(since) < 60000:
                bucket = min(AFTER_OWN_TX_US, key=lambda o: abs(o - min(since)))
                by_gap.setdefault(bucket, {}).setdefault(r["outcome"], 0)
                by_gap[bucket][r["outcome"]] += 1
        print("outcomes by start after the end of the repeater's transmission (µs):")
        for bucket in sorted(by_gap):
            print(f"  {bucket:6d}: {by_gap[bucket]}")
        report = (f"frames sent {len(sent)}, at the repeater {by_outcome} (cut on purpose: "
                  f"{cut_outcomes}), relayed "
                  f"{len(relays)}; repeater stats {stats} {radio}")
        print(report)
        print("chip counters", chip)
        print("node counters", counters)
        self.assertGreaterEqual(len(sent), FRAMES)
        self.assertEqual(unexplained, [], f"delivered intact but never relayed "
                         f"(seq, µs since own tx end): {unexplained[:20]}; {report}")
        # Reported, not judged: in real time the node's way back to receive includes being
        # scheduled, which a busy host can hold up beyond 10 ms (on virtual time it cannot).
        print(f"not listening 10 ms or more after its own transmission: {len(late_not_listening)}"
              f" {late_not_listening[:20]}")
        # The counters account for every frame, layer by layer.
        # A frame meant to be cut whose abort came too late (after its end) went out whole.
        ok = by_outcome.get("ok", 0) + cut_outcomes.get("ok", 0)
        self.assertEqual(chip["rx_done"], ok, report)
        self.assertEqual(counters["radio_read"], chip["rx_done"], report)
        # A transmission the dispatcher gave up on (its completion came after the time-out, a
        # host held up) still ends in TxDone, which the next pass takes for a receive event
        # with nothing to read: one read error each.
        gave_up = counters["tx_timeouts"]
        self.assertEqual(counters["radio_read_errors"], chip["rx_done_crc"] + gave_up, report)
        self.assertEqual(counters["radio_events"], chip["rx_done"] + chip["rx_done_crc"] + gave_up,
                         report)
        self.assertEqual(counters["radio_empty"], 0, report)
        self.assertEqual(counters["frames"], counters["radio_read"], report)
        self.assertEqual(counters["parsed"], counters["frames"], report)
        self.assertEqual(stats["flood_rx"], ok, report)
        locked = chip["locks"]
        self.assertEqual(locked, chip["rx_done"] + chip["rx_done_crc"] + chip["header_errors"]
                         + chip["dropped_silent"] + chip["dropped_verdict_late"]
                         + chip["dropped_by_host"] + chip["dropped_vanished"], chip)
        self.assertEqual(chip["dropped_by_host"] + chip["dropped_vanished"], 0, chip)


if __name__ == "__main__":
    import unittest
    unittest.main()
