"""The tour right after the demo's setup, in the demo's town on simulated time: meshcli, with
its default options, logs in by name to repeaters near and far and asks them for things.

The repeaters and meshcli keep the identities of town20_identities.json (the demo keeps its
repeaters' keys between runs the same way), so that with the ether's seed every frame, every
relay wait and every collision is the same from run to run.
"""

import json
import os
import subprocess
import unittest
from types import SimpleNamespace

from quorrel import demo
from quorrel.sim import Simulation
from quorrel.testing import SimTestCase
from quorrel.world import load_world

IDENTITIES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "town20_identities.json")
SEED = 1
SETUP_TIMEOUT_S = 900.0


class DemoTourTest(SimTestCase):
    def setUp(self):
        super().setUp()
        with open(IDENTITIES) as f:
            keys = {k: bytes.fromhex(v) for k, v in json.load(f).items()}
        demo.restore_identities(self.run_dir, {int(k): v for k, v in keys.items()
                                               if k.isdigit()})
        id_dir = os.path.join(self.run_dir, "meshcli")
        os.makedirs(id_dir, mode=0o700)
        fd = os.open(os.path.join(id_dir, "identity"), os.O_WRONLY | os.O_CREAT, 0o600)
        with os.fdopen(fd, "wb") as f:
            f.write(keys["meshcli"])

        world = load_world(demo.DEFAULT_WORLD, self.run_dir)
        self.sim = Simulation(world, self.run_dir, ports=(self.ports.first, self.ports.last),
                              clock="virtual", seed=SEED, hold=True)
        self.addCleanup(self.sim.stop)
        self.sim.start()
        self.sim.control.request("speed", speed="max")
        # What `quorrel demo` does before it hands the mesh over.
        self.demo = demo.Demo(self.sim, SimpleNamespace(timeout=SETUP_TIMEOUT_S), id_dir,
                              demo.admin_password())
        self.demo.form_neighbours(SETUP_TIMEOUT_S)
        self.demo.place_meshcli()
        self.demo.wait_quiet(SETUP_TIMEOUT_S)
        self.demo.introduce(SETUP_TIMEOUT_S)
        self.demo.wait_quiet(SETUP_TIMEOUT_S)

    def meshcli(self, *args):
        """One call at the paused moment, run to its end in simulated time, as a user types
        it right after the last one ended."""
        p = subprocess.Popen(self.demo.meshcli_argv("--json", *args), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL)
        self.sim.timebase.drive(p, self.demo.station, self.sim.joined, timeout=300)
        out, err = p.communicate(timeout=60)
        self.assertEqual(p.returncode, 0, f"meshcli {' '.join(args)}: {err}")
        return json.loads(out)

    def test_logins_by_name_near_and_far_with_the_defaults(self):
        heard = {h["name"]: h["hops"] for h in self.meshcli("heard")["heard"]}
        # Oak is four transmissions away, yew six: a flooded login and its flooded answer
        # take longer there than the default time-out, and meet the relays of each other.
        self.assertEqual((heard["alder"], heard["oak"], heard["yew"]), (0, 3, 5))
        for name in ["alder", "oak", "yew", "oak"]:
            with self.subTest(login=name):
                login = self.meshcli("login", name, demo.admin_password())
                self.assertEqual(login["role"], "admin")
        # The sessions' routes serve the requests that follow.
        for name in ["oak", "yew"]:
            with self.subTest(status=name):
                self.assertEqual(self.meshcli("status", name)["status"]["batt_milli_volts"],
                                 4200)
        self.assertEqual(self.meshcli("cmd", "-r", "alder", "get name")["reply"], "> alder")


if __name__ == "__main__":
    unittest.main()
