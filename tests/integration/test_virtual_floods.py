"""No lost frame: 5 000 floods through one repeater in virtual time. A protocol-level station
sends a flood every 1.5 simulated seconds at exact moments; the repeater, with its relay delays
at 0, must relay every one that the ether records as received intact."""

import os
import random
import socket
import struct
import unittest

from quorrel import testing as sim
from quorrel.testing import SimTestCase

FLOODS = 5000
SPACING_US = 1500000
FIRST_US = 20000000
VERSION = 4
JOIN, JOIN_ACK, WAIT, GRANT, RADIO_STATE, TX_START = 1, 2, 7, 9, 10, 11
NEVER = (1 << 64) - 1
# The repeater's own channel: 869.618 MHz, 62.5 kHz (code 3), SF8, CR 4/5, CRC on, sync 0x12,
# 16 preamble symbols.
CFG = struct.pack("<IBBBBHHB", 869618000, 0x03, 8, 1, 0x08, 0x1424, 16, 0xFF)
GROUP_TEXT_FLOOD = 1 | (5 << 2)


class InjectingStation:
    """Joins the ether and sends each planned frame when granted its moment."""

    def __init__(self, ether_addr, node, local_port):
        host, port = ether_addr.rsplit(":", 1)
        self.ether = (host, int(port))
        self.node = node
        self.session = 0x5EED0000 + node
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", local_port))
        self.sock.settimeout(1.0)
        self.seq = 0

    def send(self, kind, body):
        self.sock.sendto(bytes([VERSION, kind]) + body, self.ether)

    def join(self):
        self.send(JOIN, struct.pack("<iQQ", self.node, self.session, 0))
        while True:
            data = self.sock.recv(2048)
            if data[1] == JOIN_ACK:
                return

    def idle_radio(self):
        self.send(RADIO_STATE, struct.pack("<iQIQBb", self.node, self.session, 0, 0, 0, 22) + CFG)

    def wait(self, until_us):
        self.send(WAIT, struct.pack("<iQQ", self.node, self.session, until_us))

    def transmit(self, start_us, payload):
        self.seq += 1
        body = struct.pack("<iQIIQIb", self.node, self.session, self.seq, 0, start_us, 0, 22)
        self.send(TX_START, body + CFG + bytes([len(payload)]) + payload)

    def play(self, plan, ether_proc):
        """plan: sorted (start_us, frame), the station waiting for the first already; returns
        how many were sent when the ether has ended."""
        i = 0
        while ether_proc.poll() is None:
            try:
                data = self.sock.recv(2048)
            except socket.timeout:
                continue
            if len(data) < 2 or data[0] != VERSION or data[1] != GRANT:
                continue
            now = struct.unpack_from("<iQQ", data, 2)[2]
            while i < len(plan) and plan[i][0] <= now:
                self.transmit(plan[i][0], plan[i][1])
                i += 1
            self.wait(plan[i][0] if i < len(plan) else NEVER)
        return i


class VirtualFloodsTest(SimTestCase):
    def test_every_intact_reception_is_relayed(self):
        log = os.path.join(self.run_dir, "outcomes.jsonl")
        end_s = (FIRST_US + FLOODS * SPACING_US) / 1e6 + 5
        ether = sim.Ether(self.run_dir, clock="virtual", seed=5, wait_for=2, stop_at=end_s,
                          paused=True,
                          extra_args=("--outcome-log", log, "--station-timeout-ms", "3600000"))
        self._procs.append(ether)
        repeater = self.start_node(2, ether, boot_s=None)  # time waits for the injector
        rng = random.Random(1)
        plan = []
        for k in range(FLOODS):
            body = bytes([0x2A]) + bytes(rng.randrange(256) for _ in range(18))
            plan.append((FIRST_US + k * SPACING_US, bytes([GROUP_TEXT_FLOOD, 0]) + body))
        injector = InjectingStation(ether.addr, 1, self.port())
        injector.join()
        injector.idle_radio()
        injector.wait(plan[0][0])
        # The repeater starts up in simulated time; then its relay delays go to 0.
        ether.run_until(5)
        for setting in ("txdelay 0", "rxdelay 0", "direct.txdelay 0"):
            self.assertTrue(repeater.cmd(f"set {setting}").startswith("OK"), setting)
        ether.resume()
        self.assertEqual(injector.play(plan, ether.proc), FLOODS)
        self.assertEqual(ether.proc.returncode, 0)

        outcomes = sim.read_outcomes(log)
        intact = [o for o in outcomes
                  if o["event"] == "rx" and o["tx_node"] == 1 and o["rx_node"] == 2
                  and o["outcome"] == "ok"]
        relays = [o for o in outcomes if o["event"] == "tx" and o["node"] == 2
                  and o["len"] == len(plan[0][1]) + 1]
        self.assertGreater(len(intact), FLOODS * 0.9, "most floods reach the repeater intact")
        self.assertEqual(len(relays), len(intact), "every intact flood is relayed")


if __name__ == "__main__":
    unittest.main()
