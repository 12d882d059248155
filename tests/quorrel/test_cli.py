"""`quorrel up`, `shell` and `run` as a user runs them: the prompt, the attached shell with
--json on every command, the port range, and a scenario whose expectation fails."""

import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import textwrap
import unittest

from quorrel.ports import ephemeral_range
from quorrel.testing import case_failed

from quorrel_test import QUORREL, ports_for

WORLD = """\
[propagation]
sigma_db = 0

[[node]]
id = 1
x_m = 0
y_m = 0
name = "ash"
password = "ash-admin"
set = ["flood.max 7", "owner.info set by the world"]

[[node]]
id = 2
x_m = 120
y_m = 0
name = "birch"

[[client]]
name = "admin"
x_m = 60
y_m = 50
"""


class QuorrelTestCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix=f"quorrel-{self._testMethodName}-")
        self.first, self.last = ports_for(self)
        self.ports = f"{self.first}-{self.last}"
        self.world = os.path.join(self.dir, "world.toml")
        with open(self.world, "w") as f:
            f.write(WORLD)
        self.up = None

    def tearDown(self):
        if self.up and self.up.poll() is None:
            self.up.send_signal(signal.SIGINT)
            self.up.communicate(timeout=60)
        # Kept for a failed test, named in its output.
        if not case_failed(self):
            shutil.rmtree(self.dir, ignore_errors=True)
        else:
            print(f"\nrun directory kept: {self.dir}")

    def start_up(self):
        """`quorrel up --no-prompt` in the background; returns once every node answers."""
        self.run_dir = os.path.join(self.dir, "run")
        self.up = subprocess.Popen(
            [QUORREL, "up", self.world, "--run-dir", self.run_dir, "--ports", self.ports,
             "--no-prompt"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, text=True)
        for line in self.up.stderr:
            if "running; Ctrl-C stops it" in line:
                return
        self.fail(f"quorrel up ended: {self.up.wait()}")

    def shell(self, *lines, json_out=True):
        p = subprocess.run([QUORREL, "shell", "--run-dir", self.run_dir]
                           + (["--json"] if json_out else [])
                           + [a for line in lines for a in ("-c", line)],
                           capture_output=True, text=True, timeout=300)
        return p


class HelpTest(unittest.TestCase):
    def test_every_command_has_help_and_usage_errors_exit_2(self):
        for sub in ([], ["up"], ["shell"], ["run"], ["trace"]):
            with self.subTest(sub=sub):
                p = subprocess.run([QUORREL, *sub, "--help"], capture_output=True, text=True)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertIn("usage: quorrel", p.stdout)
        # A range across the start of this host's ephemeral ports, wherever they begin.
        lo = ephemeral_range()[0]
        for argv, text in ((["up"], "the following arguments are required: WORLD.toml"),
                           (["run", "x.toml", "--repeat", "many"], "invalid int value"),
                           (["fly"], "invalid choice"),
                           (["up", "x.toml", "--ports", f"{lo - 100}-{lo + 100}"], "ephemeral"),
                           (["up", "x.toml", "--ports", "9-7"], "bad port range")):
            with self.subTest(argv=argv):
                p = subprocess.run([QUORREL, *argv], capture_output=True, text=True,
                                   cwd=tempfile.gettempdir())
                self.assertEqual(p.returncode, 2)
                self.assertEqual(len(p.stderr.splitlines()), 1, p.stderr)
                self.assertIn(text, p.stderr)


class UpAndShellTest(QuorrelTestCase):
    def test_every_shell_command_answers_in_json(self):
        self.start_up()
        lines = [
            "help", "nodes", "node 1 cmd get name", "node 2 cmd \"get name\"",
            "node 1 cmd get flood.max", "node 1 cmd get owner.info", "node 1 log 3",
            "clients", "move 2 130 5", "link 1 2 loss 100", "link 1 2 unblock",
            "link 1 2 block one-way", "radio 2 off", "radio 2 on", "counters",
            "node 2 restart", "node 2 cmd get name", "client admin login 1 ash-admin",
            "client admin status 1",
            "node 2 stop", "node 2 cmd ver", "node 2 start",
            "add 5 60 0 cedar", "node 5 cmd get name", "add 5 0 0", "remove 5",
            "go 5", "speed max", "pause", "time", "node 9 cmd ver", "link 1 2", "fly",
        ]
        p = self.shell(*lines)
        out = [json.loads(line) for line in p.stdout.splitlines()]
        self.assertEqual(len(out), len(lines), p.stdout + p.stderr)
        r = dict(zip(lines, out))
        self.assertEqual(r["node 1 cmd get name"]["reply"], "> ash")
        self.assertEqual(r["node 2 cmd \"get name\""]["reply"], "> birch")
        self.assertEqual(r["node 1 cmd get flood.max"]["reply"], "> 7")
        self.assertEqual(r["node 1 cmd get owner.info"]["reply"], "> set by the world")
        self.assertEqual([n["name"] for n in r["nodes"]["nodes"]], ["ash", "birch"])
        self.assertTrue(all(n["state"] == "running" for n in r["nodes"]["nodes"]))
        self.assertEqual(r["move 2 130 5"]["x_m"], 130)
        self.assertEqual(r["link 1 2 loss 100"]["loss_db"], 100)
        self.assertTrue(r["link 1 2 block one-way"]["one_way"])
        self.assertEqual(r["radio 2 off"]["state"], "off")
        self.assertEqual({n["node"] for n in r["counters"]["nodes"]}, {1, 2})
        self.assertEqual(r["node 2 cmd get name"]["reply"], "> birch")
        self.assertEqual(r["node 2 stop"]["state"], "stopped")
        self.assertEqual(r["node 2 cmd ver"], {"ok": False, "error": "node 2 is stopped"})
        self.assertEqual(r["node 2 start"]["state"], "running")
        self.assertEqual(r["node 5 cmd get name"]["reply"], "> cedar")
        self.assertEqual(r["add 5 0 0"]["error"], "node 5 is in the world already")
        self.assertEqual(r["remove 5"]["state"], "removed")
        # Real time: the clock is read, not moved.
        self.assertEqual(r["time"]["clock"], "real")
        for line in ("go 5", "speed max", "pause"):
            self.assertFalse(r[line]["ok"])
            self.assertIn("--clock virtual", r[line]["error"])
        self.assertEqual(r["node 9 cmd ver"]["error"], "no node 9 in this world")
        self.assertTrue(r["link 1 2"]["usage"])
        self.assertEqual(r["fly"]["error"], "unknown command 'fly' (try help)")
        # The login and the status record came over the air.
        self.assertEqual(r["client admin login 1 ash-admin"]["role"], "admin")
        self.assertTrue(r["client admin status 1"]["ok"], r["client admin status 1"])
        self.assertEqual(p.returncode, 1)  # some lines failed, as they should

    def test_every_socket_of_the_run_is_in_its_port_range(self):
        self.start_up()
        self.assertEqual(self.shell("node 1 cmd ver").returncode, 0)
        pids = {self.up.pid}
        for n in json.loads(self.shell("nodes").stdout)["nodes"]:
            pids.add(n["pid"])
        with open(os.path.join(self.run_dir, "ether.log")) as f:
            self.assertIn("control on", f.read())
        ss = subprocess.run(["ss", "-Htuanp"], capture_output=True, text=True).stdout
        seen = 0
        ether_pid = None
        for line in ss.splitlines():
            m = re.search(r"pid=(\d+)", line)
            if not m:
                continue
            if '"ether"' in line and ether_pid is None:
                # Only this run's ether: the one listening in our range.
                pass
            pid = int(m.group(1))
            fields = line.split()
            local, peer = fields[4], fields[5]
            port = int(local.rsplit(":", 1)[1])
            ours = pid in pids or (self.first <= port <= self.last)
            if not ours:
                continue
            seen += 1
            self.assertTrue(self.first <= port <= self.last, line)
            if peer.rsplit(":", 1)[1] not in ("*", "0"):
                peer_port = int(peer.rsplit(":", 1)[1])
                self.assertTrue(self.first <= peer_port <= self.last, line)
        self.assertGreaterEqual(seen, 2 * 2 + 2)

    def test_every_node_of_a_30_node_world_answers_its_name(self):
        grid = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "worlds",
                            "grid30.toml")
        lines = "".join(f"node {i} cmd get name\n" for i in range(1, 31))
        p = subprocess.run([QUORREL, "up", grid, "--run-dir", os.path.join(self.dir, "run"),
                            "--ports", self.ports, "--json"], input=lines, capture_output=True,
                           text=True, timeout=300)
        self.assertEqual(p.returncode, 0, p.stderr)
        names = [json.loads(line)["reply"] for line in p.stdout.splitlines()]
        self.assertEqual(names, [f"> g{(i - 1) // 6}{(i - 1) % 6}" for i in range(1, 31)])
        self.assertIn("30/30 nodes answering", p.stderr)

    def test_the_prompt_reads_lines_until_the_end_of_input(self):
        p = subprocess.run(
            [QUORREL, "up", self.world, "--run-dir", os.path.join(self.dir, "run"), "--ports",
             self.ports, "--json"],
            input="node 1 cmd get name\nnode 2 cmd get name\n", capture_output=True, text=True,
            timeout=300)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual([json.loads(line)["reply"] for line in p.stdout.splitlines()],
                         ["> ash", "> birch"])
        self.assertRegex(p.stderr, r"quorrel: 2/2 nodes answering in \d+\.\d\d s")


class RunTest(QuorrelTestCase):
    def scenario(self, expect_name):
        path = os.path.join(self.dir, "s.toml")
        with open(path, "w") as f:
            f.write(WORLD + textwrap.dedent(f"""
                [[step]]
                name = "first name"
                at = "0s"
                node = 1
                cmd = "get name"
                expect = "> ash"

                [[step]]
                name = "second name"
                at = "0s"
                node = 2
                cmd = "get name"
                expect = "{expect_name}"
                """))
        return path

    def run_scenario(self, path, *extra):
        junit = os.path.join(self.dir, "junit.xml")
        p = subprocess.run([QUORREL, "run", path, "--ports", self.ports, "--run-dir",
                            os.path.join(self.dir, "run"), "--junit", junit, *extra],
                           capture_output=True, text=True, timeout=300)
        with open(junit) as f:
            return p, f.read()

    def test_a_changed_expectation_fails_and_names_its_step(self):
        p, junit = self.run_scenario(self.scenario("> oak"))
        self.assertEqual(p.returncode, 1, p.stderr)
        lines = WORLD.count("\n") + 9
        self.assertIn(f"FAILED at step 2 (line {lines}, second name): expected '> oak', got "
                      "'> birch'", p.stdout)
        self.assertIn('<failure message="expected', junit)
        run = os.path.join(self.dir, "run")
        with open(os.path.join(run, "results.json")) as f:
            results = json.load(f)
        self.assertEqual([s["ok"] for s in results["steps"]], [True, False])
        for name in ("ether.log", "ether.pcap", "outcomes.jsonl", "command.txt", "nodes"):
            self.assertTrue(os.path.exists(os.path.join(run, name)), name)

    def test_repeat_prints_the_pass_rate_and_keep_failed_removes_a_good_run(self):
        p, junit = self.run_scenario(self.scenario("> birch"), "--repeat", "2", "--seed", "5",
                                     "--keep", "failed")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn("(seed 5): passed", p.stdout)
        self.assertIn("(seed 6): passed", p.stdout)
        self.assertIn("passed 2/2 (100%), 1 distinct outcome", p.stdout)
        self.assertEqual(junit.count("<testcase"), 4)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "run")))

    def test_a_node_that_dies_ends_the_run_with_its_last_log_lines(self):
        path = os.path.join(self.dir, "dies.toml")
        with open(path, "w") as f:
            f.write(WORLD + textwrap.dedent("""
                [[step]]
                name = "up"
                at = "0s"
                node = 2
                cmd = "get name"
                expect = "> birch"

                [[step]]
                name = "waits for what never comes"
                at = "0s"
                wait_until = { node = 1, cmd = "get name", expect = "> never" }
                within = "600s"
                """))
        run = os.path.join(self.dir, "run")
        p = subprocess.Popen([QUORREL, "run", path, "--ports", self.ports, "--run-dir", run,
                              "--json"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
        for line in p.stderr:
            if "step 1 (line" in line and line.rstrip().endswith(": ok"):
                break
        with open(os.path.join(run, "nodes", "2.pid")) as f:
            os.kill(int(f.read()), signal.SIGKILL)
        out, err = p.communicate(timeout=300)
        self.assertEqual(p.returncode, 1, err)
        result = json.loads(out)
        self.assertEqual(result["passed"], 0)
        [steps] = [r["steps"] for r in result["runs"]]
        self.assertTrue(steps[0]["ok"])
        self.assertRegex(steps[1]["error"],
                         r"^node 2 exited with status -9; its last log lines:\n    ")
        self.assertEqual(len(result["runs"][0]["node_exits"]), 1)


if __name__ == "__main__":
    unittest.main()
