#!/usr/bin/env python3
"""Whole-system scale: N real repeater processes and one ether on a multi-hop grid.

Generates a square grid world (400 m apart, log-distance model, no shadowing: each node hears
its 8 nearest neighbours, the diagonal ones just above the demodulation floor; two steps
away it hears nobody), starts the ether and N repeaters on
it, and measures:

- start-up: every station joined, every console answering, no process lost (exits counted);
- every node's flood relay wait factor set (--txdelay, default 2) through its console;
- a flood sent from the centre: a client station beside the centre node logs in to a key that
  no node has, so every repeater relays its request (a flooded advert would stop at the
  repeaters' 8-hop limit for adverts); the share of repeaters it reached, from the ether's
  outcome log (a node is reached when it received a copy intact), hops and duration;
  with --during-burst the flood is sent while the nodes' first adverts are on air: with
  --together (every node at once, so that those adverts come as one burst) once a tenth of
  them have gone out; with the staggered start (the default) as soon as the last node has
  joined, while the first adverts of the nodes started in the last 16 s are still to come
  (the consoles are then opened and set up while the nodes start);
- the ether's CPU over a quiet interval (the nodes' advert timers switched off first, so
  nothing is on air) and its resident memory; the ether's CPU per transmission during the
  flood;
- private memory (smaps_rollup) and threads per repeater;
- in virtual time (--clock virtual): simulated seconds per wall second.

Every figure is printed with nproc and the load average beside it.

    bench/scale/scale.py [--nodes 5000] [--clock real|virtual] [--ports FIRST-LAST]
                         [--run-dir DIR] [--together] [--during-burst] [--build DIR]

What it needs (it checks, and says what to raise):
- open files: one per console it holds, plus a few hundred (`ulimit -n`; it raises its soft
  limit to the hard one by itself);
- processes and threads: about 3 per repeater (`ulimit -u`, kernel.pid_max and
  kernel.threads-max; as root: `sysctl -w kernel.pid_max=4194304`);
- ports: one per repeater (its station on UDP and its console on TCP share the number; the
  bench connects to the console from the same number on 127.0.0.2) and 3 more (the ether, its
  control, the client); all from --ports, below the ephemeral range, so 10 000 nodes fit in
  the default 3000-17999. The bench checks that they are free before it starts.
"""

import concurrent.futures
import errno
import json
import math
import os
import random
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "quorrel"))
from quorrel.console import Console, ConsoleError  # noqa: E402
from quorrel.control import Control, ControlError  # noqa: E402
from quorrel.ports import PortError, PortPool, overlaps_ephemeral, parse_range  # noqa: E402
from quorrel.testing import write_topology  # noqa: E402
from quorrel.usage import UsageParser  # noqa: E402

HOST = "127.0.0.1"
BENCH_HOST = "127.0.0.2"  # the local end of the bench's console connections
SPACING_M = 400
TICKS = os.sysconf("SC_CLK_TCK")
# The nodes' first advert goes out this long after their start (the firmware's own timer).
FIRST_ADVERT_S = 16
THREADS_PER_NODE = 3
# A key no node has: a login to it is relayed by every repeater and answered by none.
NOBODY = "5ca1e" * 12 + "5ca1"


class BenchError(Exception):
    pass


def host():
    load = " ".join(f"{x:.2f}" for x in os.getloadavg())
    return f"[nproc {os.cpu_count()}, load {load}]"


def figure(text):
    print(f"{text}  {host()}")
    sys.stdout.flush()


def note(text):
    sys.stderr.write(f"scale: {text}\n")
    sys.stderr.flush()


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def private_kib(pid):
    total = 0
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            parts = line.split()
            if parts[0] in ("Private_Clean:", "Private_Dirty:", "Private_Hugetlb:"):
                total += int(parts[1])
    return total


def read_int(path):
    try:
        with open(path) as f:
            return int(f.read().split()[0])
    except (OSError, ValueError):
        return None


def check_limits(nodes, consoles):
    """Raises the soft fd limit as far as allowed; refuses to start a run the host cannot
    hold, naming what to raise."""
    need_fds = consoles + 256
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < need_fds:
        if hard != resource.RLIM_INFINITY and hard < need_fds:
            raise BenchError(f"needs {need_fds} open files, the hard limit is {hard} "
                             f"(raise it: ulimit -Hn {need_fds})")
        resource.setrlimit(resource.RLIMIT_NOFILE, (need_fds, hard))
    need_tasks = nodes * THREADS_PER_NODE + 2000
    soft, hard = resource.getrlimit(resource.RLIMIT_NPROC)
    if soft != resource.RLIM_INFINITY and soft < need_tasks and os.geteuid() != 0:
        if hard == resource.RLIM_INFINITY or hard >= need_tasks:
            resource.setrlimit(resource.RLIMIT_NPROC, (need_tasks, hard))
        else:
            raise BenchError(f"needs {need_tasks} processes and threads (ulimit -u {need_tasks})")
    for name in ("pid_max", "threads-max"):
        have = read_int(f"/proc/sys/kernel/{name}")
        if have is not None and have < need_tasks:
            raise BenchError(f"needs kernel.{name} >= {need_tasks}, it is {have} "
                             f"(as root: sysctl -w kernel.{name}={max(need_tasks, 4194304)})")


def taken_ports(first, last):
    """The ports of the range that something holds now (TCP on either loopback address of the
    run, UDP on 127.0.0.1), as 'PORT/tcp' texts. The consoles and the bench's connections
    reuse their addresses, so an earlier run's closed connections (TIME_WAIT) do not count."""
    out = []
    for port in range(first, last + 1):
        for kind, host, name in ((socket.SOCK_STREAM, HOST, "tcp"),
                                 (socket.SOCK_STREAM, BENCH_HOST, "tcp"),
                                 (socket.SOCK_DGRAM, HOST, "udp")):
            with socket.socket(socket.AF_INET, kind) as s:
                if kind == socket.SOCK_STREAM:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                try:
                    s.bind((host, port))
                except OSError:
                    out.append(f"{port}/{name}")
                    break
    return out


def grid(n, spacing_m):
    cols = math.ceil(math.sqrt(n))
    nodes = [{"id": i + 1, "x_m": spacing_m * (i % cols), "y_m": spacing_m * (i // cols)}
             for i in range(n)]
    rows = math.ceil(n / cols)
    cx, cy = spacing_m * (cols - 1) / 2, spacing_m * (rows - 1) / 2
    centre = min(nodes, key=lambda d: ((d["x_m"] - cx) ** 2 + (d["y_m"] - cy) ** 2, d["id"]))
    return nodes, centre["id"], cols, rows


class OutcomeLog:
    """Follows the ether's outcome log as it grows: the transmissions of one packet (by hash)
    and the nodes that received a copy of it intact."""

    def __init__(self, path):
        self.path = path
        self._offset = 0
        self.hash = None
        self.frames = {}       # frame -> (tx node, path length, end_us)
        self.reached = set()
        self.last_tx_us = None

    def find_flood_of(self, node, after_frame):
        """The first flood sent by `node` in a frame numbered above after_frame."""
        for at, rec in self._records(lambda line: b'"tx"' in line):
            if (rec.get("node") == node and rec.get("frame", 0) > after_frame
                    and rec.get("route") in ("flood", "scoped_flood")):
                self.hash = rec["hash"]
                # Follow the packet from its first transmission on.
                self._offset = at
                return self.hash
        return None

    def follow(self):
        if self.hash is None:
            return
        needle = f'"hash":"{self.hash}"'.encode()

        def wanted(line):
            if b'"rx"' in line:
                try:
                    return int(line.split(b'"frame":', 1)[1].split(b",", 1)[0]) in self.frames
                except (IndexError, ValueError):
                    return False
            return needle in line

        for _, rec in self._records(wanted):
            if rec.get("event") == "tx":
                self.frames[rec["frame"]] = (rec["node"], len(rec.get("path", [])), rec["end_us"])
                self.reached.add(rec["node"])
                self.last_tx_us = rec["end_us"]
            elif rec.get("outcome") == "ok":
                self.reached.add(rec["rx_node"])

    def last_frame(self):
        """The highest frame number logged so far."""
        try:
            with open(self.path, "rb") as f:
                data = f.read()
        except OSError:
            return 0
        i = data.rfind(b'{"event":"tx"')
        if i < 0:
            return 0
        self._offset = len(data)
        return json.loads(data[i:data.index(b"\n", i)])["frame"]

    def _records(self, keep):
        """(file offset of the line, record) for the complete lines not read yet that pass
        keep; a line still being written is read again next time."""
        start = self._offset
        try:
            with open(self.path, "rb") as f:
                f.seek(start)
                data = f.read()
        except OSError:
            return
        cut = data.rfind(b"\n") + 1
        self._offset = start + cut
        pos = 0
        for line in data[:cut].split(b"\n"):
            at = start + pos
            pos += len(line) + 1
            if line and keep(line):
                try:
                    yield at, json.loads(line)
                except json.JSONDecodeError:
                    continue


class NodeConsole(Console):
    """A console connection from the bench's own loopback address, on the node's port number
    (the console is TCP, the station UDP: one number serves both)."""

    def connect(self, alive, deadline):
        delay = 0.01
        while True:
            if not alive():
                raise ConsoleError(f"{self.label} exited before its console opened")
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind((BENCH_HOST, self.port))
                s.settimeout(2.0)
                s.connect((self.host, self.port))
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                self.sock, self._buf = s, b""
                return
            except OSError as e:
                s.close()
                if e.errno not in (errno.ECONNREFUSED, errno.ETIMEDOUT, None):
                    raise ConsoleError(f"{self.label}: console {self.host}:{self.port}: {e}")
            if time.monotonic() > deadline:
                raise ConsoleError(f"{self.label}: console {self.host}:{self.port} did not open")
            time.sleep(delay)
            delay = min(delay * 2, 0.2)


class Run:
    def __init__(self, args):
        self.args = args
        self.virtual = args.clock == "virtual"
        self.n = args.nodes
        self.build = args.build
        self.run_dir = os.path.abspath(args.run_dir)
        self.nodes, self.centre, self.cols, self.rows = grid(self.n, args.spacing_m)
        self.client_id = self.n + 1
        every = args.console_every
        self.with_console = {d["id"] for d in self.nodes if (d["id"] - 1) % every == 0}
        self.with_console.add(self.centre)
        first, last = parse_range(args.ports)
        if overlaps_ephemeral(first, last):
            raise BenchError(f"--ports {args.ports} overlaps the ephemeral ports "
                             "(/proc/sys/net/ipv4/ip_local_port_range)")
        need = 3 + self.n + 8
        if last - first + 1 < need:
            raise BenchError(f"--ports {args.ports} is too small: this run needs {need} ports")
        check_limits(self.n, len(self.with_console))
        busy = taken_ports(first, first + need - 1)
        if busy:
            raise BenchError(f"ports of --ports {args.ports} are in use already: "
                             f"{', '.join(busy[:8])}{' ...' if len(busy) > 8 else ''}; give "
                             "another range")
        self.pool = PortPool(first, last)
        self.procs = {}
        self.consoles = {}
        self.exits = {}
        self.ether = None
        self.adverts_are_off = False

    # -- processes ------------------------------------------------------------------------

    def start_ether(self):
        os.makedirs(os.path.join(self.run_dir, "nodes"), exist_ok=True)
        c = next(d for d in self.nodes if d["id"] == self.centre)
        client = {"id": self.client_id, "x_m": c["x_m"] + 10, "y_m": c["y_m"]}
        self.topology = write_topology(os.path.join(self.run_dir, "world.toml"),
                                       self.nodes + [client],
                                       propagation={"model": "log-distance", "sigma_db": 0})
        self.ether_addr = f"{HOST}:{self.pool.take('the ether')}"
        control_port = self.pool.take("the ether's control")
        self.outcomes = os.path.join(self.run_dir, "outcomes.jsonl")
        argv = [os.path.join(self.build, "bin", "ether"), "--listen", self.ether_addr,
                "--control", f"{HOST}:{control_port}", "--topology", self.topology,
                "--outcome-log", self.outcomes, "--seed", str(self.args.seed),
                "--station-timeout-ms", "60000"] + self.args.ether_arg
        if self.virtual:
            argv += ["--clock", "virtual"]
        self.ether_log = os.path.join(self.run_dir, "ether.log")
        log = open(self.ether_log, "wb")
        self.ether = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT,
                                      stdin=subprocess.DEVNULL)
        log.close()
        deadline = time.monotonic() + 60
        while True:
            with open(self.ether_log, "rb") as f:
                if b"control on" in f.read():
                    break
            if self.ether.poll() is not None or time.monotonic() > deadline:
                raise BenchError(f"the ether did not start; see {self.ether_log}")
            time.sleep(0.05)
        # One port number per node: its station's UDP port and its console's TCP port, and the
        # bench's end of the console connection on a second loopback address.
        self.station_ports = {d["id"]: self.pool.take("a node") for d in self.nodes}
        self.client_port = self.pool.take("the client")
        self.console_ports = {i: self.station_ports[i] for i in sorted(self.with_console)}
        self.pool.reserve_spares(4)
        self.control = Control(HOST, control_port, self.pool)
        self.control.connect()
        if self.virtual:
            # Time stays at 0 until the bench lets it go, whatever the host's speed.
            self.control.request("pause")

    def spawn(self, node_id):
        root = os.path.join(self.run_dir, "nodes", str(node_id))
        os.makedirs(root, exist_ok=True)
        env = dict(os.environ, QUORREL_NODE_ID=str(node_id),
                   QUORREL_BIND_ADDR=f"{HOST}:{self.station_ports[node_id]}",
                   QUORREL_ETHER=self.ether_addr)
        env.pop("TILVAR_SERIAL_LISTEN", None)
        if node_id in self.console_ports:
            env["TILVAR_SERIAL_LISTEN"] = f"{HOST}:{self.console_ports[node_id]}"
        log = open(os.path.join(self.run_dir, "nodes", f"{node_id}.log"), "wb")
        self.procs[node_id] = subprocess.Popen(
            [os.path.join(self.build, "bin", "repeater"), "--fsdir", root], env=env,
            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        log.close()

    def lost(self):
        """Processes that have ended, by node: their exit status."""
        for i, p in self.procs.items():
            if i not in self.exits and p.poll() is not None:
                self.exits[i] = p.returncode
        return self.exits

    def joined(self):
        return len(self.control.request("stations")["stations"])

    def now(self):
        return self.control.request("time")["now_s"]

    def run_until(self, t_s):
        self.control.request("until", t_s=t_s)
        last, since = None, time.monotonic()
        while True:
            state = self.control.request("time")
            if state["paused"] and state["now_s"] >= t_s - 1e-6:
                return
            if state["now_s"] != last:
                last, since = state["now_s"], time.monotonic()
            elif time.monotonic() - since > self.args.stall_s:
                # A station the ether waits for that never says it waits (a lost datagram, a
                # hung process): the ether's log names it.
                held = [line.strip() for line in open(self.ether_log) if "holds time" in line]
                raise BenchError(f"simulated time stopped at {last:.3f} s for "
                                 f"{self.args.stall_s:g} s of wall time"
                                 + (f": {held[-1]}" if held else ""))
            time.sleep(0.005)

    def go(self, seconds):
        self.run_until(round(self.now() + seconds, 6))

    def wait(self, seconds):
        """Lets the mesh run: simulated seconds in virtual time, host seconds in real time."""
        if self.virtual:
            self.go(seconds)
        else:
            time.sleep(seconds)

    def start_nodes(self):
        # In a seeded random order: neighbours that start one after another would send their
        # first adverts into each other.
        ids = [d["id"] for d in self.nodes]
        random.Random(self.args.seed).shuffle(ids)
        t0 = time.monotonic()
        window = 0.0 if self.args.together else self.args.window
        if self.virtual:
            # Waves over the window in simulated time: each wave joins at a paused moment.
            waves = 1 if window == 0 else max(1, min(60, self.n))
            per = math.ceil(self.n / waves)
            for w in range(waves):
                for i in ids[w * per:(w + 1) * per]:
                    self.spawn(i)
                self.wait_joined(min(self.n, (w + 1) * per), t0)
                if waves > 1:
                    self.go(window / waves)
        else:
            gap = window / self.n
            # Consoles opened and set up as their nodes start, so that a flood can follow the
            # last start at once (--during-burst).
            early = self.early_setup()
            pending = []
            with concurrent.futures.ThreadPoolExecutor(32) as ex:
                for k, i in enumerate(ids):
                    wait = t0 + k * gap - time.monotonic()
                    if wait > 0:
                        time.sleep(wait)
                    self.spawn(i)
                    if early and i in self.console_ports:
                        pending.append(ex.submit(self.attach_and_set, i))
                self.last_spawn = time.monotonic()
                errors = [str(e) for e in (f.exception() for f in pending) if e is not None]
            if errors:
                note(f"{len(errors)} consoles failed while the nodes started, e.g. {errors[0]}")
            if early:
                set_up = sum(1 for f in pending if f.exception() is None)
                figure(f"consoles opened and set up while the nodes started: {set_up}/"
                       f"{len(pending)}, the last {time.monotonic() - self.last_spawn:.1f} s "
                       "after the last start")
        spawned = time.monotonic() - t0
        if self.virtual or not self.early_setup():
            self.last_spawn = self.now() if self.virtual else time.monotonic()
        self.wait_joined(self.n, t0)
        joined = time.monotonic() - t0
        figure(f"start: {self.n} repeaters {'together' if window == 0 else f'staggered over {window:g} s'}"
               f"{' of simulated time' if self.virtual and window else ''}: spawned in "
               f"{spawned:.1f} s, all {self.n} joined after {joined:.1f} s of wall time, "
               f"{len(self.lost())} exited")

    def wait_joined(self, count, t0):
        deadline = time.monotonic() + self.args.start_timeout
        while True:
            n = self.joined()
            if n >= count:
                return
            gone = self.lost()
            if time.monotonic() > deadline:
                raise BenchError(f"only {n} of {count} stations joined after "
                                 f"{time.monotonic() - t0:.0f} s ({len(gone)} processes ended)")
            time.sleep(0.2)

    def early_setup(self):
        return self.args.during_burst and not self.args.together and not self.virtual

    def settings(self):
        return [f"txdelay {self.args.txdelay:g}"] + self.args.set

    def attach_and_set(self, node_id):
        c = NodeConsole(HOST, self.console_ports[node_id], self.pool, f"node {node_id}")
        proc = self.procs[node_id]
        c.connect(lambda: proc.poll() is None, time.monotonic() + self.args.start_timeout)
        self.consoles[node_id] = c
        for line in self.settings():
            reply = c.cmd(f"set {line}", timeout=30)
            if not reply.startswith("OK"):
                raise ConsoleError(f"node {node_id}: set {line}: {reply!r}")

    def connect_consoles(self):
        t0 = time.monotonic()

        def attach(node_id):
            c = NodeConsole(HOST, self.console_ports[node_id], self.pool, f"node {node_id}")
            proc = self.procs[node_id]
            c.connect(lambda: proc.poll() is None, time.monotonic() + self.args.start_timeout)
            return node_id, c

        errors = []
        if self.virtual:
            # A console opens once its node has run its setup, which takes simulated time.
            self.go(2.0)
        with concurrent.futures.ThreadPoolExecutor(32) as ex:
            for f in concurrent.futures.as_completed(
                    [ex.submit(attach, i) for i in sorted(self.console_ports)
                     if i not in self.consoles]):
                try:
                    node_id, c = f.result()
                    self.consoles[node_id] = c
                except (ConsoleError, OSError) as e:
                    errors.append(str(e))
        if errors:
            note(f"{len(errors)} consoles did not open, e.g. {errors[0]}")
        return time.monotonic() - t0

    def ask_all(self, line, check):
        """Runs one command on every console; returns the node ids whose reply passed."""
        def ask(node_id):
            try:
                return node_id, check(self.consoles[node_id].cmd(line, timeout=30))
            except ConsoleError:
                return node_id, False

        with concurrent.futures.ThreadPoolExecutor(32) as ex:
            return {i for i, ok in ex.map(ask, sorted(self.consoles)) if ok}

    def stop(self):
        for c in self.consoles.values():
            c.close()
        for p in self.procs.values():
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        deadline = time.monotonic() + 30
        for p in self.procs.values():
            try:
                p.wait(max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        if self.ether is not None:
            try:
                self.control.close()
            except Exception:  # noqa: BLE001 (stopping whatever state it is in)
                pass
            if self.ether.poll() is None:
                self.ether.send_signal(signal.SIGTERM)
                try:
                    self.ether.wait(60)
                except subprocess.TimeoutExpired:
                    self.ether.kill()
                    self.ether.wait()

    # -- measurements ---------------------------------------------------------------------

    def consoles_answer(self):
        t0 = time.monotonic()
        ok = self.ask_all("get public.key", lambda r: r.startswith("> "))
        figure(f"consoles: {len(ok)}/{len(self.console_ports)} answering "
               f"({time.monotonic() - t0:.1f} s to ask every one)")
        return ok

    def memory(self):
        private = []
        threads = []
        for i, p in self.procs.items():
            try:
                private.append(private_kib(p.pid))
                threads.append(len(os.listdir(f"/proc/{p.pid}/task")))
            except OSError:
                pass
        private.sort()
        figure(f"repeater private memory: median {statistics.median(private) / 1024:.2f} MiB, "
               f"p99 {private[int(0.99 * (len(private) - 1))] / 1024:.2f} MiB, max "
               f"{private[-1] / 1024:.2f} MiB; threads per repeater: median "
               f"{statistics.median(threads):g}, max {max(threads)}")
        figure(f"ether memory: RSS {status_kib(self.ether.pid, 'VmRSS') / 1024:.1f} MiB, "
               f"peak {status_kib(self.ether.pid, 'VmHWM') / 1024:.1f} MiB at {self.n} stations")

    def frames(self):
        return self.control.request("counters")["ether"]["frames"]

    def flood(self):
        log = OutcomeLog(self.outcomes)
        if self.early_setup():
            # Set up while the nodes started: the flood goes now, into the first adverts of the
            # nodes that started last.
            figure(f"flood sent {time.monotonic() - self.last_spawn:.1f} s after the last node "
                   f"started (a node's first advert goes {FIRST_ADVERT_S} s after its start), "
                   f"{self.frames()} frames on air so far")
        elif self.args.during_burst:
            # The nodes' first adverts: send the flood once a tenth of them have gone out.
            target = self.n // 10
            t0 = time.monotonic()
            while self.frames() < target:
                if self.virtual:
                    self.go(0.1)
                else:
                    time.sleep(0.05)
                if time.monotonic() - t0 > self.args.start_timeout:
                    raise BenchError("the start-up adverts did not come")
        else:
            # Past the nodes' first adverts, and their 2-minute advert timers off, so that the
            # flood has the air to itself (a flood across a large grid takes minutes).
            settle = self.last_spawn + FIRST_ADVERT_S + 5 - (
                self.now() if self.virtual else time.monotonic())
            if settle > 0:
                self.wait(settle)
            if not self.args.keep_adverts:
                self.adverts_off()
        before = self.frames()
        after_frame = log.last_frame()
        cpu0 = cpu_seconds(self.ether.pid)
        wall0 = time.monotonic()
        sim0 = self.now() if self.virtual else None
        client = subprocess.Popen(
            [os.path.join(self.build, "bin", "meshcli"), "--ether", self.ether_addr,
             "--bind", f"{HOST}:{self.client_port}",
             "--id-dir", os.path.join(self.run_dir, "client"), "--node-id", str(self.client_id),
             "--attempts", "1", "--timeout", "5", "login", NOBODY, "x"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if self.virtual:
            self.wait_joined(self.n + 1, time.monotonic())
        quiet = self.args.quiet_s
        deadline = time.monotonic() + self.args.flood_timeout
        last_change = time.monotonic() if not self.virtual else self.now()
        seen = 0
        while True:
            self.wait(1.0)
            if log.hash is None:
                log.find_flood_of(self.client_id, after_frame)
            log.follow()
            now = time.monotonic() if not self.virtual else self.now()
            if len(log.frames) != seen:
                seen = len(log.frames)
                last_change = now
            elif log.hash is not None and now - last_change >= quiet:
                break
            if time.monotonic() > deadline:
                note("the flood had not settled when the time was up")
                break
        wall = time.monotonic() - wall0
        cpu = cpu_seconds(self.ether.pid) - cpu0
        try:
            client.wait(60)
        except subprocess.TimeoutExpired:
            client.kill()
            client.wait()
        sent = self.frames() - before
        others = sent - len(log.frames)
        if log.hash is None:
            raise BenchError("the client's flood never went on air")
        log.reached.discard(self.client_id)
        hops = max((h for _, h, _ in log.frames.values()), default=0)
        first_end = min(e for _, _, e in log.frames.values())
        span = (log.last_tx_us - first_end) / 1e6
        reach = len(log.reached) / self.n
        when = " during the start-up advert burst" if self.args.during_burst else ""
        figure(f"flood from the centre (beside node {self.centre}){when}: reached "
               f"{len(log.reached)}/{self.n} = {100 * reach:.1f} % of the nodes, "
               f"{len(log.frames)} transmissions, {hops} hops, last relay {span:.1f} s after the "
               f"first (simulated), packet {log.hash}")
        if self.args.during_burst:
            figure(f"other frames on air while the flood ran: {others} (the nodes' adverts and "
                   "their relays)")
        figure(f"ether CPU while the flood ran: {cpu:.2f} s over {wall:.1f} s of wall time, "
               f"{sent} frames on air: {1e3 * cpu / max(sent, 1):.2f} ms per transmission")
        if self.virtual:
            sim = self.now() - sim0
            figure(f"virtual time while the flood ran: {sim:.1f} s simulated in {wall:.1f} s: "
                   f"{sim / wall:.2f} x real time, {60 * wall / sim:.1f} s of wall time per "
                   f"simulated minute")
        return reach

    def adverts_off(self):
        if self.adverts_are_off:
            return
        ok = self.ask_all("set advert.interval 0", lambda r: r.startswith("OK"))
        self.adverts_are_off = True
        figure(f"advert timers off on {len(ok)}/{self.n} nodes")

    def quiet_ether(self):
        # The nodes' own adverts off, so that nothing is on air while the ether is measured.
        self.adverts_off()
        self.wait(5.0)
        frames0 = self.frames()
        cpu0 = cpu_seconds(self.ether.pid)
        t0 = time.monotonic()
        sim0 = self.now() if self.virtual else None
        self.wait(self.args.idle_s)
        wall = time.monotonic() - t0
        cpu = cpu_seconds(self.ether.pid) - cpu0
        frames = self.frames() - frames0
        if self.virtual:
            sim = self.now() - sim0
            figure(f"ether CPU with nothing on air at {self.n} stations: {1e3 * cpu / sim:.2f} ms "
                   f"per simulated second ({sim:.0f} s simulated in {wall:.1f} s, {frames} frames "
                   "on air meanwhile)")
        else:
            figure(f"ether idle CPU at {self.n} stations: {100 * cpu / wall:.2f} % of a core over "
                   f"{wall:.1f} s ({frames} frames on air meanwhile)")


def main():
    ap = UsageParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--nodes", type=int, default=5000, help="repeaters (default 5000)")
    ap.add_argument("--clock", choices=["real", "virtual"], default="real")
    ap.add_argument("--ports", default="3000-17999", metavar="FIRST-LAST",
                    help="every port of the run (default 3000-17999); checked to be free")
    ap.add_argument("--run-dir", help="where the run writes (default: a new directory under "
                    "/tmp, removed after a run that passed unless --keep)")
    ap.add_argument("--keep", action="store_true", help="keep the run directory")
    ap.add_argument("--together", action="store_true", help="start every node at once")
    ap.add_argument("--window", type=float, default=60.0, metavar="SECONDS",
                    help="staggered start: spread the starts over this long (default 60; "
                    "simulated seconds in virtual time)")
    ap.add_argument("--keep-adverts", action="store_true",
                    help="leave the nodes' 2-minute advert timers on during the flood")
    ap.add_argument("--during-burst", action="store_true",
                    help="send the flood while the nodes' first adverts are on air")
    ap.add_argument("--console-every", type=int, default=1, metavar="K",
                    help="a console on every K-th node only (default 1: every node); the "
                    "centre always has one; nodes without one keep the firmware's settings")
    ap.add_argument("--txdelay", type=float, default=2.0, metavar="FACTOR",
                    help="every node's flood relay wait factor (default 2: with the firmware's "
                    "0.5, neighbours' relays collide so often on this grid that a flood dies "
                    "out; give 0.5 to see it)")
    ap.add_argument("--set", action="append", default=[], metavar="'KEY VALUE'",
                    help="another setting for every node with a console; repeatable")
    ap.add_argument("--seed", type=int, default=1, help="the ether's seed and the start order")
    ap.add_argument("--ether-arg", action="append", default=[], metavar="ARG",
                    help="passed on to the ether (e.g. --ether-arg=--heartbeat-ms=1500); "
                    "repeatable")
    ap.add_argument("--spacing-m", type=float, default=SPACING_M,
                    help=f"grid spacing (default {SPACING_M}: 8 neighbours; 500: 4)")
    ap.add_argument("--idle-s", type=float, default=20.0, help="quiet interval for the ether's "
                    "idle CPU (default 20)")
    ap.add_argument("--quiet-s", type=float, default=20.0, help="a flood has ended after this "
                    "long without a new relay (default 20; simulated in virtual time)")
    ap.add_argument("--flood-timeout", type=float, default=900.0, metavar="SECONDS",
                    help="wall time a flood may take (default 900)")
    ap.add_argument("--stall-s", type=float, default=120.0, metavar="SECONDS",
                    help="virtual time: give up when simulated time has not moved for this "
                    "long of wall time (default 120)")
    ap.add_argument("--start-timeout", type=float, default=600.0, metavar="SECONDS",
                    help="wall time for every node to join (default 600)")
    ap.add_argument("--build", default=os.environ.get(
        "TILVAR_BUILD", os.path.join(HERE, "..", "..", "build")), help="build directory")
    args = ap.parse_args()
    if args.nodes < 1:
        ap.error("--nodes must be at least 1")
    if args.run_dir is None:
        import tempfile
        args.run_dir = tempfile.mkdtemp(prefix=f"tilvar-scale-{args.nodes}-")
    try:
        run = Run(args)
    except (BenchError, PortError) as e:
        print(f"scale: {e}", file=sys.stderr)
        return 2
    figure(f"scale bench: {args.nodes} repeaters, {args.clock} time, grid {run.cols} x "
           f"{run.rows} at {args.spacing_m:g} m, centre node {run.centre}, ports {args.ports}, run "
           f"directory {run.run_dir}")
    ok = False

    def on_term(*_):
        raise KeyboardInterrupt

    # A stopped bench stops what it started.
    signal.signal(signal.SIGTERM, on_term)
    try:
        run.start_ether()
        run.start_nodes()
        reach = run.flood() if run.early_setup() else None
        took = run.connect_consoles()
        note(f"{len(run.consoles)} consoles connected in {took:.1f} s")
        answering = run.consoles_answer()
        if reach is None:
            for line in run.settings():
                took = run.ask_all(f"set {line}", lambda r: r.startswith("OK"))
                figure(f"set {line}: accepted by {len(took)}/{len(run.consoles)} consoles")
        run.memory()
        if reach is None:
            reach = run.flood()
        if run.consoles:
            run.quiet_ether()
        answering_after = run.consoles_answer()
        lost = run.lost()
        figure(f"processes lost: {len(lost)} of {args.nodes}"
               + (f" (e.g. node {min(lost)} exit {lost[min(lost)]})" if lost else ""))
        ok = (not lost and reach >= 0.95 and len(answering) == len(run.console_ports)
              and len(answering_after) == len(run.console_ports))
    except (BenchError, ControlError, ConsoleError, PortError) as e:
        print(f"scale: {e}", file=sys.stderr)
    except KeyboardInterrupt:
        print("scale: interrupted", file=sys.stderr)
    finally:
        run.stop()
        with open(run.ether_log) if run.ether else open(os.devnull) as f:
            for line in f:
                if line.startswith("ether: ") and ("stopped" in line or "late" in line
                                                   or "outcome log" in line):
                    print(f"  {line.rstrip()}")
    figure("result: " + ("every check held" if ok else "a check failed"))
    if ok and not args.keep:
        shutil.rmtree(run.run_dir, ignore_errors=True)
    else:
        print(f"run directory kept: {run.run_dir}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
