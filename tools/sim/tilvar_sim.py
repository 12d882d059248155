"""Runs an ether and repeater processes on loopback and drives their consoles.

Used by the multi-node tests and by scripts/demo. Each repeater gets its own file-system
root and serves its console on a loopback TCP port; commands travel as framed RPC requests
(marker, id, big-endian length, text) and come back as reply frames carrying the same id.
"""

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
    """The shared medium: one ether daemon on a loopback UDP port."""

    def __init__(self, run_dir, port=None, extra_args=()):
        self.port = port or free_port(socket.SOCK_DGRAM)
        self.addr = f"127.0.0.1:{self.port}"
        os.makedirs(run_dir, exist_ok=True)
        self.log_path = os.path.join(run_dir, "ether.log")
        self._log = open(self.log_path, "wb")
        exe = os.path.join(build_dir(), "bin", "ether")
        self.proc = subprocess.Popen([exe, "--listen", self.addr, *extra_args],
                                     stdout=self._log, stderr=subprocess.STDOUT)
        self._wait_ready()

    def _wait_ready(self, timeout=10.0):
        # Stations that start before the ether listens would give up on it.
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"ether exited with {self.proc.returncode}; "
                                   f"see {self.log_path}")
            with open(self.log_path, "rb") as f:
                if b"listening on" in f.read():
                    return
            time.sleep(0.02)
        raise RuntimeError(f"ether did not start listening; see {self.log_path}")

    def stop(self):
        stop_process(self.proc)
        self._log.close()


class ConsoleError(RuntimeError):
    pass


class Node:
    """One repeater process with its console on a loopback TCP port."""

    def __init__(self, run_dir, node_id, ether, name=None, env=None, erase=False):
        self.node_id = node_id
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

    def cmd(self, text, timeout=10.0):
        """Runs one command line through the framed console and returns its reply text."""
        req_id = self._next_id
        self._next_id = (self._next_id + 1) % 256
        body = text.encode()
        self.sock.sendall(MAGIC + bytes([req_id]) + len(body).to_bytes(2, "big") + body)
        deadline = time.monotonic() + timeout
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
        """Repeats a command until predicate(reply) holds; returns the last reply."""
        deadline = time.monotonic() + timeout
        while True:
            reply = self.cmd(command)
            if predicate(reply):
                return reply
            if time.monotonic() > deadline:
                raise ConsoleError(f"node {self.node_id}: {command!r} never satisfied; "
                                   f"last reply {reply!r}")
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
