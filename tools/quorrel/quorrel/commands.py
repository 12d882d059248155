"""The shell's commands over a running Simulation: one line in, one Result out.

Each command gives a Result with `ok`, a JSON-able `data` and a `text` for people; the shell
prints one or the other (`--json`). The same table serves `quorrel up`'s prompt, `quorrel
shell` attached to it, and scenario steps.
"""

import shlex
from dataclasses import dataclass, field

from quorrel.console import ConsoleError
from quorrel.control import ControlError
from quorrel.sim import ClientError, SimError

TIME_COMMANDS = ("go", "speed", "pause", "resume", "step", "until", "time")
NEEDS_VIRTUAL_TIME = "needs virtual time (start with --clock virtual on an ether that has it)"


@dataclass
class Result:
    ok: bool
    data: dict = field(default_factory=dict)
    text: str = ""

    def as_json(self):
        out = {"ok": self.ok, **self.data}
        if not self.ok and "error" not in out:
            out["error"] = self.text
        return out


class UsageError(Exception):
    pass


HELP = {
    "nodes": "nodes: every node, its state, name, console and radio",
    "node": ("node N cmd \"LINE\" | node N stop|start|restart|kill | node N log [LINES]: "
             "a console command on node N, its process, or its log"),
    "clients": "clients: the client stations of the world",
    "client": ("client C login N PASSWORD | client C cmd N \"LINE\" | client C status N: "
               "client C's meshcli acting on node N over the air"),
    "move": "move N X Y: node N to (X, Y) metres, for frames sent from now on",
    "add": "add N X Y [NAME]: a new repeater N at (X, Y) metres, started and named",
    "remove": "remove N: stop node N and forget it",
    "link": "link A B block|unblock|loss DB [one-way]: the link between A and B (both ways)",
    "radio": "radio N off|on: node N's radio reaches nobody and hears nothing, or again does",
    "counters": "counters: the ether's counters and each node's frames",
    "go": "go SECONDS: let simulated time run SECONDS further (virtual time)",
    "speed": "speed X|max: simulated time X times real time, or as fast as possible",
    "pause": "pause: stop simulated time",
    "resume": "resume: let simulated time run again",
    "step": "step: simulated time to its next event, then paused",
    "until": "until T: let simulated time run to T seconds, then pause",
    "time": "time: the simulated time",
    "help": "help [COMMAND]: the commands, or one",
}
NAMES = sorted(HELP)


def _int(text, what):
    try:
        return int(text)
    except ValueError:
        raise UsageError(f"{what} must be a number, not {text!r}") from None


def _float(text, what):
    try:
        return float(text)
    except ValueError:
        raise UsageError(f"{what} must be a number, not {text!r}") from None


def split(line):
    try:
        return shlex.split(line)
    except ValueError as e:
        raise UsageError(f"cannot split the line: {e}") from None


class Commands:
    def __init__(self, sim):
        self.sim = sim

    def execute(self, line):
        """Runs one line; returns a Result (a usage error is a failed Result)."""
        try:
            words = split(line)
            if not words:
                return Result(True, {}, "")
            name, args = words[0], words[1:]
            handler = getattr(self, "cmd_" + name, None)
            if handler is None:
                raise UsageError(f"unknown command '{name}' (try help)")
            return handler(args)
        except UsageError as e:
            return Result(False, {"error": str(e), "usage": True}, str(e))
        except (SimError, ConsoleError, ControlError, ClientError) as e:
            data = {"error": str(e)}
            if isinstance(e, ClientError):
                data["status"] = e.status
            return Result(False, data, str(e))

    # --- the mesh -----------------------------------------------------------------------

    def cmd_help(self, args):
        if args:
            if args[0] not in HELP:
                raise UsageError(f"no command '{args[0]}'")
            return Result(True, {"commands": {args[0]: HELP[args[0]]}}, HELP[args[0]])
        return Result(True, {"commands": HELP}, "\n".join(HELP[n] for n in NAMES))

    def cmd_nodes(self, args):
        if args:
            raise UsageError("nodes takes no arguments")
        placed = {}
        try:
            placed = {n["node"]: n for n in self.sim.control.request("nodes")["nodes"]}
        except ControlError:
            pass
        rows = []
        for node in self.sim.nodes.values():
            p = placed.get(node.id, {})
            rows.append({
                "node": node.id, "name": node.entry.name, "state": node.describe_state(),
                "pid": node.proc.pid if node.alive() else None,
                "console": f"127.0.0.1:{node.console_port}",
                "key": node.public_key, "joined": p.get("joined", False),
                "radio": p.get("radio", "on"), "x_m": p.get("x_m"), "y_m": p.get("y_m"),
            })
        text = "\n".join(
            f"{r['node']:>6}  {(r['name'] or '-'):<16} {r['state']:<10} {r['console']:<16} "
            f"radio {r['radio']:<3} {_place(r)}" for r in rows)
        return Result(True, {"nodes": rows}, text)

    def cmd_node(self, args):
        if len(args) < 2:
            raise UsageError("usage: " + HELP["node"])
        node = self.sim.node(_int(args[0], "N"))
        action, rest = args[1], args[2:]
        if action == "cmd":
            if not rest:
                raise UsageError("usage: node N cmd \"LINE\"")
            line = " ".join(rest)
            reply = node.cmd(line)
            return Result(True, {"node": node.id, "command": line, "reply": reply}, reply)
        if action in ("stop", "start", "restart", "kill"):
            if rest:
                raise UsageError(f"node N {action} takes no arguments")
            getattr(node, action)()
            return Result(True, {"node": node.id, "action": action,
                                 "state": node.describe_state()},
                          f"node {node.id}: {node.describe_state()}")
        if action == "log":
            n = _int(rest[0], "LINES") if rest else 20
            lines = node.log(n)
            return Result(True, {"node": node.id, "log": lines, "path": node.log_path},
                          "\n".join(lines))
        raise UsageError(f"unknown node action '{action}' (cmd, stop, start, restart, kill, log)")

    def cmd_clients(self, args):
        rows = [{"client": c.name, "node_id": c.node_id, "id_dir": c.id_dir}
                for c in self.sim.clients.values()]
        return Result(True, {"clients": rows},
                      "\n".join(f"{r['client']:<16} station {r['node_id']}" for r in rows))

    def cmd_client(self, args):
        if len(args) < 3:
            raise UsageError("usage: " + HELP["client"])
        client = self.sim.client(args[0])
        action, node = args[1], self.sim.node(_int(args[2], "N"))
        rest = args[3:]
        if node.public_key is None:
            raise SimError(f"node {node.id} has not started")
        if action == "login":
            if len(rest) != 1:
                raise UsageError("usage: client C login N PASSWORD")
            r = client.login(node, rest[0])
            role = r.get("role", "?")
            return Result(True, {"client": client.name, "node": node.id, "role": role,
                                 "result": r}, f"logged in to node {node.id} as {role}")
        if action == "cmd":
            if not rest:
                raise UsageError("usage: client C cmd N \"LINE\"")
            line = " ".join(rest)
            r = client.cmd(node, line)
            reply = r.get("reply", "")
            return Result(True, {"client": client.name, "node": node.id, "command": line,
                                 "reply": reply, "result": r}, reply)
        if action == "status":
            if rest:
                raise UsageError("usage: client C status N")
            r = client.status(node)
            status = r.get("status", r)
            text = "\n".join(f"{k}: {v}" for k, v in status.items()) \
                if isinstance(status, dict) else str(status)
            return Result(True, {"client": client.name, "node": node.id, "status": status,
                                 "result": r}, text)
        raise UsageError(f"unknown client action '{action}' (login, cmd, status)")

    # --- the world ----------------------------------------------------------------------

    def cmd_move(self, args):
        if len(args) != 3:
            raise UsageError("usage: " + HELP["move"])
        a = self.sim.control.request("move", node=_int(args[0], "N"), x_m=_float(args[1], "X"),
                                     y_m=_float(args[2], "Y"))
        return Result(True, a, f"node {a['node']} now at ({a['x_m']:g}, {a['y_m']:g})")

    def cmd_add(self, args):
        if len(args) not in (3, 4):
            raise UsageError("usage: " + HELP["add"])
        node = self.sim.add_node(_int(args[0], "N"), _float(args[1], "X"), _float(args[2], "Y"),
                                 args[3] if len(args) == 4 else None)
        return Result(True, {"node": node.id, "x_m": node.entry.x_m, "y_m": node.entry.y_m,
                             "name": node.entry.name, "console": f"127.0.0.1:{node.console_port}",
                             "state": node.describe_state()},
                      f"node {node.id} added at ({node.entry.x_m:g}, {node.entry.y_m:g}): "
                      f"{node.describe_state()}")

    def cmd_remove(self, args):
        if len(args) != 1:
            raise UsageError("usage: " + HELP["remove"])
        n = _int(args[0], "N")
        self.sim.remove_node(n)
        return Result(True, {"node": n, "state": "removed"}, f"node {n} removed")

    def cmd_link(self, args):
        one_way = bool(args) and args[-1] == "one-way"
        if one_way:
            args = args[:-1]
        if len(args) < 3 or args[2] not in ("block", "unblock", "loss") or \
                (args[2] == "loss") != (len(args) == 4) or len(args) > 4:
            raise UsageError("usage: " + HELP["link"])
        fields = {"a": _int(args[0], "A"), "b": _int(args[1], "B"), "state": args[2],
                  "one_way": one_way}
        if args[2] == "loss":
            fields["loss_db"] = _float(args[3], "DB")
        a = self.sim.control.request("link", **fields)
        arrow = "->" if one_way else "<->"
        what = f"loss {a['loss_db']:g} dB" if args[2] == "loss" else args[2] + "ed"
        return Result(True, a, f"link {a['a']} {arrow} {a['b']}: {what}")

    def cmd_radio(self, args):
        if len(args) != 2 or args[1] not in ("on", "off"):
            raise UsageError("usage: " + HELP["radio"])
        a = self.sim.control.request("radio", node=_int(args[0], "N"), state=args[1])
        return Result(True, a, f"node {a['node']}: radio {a['state']}")

    def cmd_counters(self, args):
        if args:
            raise UsageError("counters takes no arguments")
        a = self.sim.control.request("counters")
        e = a["ether"]
        lines = [f"ether: {e['stations']} stations, {e['frames']} frames, "
                 f"{e['deliveries']} deliveries, {e['malformed']} malformed"]
        for n in a["nodes"]:
            lines.append(f"{n['node']:>6}  sent {n['sent']:>5}  received {n['received']:>5}  "
                         f"lost {n['lost']:>5}  busy {100 * n['utilisation']:.1f}%")
        return Result(True, a, "\n".join(lines))

    # --- simulated time -----------------------------------------------------------------

    def _time(self, name, **fields):
        try:
            available = self.sim.control.commands()
        except ControlError:
            available = set()
        if name not in available:
            return Result(False, {"error": NEEDS_VIRTUAL_TIME}, NEEDS_VIRTUAL_TIME)
        a = self.sim.control.request(name, **fields)
        return Result(True, a, " ".join(f"{k} {v}" for k, v in a.items()) or "ok")

    def cmd_go(self, args):
        if len(args) != 1:
            raise UsageError("usage: " + HELP["go"])
        return self._time("go", seconds=_float(args[0], "SECONDS"))

    def cmd_speed(self, args):
        if len(args) != 1:
            raise UsageError("usage: " + HELP["speed"])
        return self._time("speed", speed=args[0] if args[0] == "max" else _float(args[0], "X"))

    def cmd_pause(self, args):
        return self._time("pause")

    def cmd_resume(self, args):
        return self._time("resume")

    def cmd_time(self, args):
        return self._time("time")

    def cmd_step(self, args):
        return self._time("step")

    def cmd_until(self, args):
        if len(args) != 1:
            raise UsageError("usage: " + HELP["until"])
        return self._time("until", t_s=_float(args[0], "T"))


def _place(r):
    if r.get("x_m") is None:
        return ""
    return f"({r['x_m']:g}, {r['y_m']:g})"


def completions(sim, words, text):
    """Candidates for the word being typed (`text`) after `words`."""
    nodes = [str(i) for i in (sim.nodes if sim else [])]
    clients = list(sim.clients) if sim else []
    n = len(words)
    first = words[0] if words else ""
    options = []
    if n == 0:
        options = NAMES + ["quit"]
    elif first == "node":
        options = nodes if n == 1 else \
            ["cmd", "stop", "start", "restart", "kill", "log"] if n == 2 else []
    elif first == "client":
        options = clients if n == 1 else ["login", "cmd", "status"] if n == 2 else \
            nodes if n == 3 else []
    elif first in ("move", "radio", "remove"):
        options = nodes if n == 1 else (["on", "off"] if first == "radio" and n == 2 else [])
    elif first == "link":
        options = nodes if n in (1, 2) else ["block", "unblock", "loss"] if n == 3 else \
            ["one-way"]
    elif first == "help":
        options = NAMES
    elif first == "speed":
        options = ["max"]
    return [o for o in options if o.startswith(text)]
