"""The engine: one simulation run of a world, with its ether, repeaters and client stations.

    from quorrel.world import load_world
    from quorrel.sim import Simulation

    world = load_world("examples/worlds/line5.toml", "run/x")
    with Simulation(world, "run/x", ports=(21000, 21199)) as sim:
        sim.start()
        print(sim.node(1).cmd("get name"))
        sim.control.request("link", a=1, b=2, state="block")
        print(sim.client("admin").login(sim.node(5), "secret"))

Every process and connection of a run takes its port from `ports`; everything the run writes
goes to its run directory (see docs/quorrel.md).
"""

import collections
import json
import os
import re
import shlex
import signal
import subprocess
import sys
import threading
import time

from quorrel import paths
from quorrel.clock import PAUSED_PATIENCE_S, ClockError, RealClock, VirtualClock
from quorrel.console import Console, ConsoleError
from quorrel.control import Control, ControlError
from quorrel.ports import PortPool, PortError, default_range

HOST = "127.0.0.1"
# Time a starting process gets to open its console or control socket, wall seconds.
START_TIMEOUT = 30.0
STOP_GRACE = 5.0
# Virtual time: simulated seconds after a node joined by which its start-up is done.
BOOT_S = 2.0


NEEDS_VIRTUAL_TIME = "--clock virtual needs an ether with virtual time (this one has no --clock)"


class SimError(Exception):
    pass


def stop_process(proc, grace=STOP_GRACE):
    if proc is None or proc.poll() is not None:
        return None if proc is None else proc.returncode
    proc.send_signal(signal.SIGTERM)
    try:
        return proc.wait(grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        return proc.wait()


def tail(path, lines):
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return []
    return data.decode(errors="replace").splitlines()[-lines:]


class Ether:
    def __init__(self, sim):
        self.sim = sim
        self.port = sim.pool.take("the ether")
        self.control_port = sim.pool.take("the ether's control")
        self.addr = f"{HOST}:{self.port}"
        self.log_path = os.path.join(sim.run_dir, "ether.log")
        self.proc = None
        self._ready = threading.Event()
        self._tee = None

    def options(self):
        """The options this ether knows, from its --help."""
        p = subprocess.run([paths.program("ether"), "--help"], capture_output=True, text=True,
                           stdin=subprocess.DEVNULL)
        return set(re.findall(r"(--[a-z][a-z0-9-]*)", p.stdout))

    def argv(self):
        s = self.sim
        argv = [paths.program("ether"), "--listen", self.addr,
                "--control", f"{HOST}:{self.control_port}",
                "--topology", s.world.topology_path, "--seed", str(s.seed),
                "--pcap", s.pcap_path,
                "--outcome-log", os.path.join(s.run_dir, "outcomes.jsonl")]
        if s.clock == "virtual":
            argv += ["--clock", "virtual"]
            if "--wait-for" in self._known:
                # Simulated time starts once every node has joined, however long starting took.
                argv += ["--wait-for", str(len(s.nodes))]
        return argv + list(s.ether_args)

    def start(self):
        self._known = self.options()
        if self.sim.clock == "virtual" and "--clock" not in self._known:
            raise SimError(NEEDS_VIRTUAL_TIME)
        log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(self.argv(), stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)

        def copy():
            # The log is the ether's output; its control line says it is ready.
            for line in self.proc.stdout:
                log.write(line)
                log.flush()
                if line.startswith(b"ether: control on"):
                    self._ready.set()
            log.close()
            self._ready.set()

        self._tee = threading.Thread(target=copy, daemon=True)
        self._tee.start()
        self._ready.wait(START_TIMEOUT)
        if self.proc.poll() is not None or not self._ready.is_set():
            stop_process(self.proc)
            self._tee.join(5)
            last = "\n  ".join(tail(self.log_path, 5))
            raise SimError(f"the ether did not start (see {self.log_path}):\n  {last}")

    def stop(self):
        rc = stop_process(self.proc)
        if self._tee:
            self._tee.join(5)
        return rc


class Node:
    """One repeater process: its file-system root survives stop and start, so it keeps its
    identity and settings."""

    def __init__(self, sim, entry, ports=None):
        self.sim = sim
        self.entry = entry
        self.id = entry.id
        self.console_port, self.station_port = ports or (
            sim.pool.take(f"node {entry.id}'s console"), sim.pool.take(f"node {entry.id}'s station"))
        self.root = os.path.join(sim.run_dir, "nodes", str(entry.id))
        self.log_path = os.path.join(sim.run_dir, "nodes", f"{entry.id}.log")
        self.console = Console(HOST, self.console_port, sim.pool, f"node {entry.id}")
        self.proc = None
        self.state = "new"
        self.exit_status = None
        self.public_key = None
        self.shared_console = False
        self._console_turn = threading.Lock()
        self._lock = threading.RLock()

    def env(self):
        e = dict(os.environ)
        e.update({
            "QUORREL_NODE_ID": str(self.id),
            "QUORREL_BIND_ADDR": f"{HOST}:{self.station_port}",
            "QUORREL_ETHER": self.sim.ether.addr,
            "TILVAR_SERIAL_LISTEN": f"{HOST}:{self.console_port}",
        })
        return e

    def argv(self):
        return [paths.program("repeater"), "--fsdir", self.root]

    def spawn(self):
        with self._lock:
            os.makedirs(self.root, exist_ok=True)
            log = open(self.log_path, "ab")
            self.proc = subprocess.Popen(self.argv(), stdout=log, stderr=subprocess.STDOUT,
                                         stdin=subprocess.DEVNULL, env=self.env())
            log.close()
            with open(os.path.join(self.sim.run_dir, "nodes", f"{self.id}.pid"), "w") as f:
                f.write(f"{self.proc.pid}\n")
            self.state = "starting"
            self.exit_status = None
            proc = self.proc
        threading.Thread(target=self._watch, args=(proc,), daemon=True).start()

    def _watch(self, proc):
        rc = proc.wait()
        with self._lock:
            if self.proc is proc and self.state in ("starting", "running"):
                self.state = "exited"
                self.exit_status = rc
                self.sim.node_exited(self, rc)

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def _console_cmd(self, line, timeout=10.0):
        # With time held by the controller, a node inside a timed wait needs time to move.
        t = self.sim.timebase
        return self.console.cmd(line, max(timeout, 2 * PAUSED_PATIENCE_S),
                                stuck=t.step if t.held else None, patience=PAUSED_PATIENCE_S)

    def attach(self, first_start):
        """Connects the console; on the run's first start applies the world's settings."""
        self.console.connect(self.alive, time.monotonic() + START_TIMEOUT)
        if first_start:
            s = self.entry
            lines = ([f"set name {s.name}"] if s.name else []) + \
                    ([f"password {s.password}"] if s.password else []) + \
                    [f"set {x}" if not x.startswith("set ") else x for x in s.settings]
            for line in lines:
                reply = self._console_cmd(line)
                if not reply.startswith("OK") and not reply.startswith("password now"):
                    raise SimError(f"node {self.id}: {line!r} was refused: {reply!r}")
        self.public_key = self._console_cmd("get public.key").removeprefix("> ").strip()
        with self._lock:
            self.state = "running"

    def start(self):
        if self.alive():
            raise SimError(f"node {self.id} is running")
        self.spawn()
        if self.sim.timebase.held:
            # Held time: the node joins at the paused moment and boots in simulated time.
            self.sim.wait_joined([self])
            self.sim.timebase.sleep(BOOT_S)
        self.attach(first_start=False)

    def stop(self):
        with self._lock:
            self.state = "stopped"
        self.console.close()
        self.exit_status = stop_process(self.proc)

    def kill(self):
        with self._lock:
            self.state = "killed"
        self.console.close()
        if self.alive():
            self.proc.kill()
            self.exit_status = self.proc.wait()

    def restart(self):
        self.stop()
        self.start()

    def cmd(self, line, timeout=10.0):
        if self.state != "running":
            raise SimError(f"node {self.id} is {self.describe_state()}")
        if not self.shared_console:
            return self._console_cmd(line, timeout)
        with self._console_turn:
            self.console.connect(self.alive, time.monotonic() + timeout)
            try:
                return self._console_cmd(line, timeout)
            finally:
                self.console.close()

    def share_console(self):
        """From now on the controller holds the console only while a command of its own runs,
        so that a person can connect to it (the console serves one client at a time)."""
        self.shared_console = True
        self.console.close()

    def describe_state(self):
        if self.state == "exited":
            return f"exited with status {self.exit_status}"
        return self.state

    def log(self, lines=20):
        return tail(self.log_path, lines)


class ClientError(Exception):
    def __init__(self, message, status):
        super().__init__(message)
        self.status = status


class Client:
    """A meshcli identity placed on the map; every action is one meshcli call (--json)."""

    def __init__(self, sim, entry):
        self.sim = sim
        self.name = entry.name
        self.node_id = entry.node_id
        self.station_port = sim.pool.take(f"client {entry.name}'s station")
        self.id_dir = os.path.join(sim.run_dir, "clients", entry.name)
        self._lock = threading.Lock()

    def argv(self, *args, timeout=None):
        argv = [paths.program("meshcli"), "--ether", self.sim.ether.addr,
                "--bind", f"{HOST}:{self.station_port}", "--id-dir", self.id_dir,
                "--node-id", str(self.node_id), "--json"]
        if timeout is not None:
            argv += ["--timeout", f"{timeout:g}"]
        return argv + [str(a) for a in args]

    def run(self, *args, timeout=None):
        """Runs one meshcli command; returns its JSON result or raises ClientError."""
        with self._lock:
            argv = self.argv(*args, timeout=timeout)
            budget = (timeout or 6) * 3 + 30
            with open(os.path.join(self.sim.run_dir, "clients.log"), "a") as log:
                log.write(f"[{self.name}] {shlex.join(self._shown(argv))}\n")
                if self.sim.timebase.held:
                    p = self._driven(argv, budget)
                else:
                    p = subprocess.run(argv, capture_output=True, text=True, timeout=budget,
                                       stdin=subprocess.DEVNULL)
                log.write(p.stdout + p.stderr + f"[{self.name}] exit {p.returncode}\n")
        if p.returncode != 0:
            msg = p.stderr.strip().splitlines()
            raise ClientError(msg[-1] if msg else f"meshcli exited {p.returncode}", p.returncode)
        try:
            return json.loads(p.stdout)
        except json.JSONDecodeError:
            raise ClientError(f"meshcli printed no JSON: {p.stdout[:200]!r}", 1) from None

    def _driven(self, argv, budget):
        # Held time: meshcli joins at the paused moment and the mesh runs while it works, so
        # its time-outs are simulated seconds.
        p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             stdin=subprocess.DEVNULL)
        out = []
        readers = [threading.Thread(target=lambda f=f: out.append((f, f.read())), daemon=True)
                   for f in (p.stdout, p.stderr)]
        for r in readers:
            r.start()
        try:
            self.sim.timebase.drive(p, self.node_id, self.sim.joined)
            p.wait(budget)
        except (ClockError, subprocess.TimeoutExpired) as e:
            p.kill()
            p.wait()
            raise ClientError(f"meshcli: {e}", 1) from None
        for r in readers:
            r.join()
        text = dict(out)
        return subprocess.CompletedProcess(argv, p.returncode, text[p.stdout], text[p.stderr])

    @staticmethod
    def _shown(argv):
        # The password stays out of the log.
        out = list(argv)
        if "login" in out:
            i = out.index("login")
            if i + 2 < len(out):
                out[i + 2] = "***"
        return out

    def login(self, node, password, timeout=None):
        return self.run("login", node.public_key, password, timeout=timeout)

    def cmd(self, node, line, timeout=None):
        return self.run("cmd", "-r", node.public_key, line, timeout=timeout)

    def status(self, node, timeout=None):
        return self.run("status", node.public_key, timeout=timeout)


class Simulation:
    """A world running: `start()`, then nodes, clients and the ether's control; `stop()` ends
    it (also as a context manager)."""

    def __init__(self, world, run_dir, ports=None, clock="real", seed=1, stagger=None,
                 together=False, progress=None, ether_args=(), on_node_exit=None, hold=False,
                 pcap=None):
        """hold (virtual time): start() leaves the ether paused and the controller moves time
        (`timebase`); otherwise time runs on by itself once every node is up."""
        self.world = world
        self.run_dir = os.path.abspath(run_dir)
        self.pcap_path = os.path.abspath(pcap) if pcap else os.path.join(self.run_dir,
                                                                          "ether.pcap")
        self.clock = clock
        self.seed = seed
        self.together = together
        self.stagger = stagger
        self.progress = progress or (lambda text, done=False: None)
        self.ether_args = ether_args
        self.on_node_exit = on_node_exit
        need = 2 + 2 * len(world.nodes) + len(world.clients)
        spare = len(world.nodes) + 8  # reconnects and the control connection
        first, last = ports if ports else default_range(((need + spare) // 100 + 1) * 100)
        self.ports = (first, last)
        self.pool = PortPool(first, last)
        self.ether = Ether(self)
        self.nodes = collections.OrderedDict((i, Node(self, s)) for i, s in world.nodes.items())
        self.clients = collections.OrderedDict((n, Client(self, c))
                                               for n, c in world.clients.items())
        self.pool.reserve_spares(spare)
        self.control = Control(HOST, self.ether.control_port, self.pool)
        self.hold = hold
        self.timebase = VirtualClock(self.control, lambda: self.ether.proc is not None and
                                     self.ether.proc.poll() is None) \
            if clock == "virtual" else RealClock()
        self.events = []  # (monotonic time, text): processes that died
        self.started_at = None
        self._stopped = False

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def node(self, node_id):
        try:
            return self.nodes[int(node_id)]
        except (KeyError, ValueError):
            raise SimError(f"no node {node_id} in this world") from None

    def client(self, name):
        try:
            return self.clients[name]
        except KeyError:
            raise SimError(f"no client '{name}' in this world") from None

    def node_exited(self, node, rc):
        last = node.log(5)
        text = f"node {node.id} exited with status {rc}; its last log lines:\n    " + \
            "\n    ".join(last)
        self.events.append((time.monotonic(), text))
        if self.on_node_exit:
            self.on_node_exit(node, rc, text)

    def joined(self, station):
        return any(s["node"] == station for s in self.control.request("stations")["stations"])

    def wait_joined(self, nodes):
        """Waits until every one of these nodes' stations has joined the ether."""
        want = {n.id for n in nodes}
        deadline = time.monotonic() + START_TIMEOUT
        while True:
            have = {s["node"] for s in self.control.request("stations")["stations"]}
            if want <= have:
                return
            dead = [n for n in nodes if not n.alive()]
            if dead:
                raise SimError("; ".join(f"node {n.id} exited with status {n.proc.returncode}; "
                                         "its last log lines:\n    " + "\n    ".join(n.log(5))
                                         for n in dead))
            if time.monotonic() > deadline:
                raise SimError(f"nodes {sorted(want - have)} did not join the ether; see "
                               f"{self.ether.log_path}")
            time.sleep(0.01)

    def start(self):
        os.makedirs(os.path.join(self.run_dir, "nodes"), exist_ok=True)
        os.makedirs(os.path.join(self.run_dir, "clients"), exist_ok=True)
        self.started_at = time.monotonic()
        self.timebase.start()
        self.ether.start()
        self.control.connect()
        if self.timebase.virtual:
            self._start_virtual()
            return
        total = len(self.nodes)
        ready = []
        errors = []
        lock = threading.Lock()

        def attach(node):
            try:
                node.attach(first_start=True)
                with lock:
                    ready.append(node.id)
                    self.progress(f"{len(ready)}/{total} nodes answering")
            except (ConsoleError, SimError, OSError) as e:
                with lock:
                    errors.append(f"{e}")

        # Staggered boots keep the nodes' first adverts apart; --together starts all at once.
        gap = 0.0 if self.together else (
            self.stagger if self.stagger is not None else min(1.0, 6.0 / max(total, 1)))
        threads = []
        t0 = time.monotonic()
        for k, node in enumerate(self.nodes.values()):
            wait = t0 + k * gap - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            node.spawn()
            t = threading.Thread(target=attach, args=(node,), daemon=True)
            t.start()
            threads.append(t)
        for t in threads:
            t.join()
        if errors:
            raise SimError("; ".join(sorted(errors)))
        self.progress(f"{total}/{total} nodes answering in "
                      f"{time.monotonic() - self.started_at:.2f} s", done=True)

    def _start_virtual(self):
        """Simulated time stays at 0 until every node has joined, and paused while the
        controller talks to them, so that the run does not depend on the host's speed."""
        total = len(self.nodes)
        self.timebase.pause()
        for node in self.nodes.values():
            node.spawn()
        self.wait_joined(list(self.nodes.values()))
        self.timebase.sleep(BOOT_S)
        for k, node in enumerate(self.nodes.values(), start=1):
            try:
                node.attach(first_start=True)
            except ConsoleError as e:
                raise SimError(str(e)) from None
            self.progress(f"{k}/{total} nodes answering")
        self.progress(f"{total}/{total} nodes answering in "
                      f"{time.monotonic() - self.started_at:.2f} s", done=True)
        if not self.hold:
            self.timebase.release()

    def add_node(self, node_id, x_m, y_m, name=None):
        """A repeater the world did not have, placed at (x, y) and started; returns it."""
        from quorrel.world import NodeEntry
        if node_id in self.nodes or any(c.node_id == node_id for c in self.clients.values()):
            raise SimError(f"node {node_id} is in the world already")
        keep = len(self.nodes) + 8
        try:
            ports = (self.pool.take_spare(f"node {node_id}'s console", keep),
                     self.pool.take_spare(f"node {node_id}'s station", keep))
        except PortError as e:
            raise SimError(str(e)) from None
        self.control.request("add", node=node_id, x_m=float(x_m), y_m=float(y_m))
        node = Node(self, NodeEntry(id=node_id, line=0, name=name, x_m=x_m, y_m=y_m), ports)
        self.nodes[node_id] = node
        node.spawn()
        if self.timebase.held:
            self.wait_joined([node])
            self.timebase.sleep(BOOT_S)
        node.attach(first_start=True)
        return node

    def remove_node(self, node_id):
        """Stops a node and forgets it; its place in the world stays, with nobody there."""
        node = self.node(node_id)
        node.stop()
        del self.nodes[node.id]

    def elapsed(self):
        return 0.0 if self.started_at is None else time.monotonic() - self.started_at

    def stop(self):
        if self._stopped:
            return
        self._stopped = True
        threads = [threading.Thread(target=n.stop) for n in self.nodes.values()
                   if n.proc is not None]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.control.close()
        self.ether.stop()


def progress_printer(stream=sys.stderr):
    """A progress line: rewritten in place on a terminal; elsewhere only the final count."""
    tty = stream.isatty()

    def show(text, done=False):
        if tty:
            stream.write("\r\x1b[K" + "quorrel: " + text + ("\n" if done else ""))
        elif done:
            stream.write("quorrel: " + text + "\n")
        stream.flush()

    return show


__all__ = ["Simulation", "Node", "Client", "Ether", "SimError", "ClientError", "ConsoleError",
           "ControlError", "PortError", "progress_printer"]
