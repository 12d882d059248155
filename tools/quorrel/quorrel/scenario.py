"""Scenarios: a world plus timed steps and checks (docs/quorrel.md).

A scenario file is a world file (or names one in `[scenario] world`) with a `[scenario]` table
and `[[step]]` tables. It is checked completely before anything starts; every problem is a
FileError with the file and line.
"""

import json
import os
import re
import time
from dataclasses import dataclass, field

from quorrel.clock import ClockError
from quorrel.commands import Commands
from quorrel.console import ConsoleError
from quorrel.control import ControlError
from quorrel.sim import ClientError, SimError
from quorrel.world import FileError, WORLD_TABLES, check_with_ether, parse_world, read_toml

SCENARIO_KEYS = {"name", "world", "clock", "seed", "timeout", "on_node_exit", "every"}
ACTIONS = ("cmd", "login", "status", "do", "move", "link", "radio")
STEP_KEYS = {"name", "at", "node", "client", "password", "expect", "expect_re",
             "expect_reply_of", "within", "wait_until", "every"} | set(ACTIONS)
CONDITIONS = {"neighbour", "cmd", "heard", "relayed"}
CONDITION_KEYS = {"node", "neighbour", "cmd", "expect", "expect_re", "heard", "relayed"}
DEFAULT_WITHIN_WAIT = 60.0
DEFAULT_EVERY = 1.0
CLIENT_WAIT = 30.0
# Host seconds the outcome log is given to catch up with the frames the ether has decided.
SETTLE_S = 1.0


def parse_duration(value):
    """'90s', '1m30s', '500ms', '2h' or a number of seconds -> seconds; None when bad."""
    if isinstance(value, bool):
        return None
    if isinstance(value, (int, float)):
        return float(value) if value >= 0 else None
    if not isinstance(value, str):
        return None
    text = value.strip()
    parts = re.findall(r"(\d+(?:\.\d+)?)\s*(ms|s|m|h)", text)
    if not parts or re.sub(r"(\d+(?:\.\d+)?)\s*(ms|s|m|h)", "", text).strip():
        return None
    scale = {"ms": 0.001, "s": 1, "m": 60, "h": 3600}
    return sum(float(n) * scale[u] for n, u in parts)


@dataclass
class Step:
    index: int
    line: int
    name: str
    at: float
    action: str = None          # one of ACTIONS, or None for a pure wait
    node: int = None
    client: str = None
    value: object = None        # the action's own value
    password: str = None
    expect: str = None
    expect_re: object = None
    expect_reply_of: str = None  # the name of an earlier step whose reply this one must give
    within: float = None
    every: float = DEFAULT_EVERY
    wait_until: list = field(default_factory=list)

    def label(self):
        return f"step {self.index + 1} (line {self.line}{', ' + self.name if self.name else ''})"


@dataclass
class Scenario:
    path: str
    name: str
    world: object
    steps: list
    clock: str = "real"
    seed: int = 1
    timeout: float = None
    on_node_exit: str = "stop"


def load_scenario(path, scratch_dir):
    data, text, loc = read_toml(path)
    for key in data:
        if key not in WORLD_TABLES | {"scenario", "step"}:
            raise FileError(path, loc.table("", key) or loc.table(key), f"unknown key '{key}'")
    meta = data.get("scenario", {})
    if not isinstance(meta, dict):
        raise FileError(path, loc.table("", "scenario"), "'scenario' must be a table")
    for key in meta:
        if key not in SCENARIO_KEYS:
            raise FileError(path, loc.key("scenario", None, key),
                            f"unknown key '{key}' in [scenario]")

    def where(key):
        return loc.key("scenario", None, key)

    def typed(key, kind, what):
        if key in meta and not isinstance(meta[key], kind) or isinstance(meta.get(key), bool) \
                and kind is not bool:
            raise FileError(path, where(key), f"'{key}' must be {what}")
        return meta.get(key)

    name = typed("name", str, "a string") or os.path.splitext(os.path.basename(path))[0]
    clock = typed("clock", str, "a string") or "real"
    if clock not in ("real", "virtual"):
        raise FileError(path, where("clock"), "'clock' must be \"real\" or \"virtual\"")
    seed = typed("seed", int, "an integer")
    on_exit = typed("on_node_exit", str, "a string") or "stop"
    if on_exit not in ("stop", "continue"):
        raise FileError(path, where("on_node_exit"),
                        "'on_node_exit' must be \"stop\" or \"continue\"")
    timeout = None
    if "timeout" in meta:
        timeout = parse_duration(meta["timeout"])
        if timeout is None:
            raise FileError(path, where("timeout"), "'timeout' must be a duration such as "
                            "\"300s\"")
    # The world: in this file, or in the one it names (relative to this file).
    if "world" in meta:
        wpath = typed("world", str, "a path")
        if any(k in data for k in WORLD_TABLES):
            raise FileError(path, where("world"), "a scenario names a world or holds one, "
                            "not both")
        wpath = os.path.normpath(os.path.join(os.path.dirname(path), wpath))
        wdata, wtext, wloc = read_toml(wpath)
        world = parse_world(wpath, wdata, wtext, wloc)
    else:
        world = parse_world(path, {k: v for k, v in data.items() if k in WORLD_TABLES}, text,
                            loc, allowed_top=WORLD_TABLES)
    steps_raw = data.get("step", [])
    if not isinstance(steps_raw, list):
        raise FileError(path, loc.table("", "step"), "'step' must be an array of tables")
    if not steps_raw:
        raise FileError(path, 0, "a scenario needs at least one [[step]]")
    every_default = DEFAULT_EVERY
    if "every" in meta:
        every_default = parse_duration(meta["every"])
        if not every_default:
            raise FileError(path, where("every"), "'every' must be a duration above 0")
    steps = []
    for i, t in enumerate(steps_raw):
        s = parse_step(path, loc, i, t, world, every_default)
        if s.expect_reply_of is not None:
            earlier = [x for x in steps if x.name == s.expect_reply_of]
            if not earlier or earlier[-1].action not in ("cmd", "login", "status"):
                raise FileError(path, loc.key("step", i, "expect_reply_of"),
                                f"no earlier step named {s.expect_reply_of!r} that replies")
        steps.append(s)
    world.topology_path = check_with_ether(world, scratch_dir)
    return Scenario(path=path, name=name, world=world, steps=steps, clock=clock,
                    seed=seed if seed is not None else 1, timeout=timeout,
                    on_node_exit=on_exit)


def parse_step(path, loc, i, t, world, every_default):
    line = loc.table("step", i)

    def err(key, text):
        return FileError(path, loc.key("step", i, key) if key else line, text)

    for key in t:
        if key not in STEP_KEYS:
            raise err(key, f"unknown key '{key}' in [[step]]")

    def node_ref(key, value):
        if not isinstance(value, int) or isinstance(value, bool):
            raise err(key, f"'{key}' must be a node number")
        if value not in world.nodes:
            raise err(key, f"unknown node {value}")
        return value

    name = t.get("name")
    if name is not None and not isinstance(name, str):
        raise err("name", "'name' must be a string")
    if "at" not in t:
        raise err(None, "[[step]] needs 'at' (e.g. at = \"30s\")")
    at = parse_duration(t["at"])
    if at is None:
        raise err("at", "'at' must be a duration such as \"90s\" or \"1m30s\"")
    s = Step(index=i, line=line, name=name, at=at, every=every_default)
    actions = [a for a in ACTIONS if a in t]
    if len(actions) > 1:
        raise err(actions[1], f"a step has one action; this one has {', '.join(actions)}")
    if "node" in t:
        s.node = node_ref("node", t["node"])
    if "client" in t:
        c = t["client"]
        if not isinstance(c, str):
            raise err("client", "'client' must be a client's name")
        if c not in world.clients:
            raise err("client", f"unknown client '{c}'")
        s.client = c
    for key in ("within", "every"):
        if key in t:
            v = parse_duration(t[key])
            if v is None or (key == "every" and v == 0):
                raise err(key, f"'{key}' must be a duration such as \"60s\"")
            setattr(s, key, v)
    given = [k for k in ("expect", "expect_re", "expect_reply_of") if k in t]
    if len(given) > 1:
        raise err(given[1], "a step has one of 'expect', 'expect_re' and 'expect_reply_of'")
    if "expect_reply_of" in t:
        if not isinstance(t["expect_reply_of"], str):
            raise err("expect_reply_of", "'expect_reply_of' must be the name of an earlier step")
        s.expect_reply_of = t["expect_reply_of"]
    if "expect" in t:
        if not isinstance(t["expect"], str):
            raise err("expect", "'expect' must be a string")
        s.expect = t["expect"]
    if "expect_re" in t:
        if not isinstance(t["expect_re"], str):
            raise err("expect_re", "'expect_re' must be a string")
        try:
            s.expect_re = re.compile(t["expect_re"])
        except re.error as e:
            raise err("expect_re", f"bad regular expression: {e}") from None
    if "password" in t and not isinstance(t["password"], str):
        raise err("password", "'password' must be a string")
    s.password = t.get("password")
    action = actions[0] if actions else None
    s.action = action
    if action is None:
        if "wait_until" not in t:
            raise err(None, "a step needs an action (" + ", ".join(ACTIONS) +
                      ") or wait_until")
        if given:
            raise err(given[0],
                      "'expect' needs an action that replies (cmd, login, status)")
    else:
        v = t[action]
        if action == "cmd":
            if not isinstance(v, str) or not v.strip():
                raise err("cmd", "'cmd' must be a command line")
            if s.node is None:
                raise err(None, "'cmd' needs the 'node' it runs on")
        elif action in ("login", "status"):
            if s.client is None:
                raise err(None, f"'{action}' is a client action: it needs 'client'")
            v = node_ref(action, v)
            if action == "login" and s.password is None:
                raise err(None, "'login' needs 'password'")
        elif action == "do":
            if v not in ("stop", "start", "restart", "kill"):
                raise err("do", "'do' must be stop, start, restart or kill")
            if s.node is None:
                raise err(None, "'do' needs the 'node' it acts on")
        elif action == "move":
            if not (isinstance(v, list) and len(v) == 2 and all(
                    isinstance(x, (int, float)) and not isinstance(x, bool) for x in v)):
                raise err("move", "'move' must be [x_m, y_m]")
            if s.node is None:
                raise err(None, "'move' needs the 'node' it moves")
        elif action == "link":
            ok = isinstance(v, list) and len(v) in (3, 4) and all(
                isinstance(x, int) and not isinstance(x, bool) for x in v[:2]) and \
                v[2:3] in (["block"], ["unblock"], ["loss"]) and \
                (len(v) == 4) == (v[2] == "loss")
            if not ok or (len(v) == 4 and not isinstance(v[3], (int, float))):
                raise err("link", "'link' must be [A, B, \"block\"], [A, B, \"unblock\"] or "
                          "[A, B, \"loss\", DB]")
            for x in v[:2]:
                node_ref("link", x)
        elif action == "radio":
            if v not in ("on", "off"):
                raise err("radio", "'radio' must be \"on\" or \"off\"")
            if s.node is None:
                raise err(None, "'radio' needs the 'node' it switches")
        s.value = v
        if (s.expect is not None or s.expect_re is not None or s.expect_reply_of is not None) \
                and action not in (
                "cmd", "login", "status"):
            raise err("expect", "'expect' needs an action that replies (cmd, login, status)")
    if s.client is not None and action not in ("cmd", "login", "status"):
        raise err("client", "'client' goes with cmd, login or status")
    if action == "cmd" and s.client is None and s.password is not None:
        raise err("password", "'password' goes with login")
    if "wait_until" in t:
        conds = t["wait_until"]
        if isinstance(conds, dict):
            conds = [conds]
        if not isinstance(conds, list) or not conds or not all(isinstance(c, dict)
                                                               for c in conds):
            raise err("wait_until", "'wait_until' must be a table or an array of tables")
        for c in conds:
            kinds = [k for k in CONDITIONS if k in c]
            for k in c:
                if k not in CONDITION_KEYS:
                    raise err("wait_until", f"unknown key '{k}' in a wait_until condition")
            if len(kinds) != 1:
                raise err("wait_until", "a condition is one of {node, neighbour}, "
                          "{node, cmd, expect}, {heard = [N, M]}, {relayed = [N, M]}")
            kind = kinds[0]
            if kind in ("neighbour", "cmd"):
                if "node" not in c:
                    raise err("wait_until", f"a '{kind}' condition needs 'node'")
                node_ref("wait_until", c["node"])
                if kind == "neighbour":
                    node_ref("wait_until", c["neighbour"])
                else:
                    if not isinstance(c["cmd"], str):
                        raise err("wait_until", "'cmd' must be a command line")
                    if ("expect" in c) == ("expect_re" in c):
                        raise err("wait_until", "a 'cmd' condition needs 'expect' or "
                                  "'expect_re'")
                    if "expect_re" in c:
                        try:
                            re.compile(c["expect_re"])
                        except (re.error, TypeError) as e:
                            raise err("wait_until", f"bad regular expression: {e}") from None
            else:
                v = c[kind]
                if not (isinstance(v, list) and len(v) == 2):
                    raise err("wait_until", f"'{kind}' must be [N, M]")
                for x in v:
                    node_ref("wait_until", x)
        s.wait_until = conds
        if s.within is None:
            s.within = DEFAULT_WITHIN_WAIT
    return s


# --- running --------------------------------------------------------------------------------

class StepFailed(Exception):
    pass


class Runner:
    """Runs a scenario's steps on a started Simulation; results go to `self.results`.

    Times (`at`, `within`, `every`) are on the simulation's clock: host seconds from the start
    in real time; in virtual time simulated seconds, with the ether paused between the steps'
    actions (the simulation is started with hold=True)."""

    def __init__(self, scenario, sim, log):
        self.scenario = scenario
        self.sim = sim
        self.clock = sim.timebase
        self.commands = Commands(sim)
        self.log = log
        self.results = []
        self.deaths = []
        self._expected_down = set()
        self.replies = {}  # step name -> reply

    def node_exited(self, node, rc, text):
        if node.id not in self._expected_down:
            self.deaths.append(text)

    def run(self):
        """True when every step held."""
        for step in self.scenario.steps:
            try:
                wait = step.at - self.clock.now()
                if wait > 0:
                    self.log(f"waiting {wait:.1f} s for {step.label()}")
                    self.clock.sleep(wait)
                started = self.clock.now()
            except (ClockError, ControlError) as e:
                raise SimError(f"{step.label()}: {e}") from None
            rec = {"step": step.index + 1, "line": step.line, "name": step.name,
                   "at_s": step.at, "started_s": round(started, 3)}
            try:
                self.check_deaths()
                rec.update(self.run_step(step))
                rec["ok"] = True
            except StepFailed as e:
                rec["ok"] = False
                rec["error"] = str(e)
            except (ClockError, ControlError) as e:
                rec["ok"] = False
                rec["error"] = f"the simulation's clock: {e}"
            rec["took_s"] = round(self.clock.now() - started, 3)
            self.results.append(rec)
            self.log(f"{step.label()}: {'ok' if rec['ok'] else 'FAILED: ' + rec['error']}")
            if not rec["ok"]:
                return False
        return True

    def check_deaths(self):
        """A node that died on its own ends the step at once, unless the scenario goes on."""
        if self.deaths and self.scenario.on_node_exit == "stop":
            raise StepFailed(self.deaths[0])

    def run_step(self, step):
        out = {}
        deadline = None if step.within is None else self.clock.now() + step.within
        # Frames count for a step's conditions from its start on, its own action's included.
        since = len(self.outcomes()) if step.wait_until else 0
        if step.action is not None:
            out.update(self.act_until(step, deadline))
        if step.wait_until:
            self.wait_until(step, deadline, since)
            out["conditions"] = "held"
        return out

    def act(self, step):
        """Runs the action once: (reply text or None, error text or None)."""
        node = self.sim.node(step.node) if step.node is not None else None
        try:
            if step.action == "cmd" and step.client is None:
                return node.cmd(step.value), None
            if step.client is not None:
                client = self.sim.client(step.client)
                # One meshcli call waits this long at most; the step repeats it within its bound.
                budget = min(step.within or CLIENT_WAIT, CLIENT_WAIT)
                if step.action == "login":
                    r = client.login(self.sim.node(step.value), step.password, timeout=budget)
                    return r.get("role", ""), None
                if step.action == "status":
                    r = client.status(self.sim.node(step.value), timeout=budget)
                    return json.dumps(r.get("status", r), sort_keys=True), None
                r = client.cmd(node, step.value, timeout=budget)
                return r.get("reply") or "", None
            if step.action == "do":
                if step.value in ("stop", "kill", "restart"):
                    self._expected_down.add(node.id)
                getattr(node, step.value)()
                if step.value in ("start", "restart"):
                    self._expected_down.discard(node.id)
                return None, None
            if step.action == "move":
                self.sim.control.request("move", node=node.id, x_m=float(step.value[0]),
                                         y_m=float(step.value[1]))
            elif step.action == "link":
                a, b, state = step.value[:3]
                fields = {"a": a, "b": b, "state": state}
                if state == "loss":
                    fields["loss_db"] = float(step.value[3])
                self.sim.control.request("link", **fields)
            elif step.action == "radio":
                self.sim.control.request("radio", node=node.id, state=step.value)
            return None, None
        except (ConsoleError, SimError, ClientError, ControlError) as e:
            return None, str(e)

    def expected(self, step):
        if step.expect_reply_of is not None:
            return self.replies.get(step.expect_reply_of)
        return step.expect

    def matches(self, step, reply):
        if step.expect is not None or step.expect_reply_of is not None:
            return reply == self.expected(step)
        if step.expect is not None:
            return reply == step.expect
        if step.expect_re is not None:
            return step.expect_re.search(reply) is not None
        return True

    def act_until(self, step, deadline):
        while True:
            self.check_deaths()
            reply, error = self.act(step)
            if error is None and (reply is None or self.matches(step, reply)):
                if reply is not None and step.name:
                    self.replies[step.name] = reply
                return {} if reply is None else {"reply": reply}
            if deadline is None or self.clock.now() + step.every > deadline:
                if error is not None:
                    raise StepFailed(error)
                want = f"/{step.expect_re.pattern}/" if step.expect_re is not None else \
                    repr(self.expected(step))
                raise StepFailed(f"expected {want}, got {reply!r}")
            self.clock.sleep(step.every)

    def outcome_path(self):
        return os.path.join(self.sim.run_dir, "outcomes.jsonl")

    def outcomes(self):
        """The outcome log as far as the run has got. In held virtual time that is every frame
        decided by the paused moment: the ether writes its records on a thread of its own, so
        the file is read until it holds a record of every frame sent, or a short while has
        shown that one is still on air."""
        path = self.outcome_path()
        if not self.clock.held:
            return read_outcomes(path)
        sent = sum(n["sent"] for n in self.sim.control.request("counters")["nodes"])
        deadline = time.monotonic() + SETTLE_S
        while True:
            records = read_outcomes(path)
            if sum(r.get("event") == "tx" for r in records) >= sent or \
                    time.monotonic() > deadline:
                return records
            time.sleep(0.01)

    def wait_until(self, step, deadline, since):
        pending = list(step.wait_until)
        last = ""
        while True:
            self.check_deaths()
            still = []
            for c in pending:
                held, last_c = self.condition(c, step, since)
                if not held:
                    still.append(c)
                    last = last_c
            pending = still
            if not pending:
                return
            if self.clock.now() + step.every > deadline:
                raise StepFailed(f"within {step.within:g} s: {describe(pending[0])} never held"
                                 + (f" (last: {last})" if last else ""))
            self.clock.sleep(step.every)

    def condition(self, c, step, since):
        try:
            if "neighbour" in c:
                node, other = self.sim.node(c["node"]), self.sim.node(c["neighbour"])
                if other.public_key is None:
                    return False, f"node {other.id} has no key yet"
                reply = node.cmd("neighbors")
                prefixes = set(re.findall(r"^([0-9A-F]{8}):", reply, re.M))
                return other.public_key[:8] in prefixes, f"neighbors: {reply!r}"
            if "cmd" in c:
                reply = self.sim.node(c["node"]).cmd(c["cmd"])
                if "expect" in c:
                    return reply == c["expect"], repr(reply)
                return re.search(c["expect_re"], reply) is not None, repr(reply)
            outcomes = self.outcomes()[since:]
            if "heard" in c:
                n, m = c["heard"]
                return any(o.get("event") == "rx" and o["tx_node"] == n and o["rx_node"] == m
                           and o["outcome"] == "ok" for o in outcomes), ""
            n, m = c["relayed"]
            return relayed(outcomes, n, m), ""
        except (ConsoleError, SimError) as e:
            return False, str(e)


def describe(c):
    if "neighbour" in c:
        return f"node {c['node']} lists node {c['neighbour']} as a neighbour"
    if "cmd" in c:
        want = c.get("expect", c.get("expect_re"))
        return f"node {c['node']} answers {c['cmd']!r} with {want!r}"
    if "heard" in c:
        return f"node {c['heard'][1]} received a frame from node {c['heard'][0]}"
    return f"node {c['relayed'][1]} relayed a frame from node {c['relayed'][0]}"


def read_outcomes(path):
    out = []
    try:
        with open(path) as f:
            for line in f:
                try:
                    out.append(json.loads(line))
                except json.JSONDecodeError:
                    break  # the line being written
    except OSError:
        pass
    return out


def relayed(outcomes, n, m):
    """A frame from n that m received, followed by a transmission of m one byte longer: a
    flood that m passed on with its own hash added to the path."""
    got = {}  # (tx node, seq) -> end_us, of frames m received intact from n
    txs = {}
    for o in outcomes:
        if o.get("event") == "tx":
            txs[(o["node"], o["seq"])] = o
        elif o.get("event") == "rx" and o["tx_node"] == n and o["rx_node"] == m \
                and o["outcome"] == "ok":
            got[(n, o["seq"])] = o["end_us"]
    for key, end in got.items():
        length = txs.get(key, {}).get("len")
        if length is None:
            continue
        for t in txs.values():
            if t["node"] == m and t["start_us"] >= end and t["len"] == length + 1:
                return True
    return False
