"""Runs an ether and repeater processes on loopback and drives their consoles.

Kept only for the web view's tests (tests/quorrel_view) until they move onto quorrel.testing,
the base of every other multi-process test.

Used by the multi-node tests and by scripts/demo. Each repeater gets its own file-system
root and serves its console on a loopback TCP port; commands travel as framed RPC requests
(marker, id, big-endian length, text) and come back as reply frames carrying the same id.

With `Ether(..., clock="virtual")` the whole mesh runs on the ether's simulated time: nodes
idle in simulated milliseconds, and `run_until()` moves time on to a chosen moment and pauses
there, so that console commands given while paused happen at that exact moment.
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import time

MAGIC = b"\xf5\x53\x47\x01"


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def build_dir():
    here = os.path.dirname(os.path.abspath(__file__))
    return os.environ.get("TILVAR_BUILD", os.path.join(here, "..", "..", "build"))


class Ether:
    """The shared medium: one ether daemon on a loopback UDP port.

    clock="virtual" runs simulated time (seed: the run's seed, wait_for: keep time at 0 until
    that many stations joined, stop_at: end the run at that simulated second, speed: "max" or
    times real time). paused=True (virtual time) holds time at 0 until run_until() or
    resume(); it needs the control interface, which control=True (or paused) opens.
    """

    def __init__(self, run_dir, port=None, extra_args=(), clock="real", seed=None,
                 wait_for=None, stop_at=None, speed=None, control=False, paused=False):
        self.port = port or free_port(socket.SOCK_DGRAM)
        self.addr = f"127.0.0.1:{self.port}"
        self.virtual = clock == "virtual"
        self.paused = bool(paused)  # held by this harness between its steps
        os.makedirs(run_dir, exist_ok=True)
        self.log_path = os.path.join(run_dir, "ether.log")
        self._log = open(self.log_path, "wb")
        exe = os.path.join(build_dir(), "bin", "ether")
        args = [exe, "--listen", self.addr]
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
            args += ["--control", f"127.0.0.1:{free_port()}"]
        self.proc = subprocess.Popen([*args, *extra_args],
                                     stdout=self._log, stderr=subprocess.STDOUT)
        self._wait_ready(b"control on" if control or paused else b"listening on")
        if paused:
            self.request("pause")

    def _wait_ready(self, marker, timeout=10.0):
        # Stations that start before the ether listens would give up on it.
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"ether exited with {self.proc.returncode}; "
                                   f"see {self.log_path}")
            with open(self.log_path, "rb") as f:
                text = f.read()
            if marker in text:
                if marker == b"control on":
                    line = text[text.index(marker):].split(b"\n")[0].decode()
                    self.control_addr = line.split()[-1]
                return
            time.sleep(0.02)
        raise RuntimeError(f"ether did not start listening; see {self.log_path}")

    def request(self, cmd, **fields):
        """One request on the control interface (docs/ether-control.md); returns the answer."""
        if self._control is None:
            host, port = self.control_addr.rsplit(":", 1)
            self._control = socket.create_connection((host, int(port)), 10.0)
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

    def go(self, seconds, timeout=120.0):
        """Virtual time: runs the mesh for that many simulated seconds and pauses there."""
        return self.run_until(round(self.now() + seconds, 6), timeout)

    def drive(self, proc, step_s=1.0, known=(), timeout=300.0):
        """Virtual time: lets a station program (meshcli, say) run to its end. Time stays put
        until it has joined (so it starts at the paused moment, whatever the host's speed),
        then moves on in steps of step_s while it runs."""
        if self.wait_joined(known=known, proc=proc) is None:
            return proc.wait(timeout)
        deadline = time.monotonic() + timeout
        while proc.poll() is None:
            if time.monotonic() > deadline:
                raise RuntimeError(f"program {proc.args[0]} did not end in time")
            self.go(step_s)
        return proc.returncode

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

    def resume(self):
        self.request("resume")
        self.paused = False

    def wait_exit(self, timeout=300.0):
        """For a run with stop_at: waits until the ether has written its logs and ended."""
        return self.proc.wait(timeout)

    def stop(self):
        if self._control is not None:
            self._control.close()
            self._control = None
        stop_process(self.proc)
        self._log.close()


class ConsoleError(RuntimeError):
    pass


class Node:
    """One repeater process with its console on a loopback TCP port."""

    def __init__(self, run_dir, node_id, ether, name=None, env=None, erase=False, boot_s=None):
        """boot_s (virtual time, paused ether): once the node has joined, run that many
        simulated seconds so that its setup is done before the first command."""
        self.node_id = node_id
        self.ether = ether if hasattr(ether, "request") else None
        self.root = os.path.join(run_dir, f"node{node_id}")
        os.makedirs(self.root, exist_ok=True)
        self.console_port = free_port()
        self.console_addr = f"127.0.0.1:{self.console_port}"
        self.log_path = os.path.join(run_dir, f"node{node_id}.log")
        self._log = open(self.log_path, "ab")
        full_env = dict(os.environ)
        full_env.update({
            "QUORREL_NODE_ID": str(node_id),
            "QUORREL_BIND_ADDR": "127.0.0.1",
            "QUORREL_ETHER": ether.addr if hasattr(ether, "addr") else ether,
            "TILVAR_SERIAL_LISTEN": self.console_addr,
        })
        full_env.update(env or {})
        exe = os.path.join(build_dir(), "bin", "repeater")
        args = [exe, "--fsdir", self.root] + (["--erase"] if erase else [])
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
        while True:
            if self.proc.poll() is not None:
                raise ConsoleError(f"node {self.node_id} exited with {self.proc.returncode}; "
                                   f"see {self.log_path}")
            try:
                self.sock = socket.create_connection(("127.0.0.1", self.console_port), 1.0)
                self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                return
            except OSError:
                if time.monotonic() > deadline:
                    raise ConsoleError(f"node {self.node_id}: console {self.console_addr} "
                                       "did not open")
                time.sleep(0.05)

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
        i = self._buf.find(MAGIC)
        if i < 0:
            # Keep a possible marker start for the next read.
            self._buf = self._buf[-3:]
            return None
        if len(self._buf) < i + 7:
            return None
        n = int.from_bytes(self._buf[i + 5:i + 7], "big")
        if len(self._buf) < i + 7 + n:
            return None
        fid = self._buf[i + 4]
        payload = self._buf[i + 7:i + 7 + n]
        self._buf = self._buf[i + 7 + n:]
        return fid, payload

    def wait_for(self, command, predicate, timeout=60.0, every=0.5):
        """Repeats a command until predicate(reply) holds; returns the last reply. With a
        paused ether in virtual time, `every` and `timeout` are simulated seconds and time
        moves on by `every` between tries."""
        virtual = self.ether is not None and self.ether.virtual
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


def stop_process(proc, grace=3.0):
    if proc.poll() is not None:
        return proc.returncode
    proc.send_signal(signal.SIGTERM)
    try:
        return proc.wait(grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        return proc.wait()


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
    import json
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]
