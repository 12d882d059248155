"""Nodes on separate hosts: the ether, two groups of repeaters and a client each in a network
namespace of its own, joined by a bridge the way hosts on one LAN are. Nothing is on loopback
between them: every datagram crosses a veth pair and the bridge. Needs root and `ip netns`.

The mesh is a line of six repeaters 500 m apart (each hears only its neighbours): 1-3 in one
namespace, 4-6 in another, the client beside node 6 in a third, the ether in a fourth, the
bridge in a fifth. Virtual time, so the outcome does not depend on the host's speed.
"""

import ctypes
import json
import os
import shutil
import subprocess
import threading
import unittest
from contextlib import contextmanager

from quorrel import paths
from quorrel.testing import Ether, MeshCli, SimTestCase, write_topology

SUBNET = "10.77.0"
CLONE_NEWNET = 0x40000000
SPACING_M = 500
CLIENT_ID = 900001
PASSWORD = "ns-secret"


def run_ip(*args):
    p = subprocess.run(["ip", *args], capture_output=True, text=True, stdin=subprocess.DEVNULL)
    if p.returncode != 0:
        raise RuntimeError(f"ip {' '.join(args)}: {p.stderr.strip()}")


def why_not():
    """The reason this host cannot run the test, or None."""
    if os.geteuid() != 0:
        return "needs root (network namespaces, veth pairs and a bridge)"
    if shutil.which("ip") is None:
        return "needs iproute2's `ip` (scripts/setup installs it)"
    probe = f"tvprobe{os.getpid()}"
    try:
        run_ip("netns", "add", probe)
    except RuntimeError as e:
        return f"`ip netns` is not available here: {e}"
    run_ip("netns", "del", probe)
    return None


_libc = ctypes.CDLL(None, use_errno=True)
# Namespace switches are per thread; the test's threads must not interleave them.
_switch = threading.Lock()


@contextmanager
def in_netns(name):
    """Runs the block in network namespace `name` (this thread only): sockets made and
    processes started in it belong to it for good."""
    with _switch:
        own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        target = os.open(f"/run/netns/{name}", os.O_RDONLY)
        try:
            if _libc.setns(target, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), f"setns into {name}")
            try:
                yield
            finally:
                if _libc.setns(own, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns back")
        finally:
            os.close(target)
            os.close(own)


class Lan:
    """A bridge in a namespace of its own and one namespace per host, each host with one
    address on the bridge's subnet. Everything goes when the namespaces are deleted."""

    def __init__(self, hosts):
        tag = f"tv{os.getpid()}"
        self.hub = f"{tag}hub"
        self.names = {h: f"{tag}{h}" for h in hosts}
        self.addrs = {h: f"{SUBNET}.{k + 1}" for k, h in enumerate(hosts)}
        self.made = []

    def up(self):
        self._add(self.hub)
        run_ip("-n", self.hub, "link", "add", "br0", "type", "bridge")
        run_ip("-n", self.hub, "link", "set", "br0", "up")
        for h, ns in self.names.items():
            self._add(ns)
            run_ip("-n", ns, "link", "add", "eth0", "type", "veth", "peer", "name", f"v{h}",
                   "netns", self.hub)
            run_ip("-n", ns, "addr", "add", f"{self.addrs[h]}/24", "dev", "eth0")
            run_ip("-n", ns, "link", "set", "eth0", "up")
            run_ip("-n", self.hub, "link", "set", f"v{h}", "master", "br0", "up")

    def _add(self, ns):
        run_ip("netns", "add", ns)
        self.made.append(ns)
        run_ip("-n", ns, "link", "set", "lo", "up")

    def down(self):
        for ns in reversed(self.made):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True,
                           stdin=subprocess.DEVNULL)
        self.made = []


class LanEther(Ether):
    """The ether in its namespace, listening on that host's address; its control interface
    on that namespace's loopback, reached through a socket made inside it."""

    def __init__(self, lan, host, run_dir, ports, topology):
        self._ports = ports
        self.port = ports.take()
        self.addr = f"{lan.addrs[host]}:{self.port}"
        self.virtual = True
        self.paused = True
        os.makedirs(run_dir, exist_ok=True)
        self.log_path = os.path.join(run_dir, "ether.log")
        self._log = open(self.log_path, "wb")
        self.control_addr = f"127.0.0.1:{ports.take()}"
        self._control = None
        self._control_buf = b""
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", lan.names[host], paths.program("ether"), "--listen",
             self.addr, "--clock", "virtual", "--control", self.control_addr, "--topology",
             topology, "--outcome-log", os.path.join(run_dir, "outcomes.jsonl")],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        for line in self.proc.stdout:
            self._log.write(line)
            self._log.flush()
            if b"control on" in line:
                break
        else:
            self._log.close()
            raise RuntimeError(f"ether exited with {self.proc.wait()}; see {self.log_path}")
        self._copier = threading.Thread(target=self._copy, daemon=True)
        self._copier.start()
        with in_netns(lan.names[host]):
            self.request("pause")  # the control connection is made here, inside


class LanMeshCli(MeshCli):
    """meshcli started in its host's namespace, bound to that host's address."""

    def __init__(self, lan, host, *args, **kw):
        super().__init__(*args, **kw)
        self.lan, self.host = lan, host

    def argv(self, *args):
        argv = super().argv(*args)
        argv[argv.index("--bind") + 1] = f"{self.lan.addrs[self.host]}:{self.port}"
        return ["ip", "netns", "exec", self.lan.names[self.host]] + argv


class NamespacesTest(SimTestCase):
    GROUPS = {"a": (1, 2, 3), "b": (4, 5, 6)}

    def setUp(self):
        reason = why_not()
        if reason:
            self.skipTest(reason)
        self.lan = Lan(["ether", "a", "b", "client"])
        # Registered before the base's cleanup, which stops the processes, so it runs after it
        # (cleanups run last first), also when setUp fails half-way.
        self.addCleanup(self.lan.down)
        super().setUp()
        self.lan.up()
        nodes = [{"id": i, "x_m": SPACING_M * (i - 1), "y_m": 0} for i in range(1, 7)]
        nodes.append({"id": CLIENT_ID, "x_m": SPACING_M * 5 + 10, "y_m": 0})
        topology = write_topology(os.path.join(self.run_dir, "line.toml"), nodes,
                                  propagation={"model": "log-distance", "sigma_db": 0})
        self.ether = LanEther(self.lan, "ether", self.run_dir, self.ports, topology)
        self._procs.append(self.ether)
        self.nodes = {}
        for host, ids in self.GROUPS.items():
            for i in ids:
                with in_netns(self.lan.names[host]):
                    # Started and connected from inside: the repeater runs in the namespace and
                    # the console socket is made there.
                    node = self.start_node(
                        i, self.ether,
                        env={"QUORREL_BIND_ADDR": f"{self.lan.addrs[host]}:{self.ports.take()}"})
                self.nodes[i] = node

    def packets(self, node):
        return json.loads(node.cmd("stats-packets"))

    def test_stations_join_from_their_own_hosts(self):
        stations = {s["node"]: s["address"].rsplit(":", 1)[0]
                    for s in self.ether.request("stations")["stations"]}
        want = {i: self.lan.addrs[h] for h, ids in self.GROUPS.items() for i in ids}
        self.assertEqual(stations, want)

    def test_a_flood_crosses_from_one_namespace_to_the_other(self):
        self.assertEqual(self.nodes[1].cmd("advert"), "OK - Advert sent")
        self.nodes[6].wait_for("stats-packets", lambda r: json.loads(r)["flood_rx"] >= 1,
                               timeout=60)
        # Every node but the far end relayed it once, on both sides of the bridge.
        self.assertEqual([self.packets(self.nodes[i])["flood_tx"] for i in range(1, 6)],
                         [1, 1, 1, 1, 1])

    def test_a_client_on_a_third_host_logs_in_across_the_mesh(self):
        first = self.nodes[1]
        self.assertTrue(first.cmd(f"password {PASSWORD}").startswith("password now"))
        key = first.cmd("get public.key").removeprefix("> ").strip()
        client = LanMeshCli(self.lan, "client", os.path.join(self.run_dir, "client"),
                            self.ether.addr, self.port(), node_id=CLIENT_ID, ether=self.ether)
        login = client.json("--timeout", "60", "login", key, PASSWORD)
        self.assertEqual(login["role"], "admin")
        # A request of the session, along the route the login learned, five hops back.
        status = client.json("--timeout", "60", "status", key)["status"]
        self.assertEqual(status["batt_milli_volts"], 4200)
        self.assertGreaterEqual(status["n_packets_recv"], 1)


if __name__ == "__main__":
    unittest.main()
