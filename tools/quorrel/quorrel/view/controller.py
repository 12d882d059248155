"""What the view asks of a running simulation: the one place that knows the controller.

Replay has no controller. `quorrel up --view` hands the view a `SimulationController` around
its running `Simulation`; tests may hand any object with the same methods.
"""


class Controller:
    """A running simulation as the view sees it. Every method may be called from a worker
    thread; a method that is not supported says so by returning None."""

    def command(self, node_id, line):
        """Runs one console command on a node and returns its reply text."""
        raise NotImplementedError

    def node_states(self):
        """{node id: "running" | "stopped"} for the nodes the controller runs."""
        return {}

    def node_names(self):
        return {}

    def world_path(self):
        """The world or topology file, when the run directory has none of its own."""
        return None

    def clock(self, action, value=None):
        """Virtual time: action "pause", "resume", "step" (value: seconds), "speed" (value:
        a factor or "max") or "state" (changes nothing). Returns {"paused": bool, "speed":
        ...} or None when the run is in real time."""
        return None

    def now_us(self):
        """The run's current time in µs on the outcome log's clock, or None for the host's
        CLOCK_MONOTONIC (real time)."""
        return None


class SimulationController(Controller):
    """The controller's running `Simulation` (quorrel.sim) behind the view's interface."""

    TIME_REQUESTS = {"pause": "pause", "resume": "resume", "step": "go", "speed": "speed",
                     "state": "time"}

    def __init__(self, sim):
        self.sim = sim

    def command(self, node_id, line):
        return self.sim.node(int(node_id)).cmd(line)

    def node_states(self):
        return {int(i): ("running" if n.alive() else "stopped")
                for i, n in self.sim.nodes.items()}

    def node_names(self):
        return {int(i): s.name for i, s in self.sim.world.nodes.items()
                if getattr(s, "name", None)}

    def world_path(self):
        return getattr(self.sim.world, "topology_path", None)

    def clock(self, action, value=None):
        if getattr(self.sim, "clock", "real") != "virtual":
            return None
        name = self.TIME_REQUESTS.get(action)
        if name is None:
            raise ValueError(f"unknown clock action {action!r}")
        fields = {}
        if action == "step":
            fields["seconds"] = float(value)
        elif action == "speed":
            fields["speed"] = value if value == "max" else float(value)
        answer = dict(self.sim.control.request(name, **fields))
        answer.setdefault("paused", action == "pause")
        answer.setdefault("speed", value if action == "speed" else "?")
        return answer

    def now_us(self):
        # In virtual time the log runs on the ether's clock, not the host's.
        if getattr(self.sim, "clock", "real") != "virtual":
            return None
        return self.sim.control.request("time")["now_us"]
