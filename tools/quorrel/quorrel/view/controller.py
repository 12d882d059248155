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

    def clock(self, action, value=None):
        """Virtual time: action "pause", "resume", "step" (value: seconds) or "speed" (value:
        a factor or "max"). Returns {"paused": bool, "speed": ..., "now_us": ...} or None
        when the run is in real time."""
        return None

    def now_us(self):
        """The run's current time in µs on the outcome log's clock, or None for the host's
        CLOCK_MONOTONIC (real time)."""
        return None


class SimulationController(Controller):
    """The controller's `Simulation` (quorrel.sim) behind the view's interface."""

    def __init__(self, sim):
        self.sim = sim

    def command(self, node_id, line):
        return self.sim.node(int(node_id)).cmd(line)

    def node_states(self):
        out = {}
        for node in getattr(self.sim, "nodes", {}).values() if isinstance(
                getattr(self.sim, "nodes", None), dict) else getattr(self.sim, "nodes", []):
            nid = getattr(node, "node_id", None) or getattr(getattr(node, "spec", None), "id",
                                                            None)
            alive = node.alive() if callable(getattr(node, "alive", None)) else True
            if nid is not None:
                out[int(nid)] = "running" if alive else "stopped"
        return out

    def node_names(self):
        world = getattr(self.sim, "world", None)
        out = {}
        for spec in getattr(world, "nodes", []) or []:
            if getattr(spec, "name", None):
                out[int(spec.id)] = spec.name
        return out
