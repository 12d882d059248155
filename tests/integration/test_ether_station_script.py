"""The scripted station's liveness: it heartbeats at the interval the ether announced in
JOIN_ACK, and only once a direction has been quiet that long.

The test plays the ether on a socket of its own, so that it sees every datagram the station
sends and when.
"""

import socket
import struct
import threading
import time
import unittest

from ether_station import AirConfig, EtherStation, HEARTBEAT, JOIN, JOIN_ACK, RADIO_STATE, VERSION
from quorrel import testing as sim


class FakeEther:
    def __init__(self, port, heartbeat_ms):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", port))
        self.addr = f"127.0.0.1:{port}"
        self.heartbeat_ms = heartbeat_ms

    def next(self, timeout=10.0):
        """(kind, bytes, monotonic seconds when read) of the station's next datagram."""
        self.sock.settimeout(timeout)
        data, peer = self.sock.recvfrom(2048)
        self.peer = peer
        return data[1], data, time.monotonic()

    def answer_join(self, join):
        _, _, node, session, _ = struct.unpack("<BBiQQ", join)
        ack = struct.pack("<BBiQQHIQBQQq", VERSION, JOIN_ACK, node, session, 7,
                          self.heartbeat_ms, 3 * self.heartbeat_ms, 0, 0, 0, 0, 0)
        self.sock.sendto(ack, self.peer)

    def close(self):
        self.sock.close()


class EtherStationScriptTest(unittest.TestCase):
    def test_heartbeats_follow_the_announced_interval_on_a_quiet_link(self):
        ports = sim.default_ports()
        cases = [300, 700]  # heartbeat_ms in JOIN_ACK
        for heartbeat_ms in cases:
            with self.subTest(heartbeat_ms=heartbeat_ms):
                ether = FakeEther(ports.take(), heartbeat_ms)
                self.addCleanup(ether.close)
                kinds = []
                acked = []

                def join():
                    kind, data, _ = ether.next()
                    self.assertEqual(kind, JOIN)
                    acked.append(time.monotonic())
                    ether.answer_join(data)

                t = threading.Thread(target=join)
                t.start()
                station = EtherStation(ether.addr, 100, AirConfig(), local_port=ports.take())
                self.addCleanup(station.close)
                t.join()
                kind, _, _ = ether.next()
                self.assertEqual(kind, RADIO_STATE)
                # The ether stays silent after its JOIN_ACK: the heartbeats come one interval
                # apart from it, never sooner (the old fixed half second would).
                interval = heartbeat_ms / 1000.0
                for k in (1, 2):
                    kind, _, at = ether.next()
                    kinds.append(kind)
                    self.assertGreaterEqual(at, acked[0] + k * interval)
                self.assertEqual(kinds, [HEARTBEAT, HEARTBEAT])


if __name__ == "__main__":
    unittest.main()
