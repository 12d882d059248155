"""meshcli on the host clock, as a user runs it against a real-time mesh: the real-time tier."""

import unittest

from quorrel.testing import MeshCliTestCase

ADMIN_PASSWORD = "tamarisk"


class RealTimeTest(MeshCliTestCase):
    clock = "real"

    def test_login_then_status_and_a_command_on_the_host_clock(self):
        alder = self.start_repeater(1, "alder")
        key = self.public_key(alder)
        cli = self.client()
        self.assertTrue(cli.json("login", key, ADMIN_PASSWORD)["is_admin"])
        self.assertEqual(cli.json("status")["status"]["batt_milli_volts"], 4200)
        self.assertEqual(cli.json("cmd", "get", "name")["reply"], "> alder")


if __name__ == "__main__":
    unittest.main()
