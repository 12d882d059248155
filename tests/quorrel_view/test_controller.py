"""The view's controller adapter over the controller's Simulation, with a stand-in for it."""

import asyncio
import json
import shutil
import types
import unittest

import aiohttp

from quorrel import view
from quorrel.view.controller import SimulationController
from test_model import flood_log
from test_server import make_run


class FakeControl:
    def __init__(self):
        self.requests = []

    def request(self, name, **fields):
        self.requests.append((name, fields))
        return {"now_us": 5}


def fake_sim(clock):
    node = lambda alive: types.SimpleNamespace(alive=lambda: alive, cmd=lambda line: f"re {line}")
    return types.SimpleNamespace(
        clock=clock, control=FakeControl(),
        nodes={1: node(True), 2: node(False)},
        node=lambda i: {1: node(True), 2: node(False)}[i],
        world=types.SimpleNamespace(topology_path="/w.toml", nodes={
            1: types.SimpleNamespace(name="alpha"), 2: types.SimpleNamespace(name=None),
            3: types.SimpleNamespace(name="gamma")}))


class SimulationControllerTest(unittest.TestCase):
    def test_nodes_names_and_commands(self):
        c = SimulationController(fake_sim("real"))
        self.assertEqual(c.node_states(), {1: "running", 2: "stopped"})
        self.assertEqual(c.node_names(), {1: "alpha", 3: "gamma"})
        self.assertEqual(c.command("1", "get name"), "re get name")
        self.assertEqual(c.world_path(), "/w.toml")

    def test_clock_actions_become_time_requests(self):
        self.assertIsNone(SimulationController(fake_sim("real")).clock("pause"))
        for action, value, request in (
                ("pause", None, ("pause", {})), ("resume", None, ("resume", {})),
                ("step", "2.5", ("go", {"seconds": 2.5})),
                ("speed", "4", ("speed", {"speed": 4.0})),
                ("speed", "max", ("speed", {"speed": "max"})), ("state", None, ("time", {}))):
            with self.subTest(action=action, value=value):
                sim = fake_sim("virtual")
                answer = SimulationController(sim).clock(action, value)
                self.assertEqual(sim.control.requests, [request])
                self.assertEqual(answer["now_us"], 5)
        with self.assertRaises(ValueError):
            SimulationController(fake_sim("virtual")).clock("rewind")

    def test_now_is_the_ethers_in_virtual_time_only(self):
        for clock, now, requests in (("real", None, []), ("virtual", 5, [("time", {})])):
            with self.subTest(clock=clock):
                sim = fake_sim(clock)
                self.assertEqual(SimulationController(sim).now_us(), now)
                self.assertEqual(sim.control.requests, requests)


class AttachTest(unittest.TestCase):
    def test_a_running_simulation_gets_a_live_view(self):
        sim = fake_sim("real")
        sim.run_dir = make_run(flood_log())
        sim.seed = 7
        sim.world.topology_path = None  # the run directory's world.toml, then
        self.addCleanup(shutil.rmtree, sim.run_dir, True)
        v = view.attach(sim)
        self.addCleanup(v.stop)
        self.assertEqual(v.server.seed, 7)

        async def hello():
            async with aiohttp.ClientSession() as s:
                async with s.ws_connect(v.url + "ws") as ws:
                    h = json.loads((await ws.receive()).data)
                    await ws.send_str(json.dumps({"type": "console", "node": 1, "line": "ver"}))
                    while True:
                        m = json.loads((await ws.receive()).data)
                        if m["type"] == "console":
                            return h, m

        h, reply = asyncio.run(hello())
        self.assertEqual((h["mode"], h["console"], h["states"]),
                         ("live", True, {"1": "running", "2": "stopped"}))
        # The controller's names, unless a node's own advert says otherwise.
        names = {n["id"]: n["name"] for n in h["nodes"]}
        self.assertEqual((names[1], names[3]), ("one", "gamma"))
        self.assertEqual(reply["reply"], "re ver")


if __name__ == "__main__":
    unittest.main()
