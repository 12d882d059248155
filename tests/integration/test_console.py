"""One repeater process: the console byte stream, framed commands and their replies."""

import os
import random
import re
import socket
import subprocess
import time
import unittest

from quorrel import testing as sim
from quorrel.testing import SimTestCase


class ConsoleTest(SimTestCase):
    def setUp(self):
        super().setUp()
        self.ether = self.start_ether()
        self.node = self.start_node(1, self.ether)

    def test_command_replies(self):
        n = self.node
        key = n.cmd("get public.key")
        self.assertRegex(key, r"^> [0-9A-F]{64}$")
        # The log names the same identity.
        self.assertIn("Repeater ID: " + key[2:], self.log_of(n))
        cases = [
            ("ver", "v1.17.1 (Build: 14 Aug 2026)"),
            ("get name", "> Repeater"),
            ("set name alpha", "OK"),
            ("get name", "> alpha"),
            ("neighbors", "-none-"),
            ("advert.zerohop", "OK - zerohop advert sent"),
            ("advert", "OK - Advert sent"),
            ("clear stats", "(OK - stats reset)"),
            ("discover.neighbors now", "Err - discover.neighbors has no options"),
            ("discover.neighbors", "OK - Discover sent"),
            ("setperm 0011", "Err - bad params"),
            ("setperm 001 3", "Err - bad pubkey"),
            ("ab|ver", "ab|v1.17.1 (Build: 14 Aug 2026)"),
            ("verbose", "v1.17.1 (Build: 14 Aug 2026)"),
            ("board", "quorrel SX1262"),
            ("advert.zerohopX", "OK - Advert sent"),
            ("advertise", "OK - Advert sent"),
            ("clock sync", "ERR: clock cannot go backwards"),
            ("time 0", "(ERR: clock cannot go backwards)"),
            ("tempradio", "Unknown command"),
            ("tempradio 869.5,62.5,8,5,0", "Error, invalid params"),
            ("tempradio 869.5,62.5,264,5,30", "Error, invalid params"),
            ("tempradio 869.5,62.5,8,5,30", "OK - temp params for 30 mins"),
            ("neighbor.remove abc", "ERR: bad pubkey"),
            ("neighbor.remove ab", "OK"),
            ("powersaving on", "Board not supported"),
            ("powersaving off", "off"),
            ("powersaving", "off"),
            ("log start", "   logging on"),
            ("log stop", "   logging off"),
            ("log erase", "   log erased"),
            ("log", "   EOF"),
            ("erase now", "Unknown command"),
            ("sensor list", "no custom var"),
            ("sensor get x", "null"),
            ("sensor set x 1", "can't find custom var"),
            ("start ota", "Error"),
            ("region", "*^ F\n"),
            ("region list allowed", "*"),
            ("region put eu", "OK - (flood allowed)"),
            ("region list allowed", "*,eu"),
            ("region list denied", "-none-"),
            ("nonsense", "Unknown command"),
        ]
        for line, reply in cases:
            with self.subTest(line=line):
                self.assertEqual(n.cmd(line), reply)
        self.assertRegex(n.cmd("clock"), r"^\d\d:\d\d - \d+/\d+/\d+ UTC$")
        self.assertRegex(n.cmd("get prv.key"), r"^> [0-9A-F]{128}$")

    def test_typed_lines_and_frames_share_the_interpreter(self):
        n = self.node
        n.send_raw(b"set name typed\r\n")
        self.assertEqual(n.wait_for("get name", lambda r: r == "> typed", timeout=5), "> typed")
        # Slow bytes across many passes still make one command.
        for ch in b"set name slow\r":
            n.send_raw(bytes([ch]))
            self.advance(self.ether, 0.02)
        self.assertEqual(n.wait_for("get name", lambda r: r == "> slow", timeout=5), "> slow")
        # The echo and the reply line come back on the same stream.
        n.send_raw(b"ver\r\n")
        expected = b"ver\r\n  -> v1.17.1 (Build: 14 Aug 2026)\r\n"
        deadline = time.time() + 5
        while expected not in n._buf and time.time() < deadline:
            n.sock.settimeout(0.5)
            try:
                n._buf += n.sock.recv(4096)
            except socket.timeout:
                pass
        # CR is echoed like any byte, then a line feed ends the line; LF is dropped.
        self.assertIn(expected, n._buf)

    def test_a_line_of_159_characters_runs_without_a_carriage_return(self):
        n = self.node
        line = "set owner.info " + "a" * 144
        self.assertEqual(len(line), 159)
        n.send_raw((line + "bbb\r").encode())  # the rest starts the next line
        reply = n.wait_for("get owner.info", lambda r: r.startswith("> a"), timeout=5)
        self.assertEqual(reply, "> " + "a" * 119)  # the field keeps 119 characters

    def test_bad_input_never_stops_the_node(self):
        n = self.node
        rng = random.Random(7)
        junk = bytes(rng.randrange(256) for _ in range(4000))
        n.send_raw(junk)
        n.send_raw(sim.MAGIC + b"\x09\x00")  # a frame cut short, abandoned after a stall
        n.send_raw(sim.MAGIC[:2] + b"plain")  # a false start
        self.advance(self.ether, 1.2)
        # A 5000-byte frame is consumed whole and refused.
        n.send_raw(sim.MAGIC + b"\x0b" + (5000).to_bytes(2, "big") + b"x" * 5000)
        n.send_raw(b"\r")  # ends whatever typed line the junk left open
        self.assertEqual(n.cmd("ver"), "v1.17.1 (Build: 14 Aug 2026)")
        self.assertIsNone(n.proc.poll())

    def test_two_frames_in_one_write_are_answered_in_order(self):
        n = self.node
        a = b"get name"
        b = b"ver"
        n.send_raw(sim.MAGIC + b"\x21" + len(a).to_bytes(2, "big") + a +
                   sim.MAGIC + b"\x22" + len(b).to_bytes(2, "big") + b)
        first = second = None
        deadline = time.time() + 5
        while second is None and time.time() < deadline:
            frame = n._take_frame()
            if frame is None:
                n.sock.settimeout(0.5)
                try:
                    n._buf += n.sock.recv(4096)
                except socket.timeout:
                    pass
                continue
            if first is None:
                first = frame
            else:
                second = frame
        self.assertEqual(first, (0x21, b"> Repeater"))
        self.assertEqual(second, (0x22, b"v1.17.1 (Build: 14 Aug 2026)"))

    def test_statistics_have_their_json_shape(self):
        import json
        n = self.node
        self.advance(self.ether, 1.1)
        core = json.loads(n.cmd("stats-core"))
        self.assertEqual(list(core), ["battery_mv", "uptime_secs", "errors", "queue_len"])
        self.assertEqual(core["battery_mv"], 4200)
        self.assertGreaterEqual(core["uptime_secs"], 1)
        radio = json.loads(n.cmd("stats-radio"))
        self.assertEqual(list(radio),
                         ["noise_floor", "last_rssi", "last_snr", "tx_air_secs", "rx_air_secs"])
        self.assertLess(radio["noise_floor"], 0)
        packets = json.loads(n.cmd("stats-packets"))
        self.assertEqual(list(packets), ["recv", "sent", "flood_tx", "direct_tx", "flood_rx",
                                         "direct_rx", "recv_errors"])

    def test_banner(self):
        self.node.cmd("ver")  # start-up is over once commands run
        log = self.log_of(self.node)
        for pattern in [r"^Portduino is starting, VFS root at .*node1$",
                        r"^Tilvar: \S+$", r"^commit: \S+$", r"^built: .* UTC$",
                        r"^board: quorrel SX1262$", r"^filesystem: .*node1$",
                        r"^firmware: \(unpackaged\)$",
                        rf"^node: 1 at 127.0.0.1:{self.node.station_port}, ether {re.escape(self.ether.addr)}$",
                        r"^radio: sx1262, max \? dBm at the connector, front end none$"]:
            self.assertRegex(log, re.compile(pattern, re.MULTILINE))

    def test_banner_with_board_and_firmware(self):
        other = self.start_node(2, self.ether, env={
            "TILVAR_SIM_FIRMWARE": "tilvar-test-1",
            "QUORREL_BOARD": '{"chip": "sx1262", "max_dbm": 22  , "fem_part": "none"}'})
        other.cmd("ver")
        log = self.log_of(other)
        self.assertIn("firmware: tilvar-test-1\n", log)
        self.assertIn("radio: sx1262, max 22 dBm at the connector, front end none\n", log)

    def test_reboot_ends_the_process_with_status_0(self):
        n = self.node
        n.sock.sendall(sim.MAGIC + b"\x01\x00\x06reboot")
        self.assertEqual(n.proc.wait(10), 0)


class StartupFailureTest(SimTestCase):
    """Start-up that fails before the node takes part in the mesh, timed on the host clock."""

    clock = "real"

    def run_repeater(self, env):
        full = dict(os.environ)
        full.update(env)
        exe = os.path.join(sim.build_dir(), "bin", "repeater")
        return subprocess.run([exe, "--fsdir", os.path.join(self.run_dir, "n")], env=full,
                              capture_output=True, timeout=20, stdin=subprocess.DEVNULL)

    def test_no_ether_gives_the_message_and_status_1(self):
        port = self.port()  # nothing listens there
        started = time.monotonic()
        r = self.run_repeater({"QUORREL_ETHER": f"127.0.0.1:{port}", "QUORREL_NODE_ID": "3"})
        self.assertEqual(r.returncode, 1)
        self.assertIn(f"[kivra] could not open the link to the ether at 127.0.0.1:{port}\n",
                      r.stderr.decode())
        self.assertLess(time.monotonic() - started, 10)

    def test_unset_ether_is_named_none(self):
        env = {k: v for k, v in os.environ.items() if k != "QUORREL_ETHER"}
        exe = os.path.join(sim.build_dir(), "bin", "repeater")
        r = subprocess.run([exe, "--fsdir", os.path.join(self.run_dir, "n")], env=env,
                           capture_output=True, timeout=20, stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 1)
        self.assertIn("[kivra] could not open the link to the ether at (none)\n", r.stderr.decode())

    def test_bad_console_address(self):
        ether = self.start_ether()
        for value in ["localhost:4000", "4000"]:
            with self.subTest(value=value):
                r = self.run_repeater({"QUORREL_ETHER": ether.addr,
                                       "TILVAR_SERIAL_LISTEN": value})
                self.assertEqual(r.returncode, 1)
                self.assertIn(f"serial: TILVAR_SERIAL_LISTEN={value} is not addr:port",
                              r.stdout.decode() + r.stderr.decode())


if __name__ == "__main__":
    unittest.main()
