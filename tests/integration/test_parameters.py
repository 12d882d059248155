"""Parameters and regions through a running node's framed console."""

import os
import unittest

from quorrel.testing import SimTestCase

# (command, exact reply), in order: later rows see what earlier rows set.
PARAMETER_ROWS = [
    ("get dutycycle", "> 50.0%"),
    ("set dutycycle 45", "OK - 45.0%"),
    ("set dutycycle 0.5", "ERROR: dutycycle must be 1-100"),
    ("get af", "> 1.2222222"),
    ("set af 1", "OK"),
    ("get int.thresh", "> 0"),
    ("get cad", "> off"),
    ("set cad onion", "OK"),
    ("get cad", "> on"),
    ("set cad yes", "OK"),
    ("get cad", "> off"),
    ("set agc.reset.interval 10", "OK - interval rounded to 8"),
    ("get agc.reset.interval", "> 8"),
    ("set advert.interval 59", "Error: interval range is 60-240 minutes"),
    ("set advert.interval 241", "Error: interval range is 60-240 minutes"),
    ("set advert.interval 61", "OK"),
    ("get advert.interval", "> 60"),
    ("set advert.interval 0", "OK"),
    ("set flood.advert.interval 2", "Error: interval range is 3-168 hours"),
    ("set flood.advert.interval 169", "Error: interval range is 3-168 hours"),
    ("set flood.advert.interval 0", "OK"),
    ("set flood.max 65", "Error, max 64"),
    ("set flood.max 300", "Error, max 64"),
    ("set flood.max 64", "OK"),
    ("get flood.max", "> 64"),
    ("set path.hash.mode 3", "Error, must be 0,1, or 2"),
    ("set path.hash.mode 2", "OK"),
    ("get path.hash.mode", "> 2"),
    ("set name a:b", "Error, bad chars"),
    ("set name " + "n" * 40, "OK"),
    ("get name", "> " + "n" * 31),
    ("set owner.info line1|line2", "OK"),
    ("get owner.info", "> line1|line2"),
    ("get tx", "> 22"),
    ("get txpower", "??: txpower"),
    ("get txdelay", "> 0.5"),
    ("set txdelay 3", "Error, must be 0-2"),
    ("set radio 869.5,62.5,8", "Error, invalid radio params"),
    ("get radio", "> 869.6179809,62.5,8,5"),
    ("set radio 869.5,62.5,8,5", "OK - reboot to apply"),
    ("get radio", "> 869.5,62.5,8,5"),
    ("get extra.sf", "No extra SF configured"),
    ("get adc.multiplier", "Error: unsupported"),
    ("set repeat off", "OK - repeat is now OFF"),
    ("get repeat", "> off"),
    ("set repeat on", "OK - repeat is now ON"),
    ("set loop.detect strict", "OK"),
    ("get loop.detect", "> strict"),
    ("set loop.detect sometimes", "Error, must be: off, minimal, moderate, or strict"),
    ("get role", "> repeater"),
    ("get bridge.type", "> none"),
    ("get bootloader.ver", "Error: unsupported"),
    ("get pwrmgt.support", "> unsupported"),
    ("get pwrmgt.source", "ERROR: Power management not supported"),
    ("get pwrmgt.bootreason", "> Reset: Not available; Shutdown: Not available"),
    ("set freq 869.5", "OK - reboot to apply"),
    ("set nosuch 1", "unknown config: nosuch 1"),
    ("get nosuch", "??: nosuch"),
]

REGION_ROWS = [
    ("region put eu", "OK - (flood allowed)"),
    ("region put de eu", "OK - (flood allowed)"),
    ("region put fr nowhere", "Err - unknown parent"),
    ("region denyf de", "OK"),
    ("region get de", " de (eu) "),
    ("region allowf de", "OK"),
    ("region get de", " de (eu) F"),
    ("region home de", " home is now de"),
    ("region home", " home is de"),
    ("region default eu", " default scope is now eu"),
    ("region default", " default scope is eu"),
    ("region list allowed", "*,eu,de"),
    ("region remove eu", "Err - not empty"),
    ("region remove xx", "Err - not found"),
    ("region denyf zz", "Err - unknown region"),
    ("region frob", "Err - ??"),
    ("region list other", "Err - use 'allowed' or 'denied'"),
    ("region save", "OK"),
]


class ParameterTest(SimTestCase):
    def setUp(self):
        super().setUp()
        self.ether = self.start_ether()

    def run_rows(self, node, rows):
        for line, reply in rows:
            with self.subTest(line=line):
                self.assertEqual(node.cmd(line), reply)

    def test_get_and_set_rows(self):
        self.run_rows(self.start_node(1, self.ether), PARAMETER_ROWS)

    def test_region_rows_and_they_survive_a_restart(self):
        node = self.start_node(1, self.ether)
        self.run_rows(node, REGION_ROWS)
        tree = node.cmd("region")
        node.stop()
        self._procs.remove(node)
        again = self.start_node(1, self.ether)
        self.assertEqual(again.cmd("region"), tree)
        self.assertEqual(again.cmd("region default"), " default scope is eu")

    def test_set_prv_key_then_a_restart_changes_the_identity(self):
        node = self.start_node(1, self.ether)
        old = node.cmd("get public.key")
        self.assertEqual(node.cmd("set prv.key 00"), "Error, bad key")
        self.assertEqual(node.cmd("set prv.key " + "0" * 128), "Error, bad key")
        # A key of another node: take node 2's private key.
        other = self.start_node(2, self.ether)
        prv = other.cmd("get prv.key")[2:]
        other_pub = other.cmd("get public.key")[2:]
        reply = node.cmd("set prv.key " + prv)
        self.assertEqual(reply, "OK, reboot to apply! New pubkey: " + other_pub)
        self.assertEqual(node.cmd("get public.key"), old)  # the running identity stays
        node.stop()
        self._procs.remove(node)
        again = self.start_node(1, self.ether)
        self.assertEqual(again.cmd("get public.key"), "> " + other_pub)

    def test_a_change_that_cannot_be_saved_is_refused_and_not_stored_later(self):
        node = self.start_node(1, self.ether)
        self.assertEqual(node.cmd("set name First"), "OK")
        prefs = os.path.join(node.root, "prefs.json")
        # A directory where the file belongs: every replace of it fails.
        os.remove(prefs)
        os.mkdir(prefs)
        self.assertEqual(node.cmd("set name Second"), "Error, save failed")
        self.assertEqual(node.cmd("get name"), "> First")
        self.assertEqual(node.cmd("region save"), "Err - save failed")
        os.rmdir(prefs)
        self.assertEqual(node.cmd("set cad on"), "OK")
        node.stop()
        self._procs.remove(node)
        again = self.start_node(1, self.ether)
        self.assertEqual(again.cmd("get name"), "> First")
        self.assertEqual(again.cmd("get cad"), "> on")


if __name__ == "__main__":
    unittest.main()
