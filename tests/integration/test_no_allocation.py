"""A running repeater process allocates nothing on the heap: not the firmware, not the simulated
chip and its link, not the platform layer, not the console.

The repeater under test is the middle one of a line of three, with a client beside the first:

    client(9) -- 1 -- 2 -- 3

It runs with an allocation counter preloaded (libtilvar_alloc_counter.so, tests/support).
Start-up ends when the test says so: once the node has joined, run its setup and the
harness's boot time in simulated seconds, and answered a console command, the test sends
SIGUSR1 (at a paused moment, so the node is idle). From then on, for more than a simulated
minute, it relays floods (adverts from both ends, logins to the far end) and direct packets
(requests to the far end), answers logins, status requests and remote commands of its own,
sends its own adverts, and answers console commands; the counter's report (SIGUSR2) must then
count no allocation after the mark, in any thread. When it does, the failure shows the call
stacks of the first distinct ones, resolved to functions and lines.

The same test runs on the host clock in test_no_allocation_realtime (the station thread then
applies frames and timers itself).

The sanitizer build replaces malloc itself, so the counter cannot be preloaded there: the test
is skipped in that build.
"""

import json
import os
import re
import signal
import subprocess
import time
import unittest

from quorrel import testing as sim
from quorrel.testing import SimTestCase

ADMIN_PASSWORD = "tamarisk"
CLIENT = 9
LINE = (1, 2, 3)
TARGET = 2
LOSS_DB = 120  # a clear link between neighbours; every other pair has none
MINUTE_S = 60.0
# Two hops each way, each relay after a random delay: more than the client's default wait.
WAIT = ("--timeout", "20")


def shim_path():
    return os.path.join(sim.build_dir(), "lib", "libtilvar_alloc_counter.so")


def sanitizer_build():
    try:
        with open(os.path.join(sim.build_dir(), "CMakeCache.txt")) as f:
            return "TILVAR_SANITIZE:BOOL=ON" in f.read()
    except OSError:
        return False


def links():
    chain = (CLIENT, *LINE)
    out = []
    for i, a in enumerate(chain):
        for b in chain[i + 1:]:
            if chain.index(b) == i + 1:
                out.append({"from": a, "to": b, "path_loss_db": LOSS_DB, "both_ways": True})
            else:
                out.append({"from": a, "to": b, "blocked": True, "both_ways": True})
    return out


FRAME = re.compile(r"^\s+(\S+?)\(([^)+]*)\+(0x[0-9a-f]+)\)")


def resolve(report):
    """The report with each frame of its stacks as 'function at file:line' where addr2line
    knows it."""
    lines = []
    for line in report.splitlines():
        m = FRAME.match(line)
        if not m or m.group(2):
            lines.append(line)
            continue
        module, offset = m.group(1), int(m.group(3), 16)
        try:
            # The return address points after the call: one byte back is inside it.
            where = subprocess.run(["addr2line", "-C", "-f", "-p", "-e", module,
                                    hex(max(offset - 1, 0))],
                                   capture_output=True, text=True, timeout=30).stdout.strip()
        except (OSError, subprocess.SubprocessError):
            where = ""
        lines.append(f"  {where or line.strip()}  [{os.path.basename(module)}]")
    return "\n".join(lines)


def after_mark(report):
    """(allocations after the mark, {thread name: count after the mark})."""
    total = int(re.search(r"^after (\d+)$", report, re.M).group(1))
    threads = {}
    for tid, name, after in re.findall(r"^thread (\d+) (\S+) before \d+ after (\d+)$", report,
                                       re.M):
        if int(after):
            threads[f"{name}/{tid}"] = int(after)
    return total, threads


def wait_file(path, proc, timeout=30.0):
    deadline = time.monotonic() + timeout
    while not os.path.exists(path):
        if proc.poll() is not None:
            raise AssertionError(f"the repeater exited with {proc.returncode}")
        if time.monotonic() > deadline:
            raise AssertionError(f"{path} did not appear")
        time.sleep(0.01)


@unittest.skipIf(sanitizer_build(), "the sanitizers replace malloc: the counter cannot be "
                 "preloaded under them")
class NoAllocationTest(SimTestCase):
    def setUp(self):
        super().setUp()
        if not os.path.exists(shim_path()):
            self.fail(f"the allocation counter is not built: {shim_path()}")
        nodes = [{"id": n, "x_m": 1500.0 * i, "y_m": 0.0}
                 for i, n in enumerate((CLIENT, *LINE))]
        world = sim.write_topology(os.path.join(self.run_dir, "line.toml"), nodes,
                                   links=links())
        self.ether = self.start_ether("--topology", world)
        self.report = os.path.join(self.run_dir, "allocations.txt")
        env = {
            "LD_PRELOAD": shim_path(),
            "TILVAR_ALLOC_REPORT": self.report,
            # The counter files are written by threads of their own while the node runs.
            "KIVRA_COUNTERS": os.path.join(self.run_dir, "chip_counters.json"),
            "TILVAR_COUNTERS": os.path.join(self.run_dir, "node_counters.json"),
        }
        self.nodes = {n: self.start_node(n, self.ether, name=f"r{n}",
                                         env=env if n == TARGET else None)
                      for n in LINE}
        self.target = self.nodes[TARGET]
        self.keys = {n: self.public_key(node) for n, node in self.nodes.items()}
        self.cli = self.client(node_id=CLIENT)

    def mark_startup_done(self):
        self.target.proc.send_signal(signal.SIGUSR1)
        wait_file(self.report + ".marked", self.target.proc)

    def read_report(self):
        self.target.proc.send_signal(signal.SIGUSR2)
        wait_file(self.report, self.target.proc)
        with open(self.report) as f:
            text = f.read()
        self.assertTrue(text.endswith("end\n"), text)
        return text

    def expect(self, ok, what):
        """Traffic that must get through. On the host clock frames may meet on the air and be
        lost, which is no fault of the node: only virtual time, where a run is exact, holds
        the test to it."""
        if self.clock == "virtual":
            self.assertTrue(ok, what)

    def flood_tx(self, node):
        return json.loads(node.cmd("stats-packets"))["flood_tx"]

    def test_a_minute_of_traffic_allocates_nothing(self):
        self.assertEqual(self.target.cmd("get name"), "> r2")
        self.mark_startup_done()
        start = self.now()

        # Console commands, read-only and one that writes the preferences.
        self.assertEqual(self.target.cmd("get name"), "> r2")
        self.assertRegex(self.target.cmd("ver"), r"v\d")
        self.target.cmd("neighbors")
        self.target.cmd("stats-packets")
        self.assertEqual(self.target.cmd("set name r2"), "OK")

        # Floods from both ends, relayed by the target.
        relayed = self.flood_tx(self.target)
        for n in (1, 3):
            self.nodes[n].cmd("advert")
            relayed += 1
            try:
                self.target.wait_for("stats-packets",
                                     lambda r, k=relayed: json.loads(r)["flood_tx"] >= k,
                                     timeout=15, every=0.5)
            except sim.ConsoleError as e:
                self.expect(False, str(e))
        self.nodes[2].cmd("advert")

        # A client beside node 1: the far end through the target (flood, then direct), then
        # the target itself.
        for n in (3, TARGET):
            login = self.cli.run(*WAIT, "--json", "login", self.keys[n], ADMIN_PASSWORD)
            self.expect(login.returncode == 0 and json.loads(login.stdout)["is_admin"],
                        f"login to r{n}: {login.stderr}")
            status = self.cli.run(*WAIT, "--json", "status", self.keys[n])
            self.expect(status.returncode == 0 and
                        json.loads(status.stdout)["status"]["n_packets_recv"] >= 1,
                        f"status of r{n}: {status.stderr}")
            reply = self.cli.run(*WAIT, "cmd", "--repeater", self.keys[n], "get name")
            self.expect(reply.returncode == 0 and f"r{n}" in reply.stdout,
                        f"command on r{n}: {reply.stderr}")

        # The rest of the minute, and more console commands at its end.
        left = start + MINUTE_S - self.now()
        if left > 0:
            self.advance(self.ether, left)
        self.target.cmd("neighbors")
        self.target.cmd("stats-packets")
        self.assertGreaterEqual(self.now() - start, MINUTE_S)

        report = self.read_report()
        total, threads = after_mark(report)
        self.assertEqual(total, 0, f"heap allocations after start-up, by thread: {threads}\n"
                         f"{resolve(report)}")


if __name__ == "__main__":
    unittest.main()
