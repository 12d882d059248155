"""The view's controller adapter over the controller's Simulation, with a stand-in for it."""

import types
import unittest

from quorrel.view.controller import SimulationController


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
            1: types.SimpleNamespace(name="alpha"), 2: types.SimpleNamespace(name=None)}))


class SimulationControllerTest(unittest.TestCase):
    def test_nodes_names_and_commands(self):
        c = SimulationController(fake_sim("real"))
        self.assertEqual(c.node_states(), {1: "running", 2: "stopped"})
        self.assertEqual(c.node_names(), {1: "alpha"})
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


if __name__ == "__main__":
    unittest.main()
