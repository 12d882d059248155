"""The base of the multi-process tests: an ether and repeater processes on loopback, driven
through their framed consoles, every port from the range ctest gives the test.

    from quorrel.testing import SimTestCase

    class T(SimTestCase):
        def test_x(self):
            ether = self.start_ether()
            node = self.start_node(1, ether, name="alder")
            self.assertEqual(node.cmd("get name"), "> alder")

Each test gets a run directory of its own, removed when the test passes and kept (and named in
the output) when it fails. The port range comes from QUORREL_TEST_PORTS=FIRST-LAST, set per
test by `quorrel_add_python_tests` (cmake/TilvarTargets.cmake).
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from quorrel import paths
from quorrel.console import MAGIC, connect_from, take_frame  # noqa: F401  (MAGIC: raw frames)

build_dir = paths.build_dir
DEFAULT_TEST_PORTS = "23000-23199"


class Ports:
    """Hands out the ports of the test's range, each once."""

    def __init__(self, text=None):
        text = text or os.environ.get("QUORREL_TEST_PORTS", DEFAULT_TEST_PORTS)
        first, last = (int(x) for x in text.split("-"))
        self.first, self.last = first, last
        self._next = first
        import threading
        self._lock = threading.Lock()  # nodes may be started from several threads

    def take(self):
        with self._lock:
            if self._next > self.last:
                raise RuntimeError(f"the test's ports {self.first}-{self.last} are used up")
            p = self._next
            self._next += 1
            return p


_process_ports = None


def default_ports():
    """The process's own range (QUORREL_TEST_PORTS): what Ether, Node and free_port take from
    when they are given no Ports."""
    global _process_ports
    if _process_ports is None:
        _process_ports = Ports()
    return _process_ports


def free_port(kind=None):
    """A port of the range that nothing of this process uses yet (kind: for the old callers)."""
    return default_ports().take()


def stop_process(proc, grace=3.0):
    if proc.poll() is not None:
        return proc.returncode
    proc.send_signal(signal.SIGTERM)
    try:
        return proc.wait(grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        return proc.wait()


class Ether:
    """The shared medium: one ether daemon on a loopback UDP port of the range.

    clock="virtual" runs simulated time (seed: the run's seed, wait_for: keep time at 0 until
    that many stations joined, stop_at: end the run at that simulated second, speed: "max" or
    times real time). paused=True (virtual time) holds time at 0 until run_until() or
    resume(); it needs the control interface, which control=True (or paused) opens.
    """

    def __init__(self, run_dir, ports=None, extra_args=(), clock="real", seed=None,
                 wait_for=None, stop_at=None, speed=None, control=False, paused=False):
        self._ports = ports or default_ports()
        self.port = self._ports.take()
        self.addr = f"127.0.0.1:{self.port}"
        self.virtual = clock == "virtual"
        self.paused = bool(paused)  # held by the test between its steps
        os.makedirs(run_dir, exist_ok=True)
        self.log_path = os.path.join(run_dir, "ether.log")
        self._log = open(self.log_path, "wb")
        args = [paths.program("ether"), "--listen", self.addr]
        if clock != "real":
            args += ["--clock", clock]
        if seed is not None:
            args += ["--seed", str(seed)]
        if wait_for is not None:
            args += ["--wait-for", str(wait_for)]
        if stop_at is not None:
            args += ["--stop-at", str(stop_at)]
        if speed is not None:
            args += ["--speed", str(speed)]
        self.control_addr = None
        self._control = None
        self._control_buf = b""
        if control or paused:
            self.control_addr = f"127.0.0.1:{self._ports.take()}"
            args += ["--control", self.control_addr]
        marker = b"control on" if self.control_addr else b"listening on"
        self.proc = subprocess.Popen([*args, *extra_args], stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        # Stations that start before the ether listens would give up on it: its output says
        # when it does.
        for line in self.proc.stdout:
            self._log.write(line)
            self._log.flush()
            if marker in line:
                break
        else:
            self._log.close()
            raise RuntimeError(f"ether exited with {self.proc.wait()}; see {self.log_path}")
        import threading
        self._copier = threading.Thread(target=self._copy, daemon=True)
        self._copier.start()
        if paused:
            self.request("pause")

    def _copy(self):
        for line in self.proc.stdout:
            self._log.write(line)
            self._log.flush()
        self._log.close()

    def request(self, cmd, **fields):
        """One request on the control interface (docs/ether-control.md); returns the answer."""
        if self._control is None:
            host, port = self.control_addr.rsplit(":", 1)
            self._control = connect_from(host, int(port), self._ports.take(), 10.0)
            self._control.settimeout(None)
        self._control.sendall((json.dumps({"cmd": cmd, **fields}) + "\n").encode())
        while b"\n" not in self._control_buf:
            chunk = self._control.recv(65536)
            if not chunk:
                raise RuntimeError("the ether closed its control connection")
            self._control_buf += chunk
        line, self._control_buf = self._control_buf.split(b"\n", 1)
        answer = json.loads(line)
        if not answer.get("ok"):
            raise RuntimeError(f"ether refused {cmd}: {answer.get('error')}")
        return answer

    def now(self):
        """Simulated seconds (virtual time)."""
        return self.request("time")["now_s"]

    def wait_stations(self, count, timeout=30.0):
        """Waits until this many stations have joined."""
        deadline = time.monotonic() + timeout
        while len(self.request("stations")["stations"]) < count:
            if time.monotonic() > deadline:
                raise RuntimeError(f"fewer than {count} stations joined; see {self.log_path}")
            time.sleep(0.02)

    def run_until(self, t_s, timeout=120.0):
        """Virtual time: runs the mesh until simulated second t_s and pauses there."""
        self.request("until", t_s=t_s)
        deadline = time.monotonic() + timeout
        while True:
            state = self.request("time")
            if state["paused"] and state["now_s"] >= t_s:
                self.paused = True
                return state["now_s"]
            if time.monotonic() > deadline:
                raise RuntimeError(f"simulated time did not reach {t_s} s (at "
                                   f"{state['now_s']} s); see {self.log_path}")
            time.sleep(0.01)

    def step(self, timeout=120.0):
        """Virtual time: moves to the next pending event, handles it, and pauses."""
        before = self.request("step")
        deadline = time.monotonic() + timeout
        while True:
            state = self.request("time")
            if state["paused"]:
                return state["now_s"]
            if time.monotonic() > deadline:
                raise RuntimeError(f"a step from {before['now_s']} s did not end; "
                                   f"see {self.log_path}")
            time.sleep(0.01)

    def go(self, seconds, timeout=120.0):
        """Virtual time: runs the mesh for that many simulated seconds and pauses there."""
        return self.run_until(round(self.now() + seconds, 6), timeout)

    def station_ids(self):
        """The node numbers of the joined stations."""
        return {s["node"] for s in self.request("stations")["stations"]}

    def wait_joined(self, node_id=None, known=(), proc=None, timeout=30.0):
        """Waits until station node_id (or any station not in `known`) has joined. Returns
        its number, or None if `proc` ended first (a program that never joins)."""
        deadline = time.monotonic() + timeout
        while True:
            new = self.station_ids() - set(known)
            if node_id is None and new:
                return min(new)
            if node_id is not None and node_id in new:
                return node_id
            if proc is not None and proc.poll() is not None:
                return None
            if time.monotonic() > deadline:
                raise RuntimeError(f"station {node_id or 'new'} did not join; "
                                   f"see {self.log_path}")
            time.sleep(0.01)

    def drive(self, proc, step_s=1.0, known=(), timeout=300.0):
        """Virtual time: lets a station program (meshcli, say) run to its end. Time stays put
        until it has joined (so it starts at the paused moment, whatever the host's speed),
        then moves on in steps of step_s while it is joined. Once it has left, time stays put
        again: how long the process then takes to exit is the host's business, not the mesh's."""
        station = self.wait_joined(known=known, proc=proc)
        if station is None:
            return proc.poll()
        deadline = time.monotonic() + timeout
        while proc.poll() is None and station in self.station_ids():
            if time.monotonic() > deadline:
                raise RuntimeError(f"program {proc.args[0]} did not end in time")
            self.go(step_s)
        return proc.poll()  # the caller collects the output and the exit

    def resume(self):
        self.request("resume")
        self.paused = False

    def pause(self):
        """Virtual time: stops time where it is; the test moves it on again."""
        self.request("pause")
        self.paused = True

    def wait_exit(self, timeout=300.0):
        """For a run with stop_at: waits until the ether has written its logs and ended."""
        rc = self.proc.wait(timeout)
        self._copier.join(10)
        return rc

    def stop(self):
        if self._control is not None:
            self._control.close()
            self._control = None
        stop_process(self.proc)
        self._copier.join(10)


def case_failed(case):
    """Whether the test case (or one of its subtests) failed so far. For tearDown and cleanups:
    there _outcome.success reads True whatever the test did."""
    result = getattr(case._outcome, "result", None)
    if result is None:
        return True
    return any(t is case or getattr(t, "test_case", None) is case
               for t, _ in result.errors + result.failures)


class ConsoleError(RuntimeError):
    pass


class Node:
    """One repeater process with its console and station on ports of the range."""

    def __init__(self, run_dir, node_id, ether, ports=None, name=None, env=None, erase=False,
                 boot_s=None):
        """boot_s (virtual time, paused ether): once the node has joined, run that many
        simulated seconds so that its setup is done before the first command."""
        self.node_id = node_id
        self.ether = ether if hasattr(ether, "request") else None
        self._ports = ports = ports or default_ports()
        self.root = os.path.join(run_dir, f"node{node_id}")
        os.makedirs(self.root, exist_ok=True)
        self.console_port = ports.take()
        self.station_port = ports.take()
        self.console_addr = f"127.0.0.1:{self.console_port}"
        self.log_path = os.path.join(run_dir, f"node{node_id}.log")
        self._log = open(self.log_path, "ab")
        full_env = dict(os.environ)
        full_env.update({
            "QUORREL_NODE_ID": str(node_id),
            "QUORREL_BIND_ADDR": f"127.0.0.1:{self.station_port}",
            "QUORREL_ETHER": ether.addr if hasattr(ether, "addr") else ether,
            "TILVAR_SERIAL_LISTEN": self.console_addr,
        })
        full_env.update(env or {})
        args = [paths.program("repeater"), "--fsdir", self.root] + (["--erase"] if erase else [])
        self.proc = subprocess.Popen(args, stdout=self._log, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, env=full_env)
        self.sock = None
        self._buf = b""
        self._next_id = 1
        self._connect()
        if boot_s is not None:
            self.ether.wait_joined(node_id)
            self.ether.go(boot_s)
        if name:
            self.cmd(f"set name {name}")

    def _connect(self, timeout=15.0):
        deadline = time.monotonic() + timeout
        delay = 0.01
        local = self._ports.take()
        while True:
            if self.proc.poll() is not None:
                raise ConsoleError(f"node {self.node_id} exited with {self.proc.returncode}; "
                                   f"see {self.log_path}")
            try:
                self.sock = connect_from("127.0.0.1", self.console_port, local, 1.0)
                self.sock.settimeout(None)
                return
            except OSError:
                if time.monotonic() > deadline:
                    raise ConsoleError(f"node {self.node_id}: console {self.console_addr} "
                                       "did not open")
                # The node is still starting.
                time.sleep(delay)
                delay = min(2 * delay, 0.2)

    def send_raw(self, data):
        self.sock.sendall(data)

    # Virtual time: host seconds to wait for a reply at the paused moment before deciding that
    # the node is inside a timed wait (a delay, a transmission) that needs time to move.
    PAUSED_PATIENCE_S = 0.5

    def cmd(self, text, timeout=10.0):
        """Runs one command line through the framed console and returns its reply text.

        With a paused ether in virtual time the node handles it at the paused moment if it
        idles; if it is inside a timed wait, time moves on event by event until it replies
        (a node replies before it waits again, so the reply is there once a step has ended)."""
        req_id = self._next_id
        self._next_id = (self._next_id + 1) % 256
        body = text.encode()
        self.sock.sendall(MAGIC + bytes([req_id]) + len(body).to_bytes(2, "big") + body)
        deadline = time.monotonic() + timeout
        stepping = self.ether is not None and self.ether.virtual and self.ether.paused
        patience = time.monotonic() + self.PAUSED_PATIENCE_S
        while True:
            frame = self._take_frame()
            if frame is not None:
                fid, payload = frame
                if fid == req_id:
                    return payload.decode(errors="replace")
                continue
            left = deadline - time.monotonic()
            if left <= 0:
                raise ConsoleError(f"node {self.node_id}: no reply to {text!r}")
            if stepping:
                if time.monotonic() >= patience:
                    self.ether.step()
                    patience = time.monotonic() + 0.05
                left = max(0.001, min(left, patience - time.monotonic()))
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(4096)
            except socket.timeout:
                continue
            if not chunk:
                raise ConsoleError(f"node {self.node_id}: console closed")
            self._buf += chunk

    def _take_frame(self):
        frame, self._buf = take_frame(self._buf)
        return frame

    def wait_for(self, command, predicate, timeout=60.0, every=0.5):
        """Repeats a command until predicate(reply) holds; returns the last reply. With a
        paused ether in virtual time, `every` and `timeout` are simulated seconds and time
        moves on by `every` between tries."""
        virtual = self.ether is not None and self.ether.virtual and self.ether.paused
        waited = 0.0
        deadline = time.monotonic() + timeout
        while True:
            reply = self.cmd(command)
            if predicate(reply):
                return reply
            if (waited >= timeout) if virtual else (time.monotonic() > deadline):
                raise ConsoleError(f"node {self.node_id}: {command!r} never satisfied; "
                                   f"last reply {reply!r}")
            if virtual:
                self.ether.go(every)
                waited += every
            else:
                time.sleep(every)

    def stop(self):
        if self.sock:
            self.sock.close()
            self.sock = None
        stop_process(self.proc)
        self._log.close()


class MeshCli:
    """One client identity (its own directory) talking to one ether from a port of the range."""

    def __init__(self, id_dir, ether_addr, port, node_id=None, ether=None):
        self.id_dir = id_dir
        self.ether_addr = ether_addr
        self.port = port
        self.node_id = node_id
        self.ether = ether  # with a paused ether in virtual time, runs move time on

    def argv(self, *args):
        base = [paths.program("meshcli"), "--ether", self.ether_addr, "--id-dir", self.id_dir,
                "--bind", f"127.0.0.1:{self.port}"]
        if self.node_id is not None:
            base += ["--node-id", str(self.node_id)]
        return base + [str(a) for a in args]

    @property
    def virtual(self):
        # A test that points the client elsewhere (no ether there) runs it plainly.
        e = self.ether
        return e is not None and e.virtual and e.paused and self.ether_addr == e.addr

    def run(self, *args, timeout=40, stdin=None):
        if not self.virtual:
            return subprocess.run(self.argv(*args), capture_output=True, text=True,
                                  timeout=timeout, input=stdin,
                                  stdin=None if stdin is not None else subprocess.DEVNULL)
        known = self.ether.station_ids()
        p = subprocess.Popen(self.argv(*args), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
        # The whole input at once: the program reads it line by line as it gets to it.
        p.stdin.write(stdin or "")
        p.stdin.close()
        p.stdin = None
        self.ether.drive(p, known=known)
        out, err = p.communicate(timeout=timeout)
        return subprocess.CompletedProcess(p.args, p.returncode, out, err)

    def json(self, *args, **kw):
        """Runs a command with --json; returns the parsed result, failing on a bad status."""
        p = self.run("--json", *args, **kw)
        if p.returncode != 0:
            raise AssertionError(f"meshcli {' '.join(map(str, args))} exited {p.returncode}: "
                                 f"{p.stderr}")
        return json.loads(p.stdout)

    def spawn(self, *args, stdin=subprocess.DEVNULL):
        """Starts a command that runs beside the test's next steps; in virtual time it has
        joined, at the paused moment, when this returns. finish() lets it end."""
        known = self.ether.station_ids() if self.virtual else ()
        p = subprocess.Popen(self.argv(*args), stdin=stdin, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
        if self.virtual:
            p.known_stations = known
            self.ether.wait_joined(known=known, proc=p)
        return p

    def finish(self, p, timeout=60):
        """Lets a spawned command run to its end; returns (stdout, stderr)."""
        if self.virtual:
            self.ether.drive(p, known=p.known_stations)
        return p.communicate(timeout=timeout)


class SimTestCase(unittest.TestCase):
    """A run directory and a port range per test; what the test starts is stopped after it.

    The ether runs in virtual time and stays paused between the test's steps: console
    commands happen at the paused moment, advance(), Node.wait_for() and meshcli runs move
    simulated time on. A test case with clock = "real" (the real-time tier) runs on the host
    clock instead."""

    clock = "virtual"
    # Simulated seconds after a node joined by which its setup is done.
    BOOT_S = 2.0

    def setUp(self):
        self.run_dir = tempfile.mkdtemp(prefix=f"tilvar-{self.id().split('.')[-1]}-")
        self.ports = default_ports()
        self._procs = []
        # A cleanup, not tearDown: it also runs when a setUp (this one's subclass's) fails
        # after starting processes, which would otherwise outlive the test on its ports.
        self.addCleanup(self._stop_all)

    def _stop_all(self):
        for p in reversed(self._procs):
            p.stop()
        if case_failed(self):
            print(f"\nrun directory kept: {self.run_dir}")
        else:
            shutil.rmtree(self.run_dir, ignore_errors=True)

    def port(self):
        """A port of the test's range for a socket of the test's own."""
        return self.ports.take()

    def start_ether(self, *args, clock=None):
        clock = clock or self.clock
        ether = Ether(self.run_dir, self.ports, extra_args=args, clock=clock,
                      paused=clock == "virtual")
        self._procs.append(ether)
        return ether

    def start_node(self, node_id, ether, **kw):
        if getattr(ether, "virtual", False) and ether.paused:
            kw.setdefault("boot_s", self.BOOT_S)
        node = Node(self.run_dir, node_id, ether, self.ports, **kw)
        self._procs.append(node)
        return node

    def now(self, ether=None):
        """Simulated seconds, or the host's monotonic seconds in real time."""
        ether = ether or self.ether
        return ether.now() if ether.virtual else time.monotonic()

    def advance(self, ether, seconds):
        """Lets the mesh run that long: simulated seconds, or host seconds in real time."""
        if ether.virtual:
            ether.go(seconds)
        else:
            time.sleep(seconds)

    def log_of(self, node):
        with open(node.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def public_key(self, node):
        return node.cmd("get public.key").removeprefix("> ").strip()

    def client(self, label="client", node_id=None, ether=None):
        ether = ether or self.ether
        return MeshCli(os.path.join(self.run_dir, label), ether.addr, self.port(), node_id,
                       ether=ether)


class MeshCliTestCase(SimTestCase):
    """An ether per test, started before it; repeaters by name."""

    def setUp(self):
        super().setUp()
        self.ether = self.start_ether()

    def start_repeater(self, node_id, name):
        return self.start_node(node_id, self.ether, name=name)


def fresh_dir(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def write_topology(path, nodes, propagation=None, medium=None, links=()):
    """Writes a topology file for `ether --topology` (docs/topology.md).

    nodes: dicts of [[node]] keys (id, x_m, y_m, antenna_gain_dbi, ...); propagation and
    medium: dicts for those tables; links: dicts of [[link]] keys. Returns the path.
    """
    def value(v):
        if isinstance(v, bool):
            return "true" if v else "false"
        if isinstance(v, str):
            return '"' + v + '"'
        return repr(v)

    def table(header, keys):
        return header + "\n" + "".join(f"{k} = {value(v)}\n" for k, v in keys.items()) + "\n"

    text = ""
    if medium:
        text += table("[medium]", medium)
    if propagation:
        text += table("[propagation]", propagation)
    for n in nodes:
        text += table("[[node]]", n)
    for link in links:
        text += table("[[link]]", link)
    with open(path, "w") as f:
        f.write(text)
    return path


def read_outcomes(path):
    """The ether's --outcome-log as a list of dicts, one per line."""
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]
