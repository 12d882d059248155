"""Datagrams the host drops before the ether reads them are not lost in silence: in virtual time
a lost WAIT or GRANT stops time for good, so the ether says so at once and counts them."""

import os
import signal
import socket
import time
import unittest

from quorrel.testing import Ether, SimTestCase

# Far more than the ether's receive buffer (32 MiB asked for) holds while it is stopped.
DATAGRAMS = 60000
SIZE = 1400


class SocketDropTest(SimTestCase):
    clock = "real"

    def test_drops_while_the_ether_is_stopped_are_reported_and_counted(self):
        ether = Ether(self.run_dir, self.ports, control=True)
        self._procs.append(ether)
        ether.proc.send_signal(signal.SIGSTOP)
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.bind(("127.0.0.1", self.port()))
                host, port = ether.addr.rsplit(":", 1)
                junk = bytes(SIZE)  # not a message: counted as malformed once read
                for _ in range(DATAGRAMS):
                    s.sendto(junk, (host, int(port)))
        finally:
            ether.proc.send_signal(signal.SIGCONT)
        # Every datagram is either read (and refused) or counted as dropped, once the ether
        # has caught up with its socket.
        deadline = time.monotonic() + 60
        while True:
            counters = ether.request("counters")["ether"]
            if counters["socket_dropped"] + counters["malformed"] >= DATAGRAMS:
                break
            self.assertLess(time.monotonic(), deadline, counters)
            time.sleep(0.05)
        self.assertGreater(counters["socket_dropped"], 0, counters)
        self.assertEqual(counters["socket_dropped"] + counters["malformed"], DATAGRAMS)
        ether.stop()
        with open(ether.log_path) as f:
            log = f.read()
        self.assertRegex(log, r"ether: the host dropped \d+ datagrams before the ether could "
                              r"read them")
        self.assertIn(f"ether: {counters['socket_dropped']} datagrams dropped by the host", log)


if __name__ == "__main__":
    unittest.main()
