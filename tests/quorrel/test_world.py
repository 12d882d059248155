"""World and scenario files are checked before anything starts: each problem names its file and
line, and `quorrel up` / `quorrel run` exit 2 without starting a process."""

import os
import subprocess
import tempfile
import textwrap
import unittest

from quorrel.scenario import load_scenario
from quorrel.world import FileError, load_world
from quorrel_test import QUORREL, ports_for

GOOD_NODES = """\
[[node]]
id = 1
x_m = 0
y_m = 0
name = "ash"

[[node]]
id = 2
x_m = 100
y_m = 0
"""


class WorldFileTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="quorrel-world-")

    def tearDown(self):
        import shutil
        shutil.rmtree(self.dir, ignore_errors=True)

    def write(self, text, name="w.toml"):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(textwrap.dedent(text))
        return path

    def test_bad_worlds_name_the_line_and_the_problem(self):
        cases = [
            ("[[node]]\nid = 1\nx_m = 0\ny_m = 0\nnmae = \"x\"\n",
             "w.toml:5: unknown key 'nmae' in [[node]]"),
            (GOOD_NODES + "\n[[node]]\nid = 1\nx_m = 5\ny_m = 5\n",
             "w.toml:13: node 1 is defined twice (first on line 1)"),
            ("[[node]]\nid = \"one\"\nx_m = 0\ny_m = 0\n", "w.toml:2: 'id' must be a 32-bit integer"),
            ("[[node]]\nid = 1\nx_m = 0\ny_m = 0\nname = 7\n", "w.toml:5: 'name' must be a string"),
            ("[[node]]\nid = 1\nx_m = 0\ny_m = 0\npassword = \"sixteen-letters!\"\n",
             "w.toml:5: 'password' must be one line of at most 15 bytes"),
            ("[[node]]\nid = 1\nx_m = 0\ny_m = 0\nset = \"flood.max 4\"\n",
             "w.toml:5: 'set' must be an array of strings such as \"flood.max 4\""),
            ("[[node]]\nid = 1\nx_m = 0\ny_m = 0\nset = [\n  \"af 1\",\n  \"\",\n]\n",
             "w.toml:5: bad setting '': one line, a parameter and a value"),
            ("[nodes]\nid = 1\n", "w.toml:1: unknown key 'nodes'"),
            ("[medium]\nnoise_figure_db = 6\n", "w.toml: a world needs at least one [[node]]"),
            (GOOD_NODES + "\n[[client]]\nname = \"a b\"\nx_m = 0\ny_m = 0\n",
             "w.toml:13: [[client]] needs a 'name' of letters, digits, '-' and '_'"),
            (GOOD_NODES + "\n[[client]]\nname = \"c\"\nnode_id = 2\nx_m = 0\ny_m = 0\n",
             "w.toml:14: node 2 is used twice"),
            (GOOD_NODES + "\n[[client]]\nname = \"c\"\nx_m = 0\ny_m = 0\nradio = 1\n",
             "w.toml:16: unknown key 'radio' in [[client]]"),
            (GOOD_NODES + "\n[[link]]\nfrom = 1\nto = 7\nblocked = true\n",
             "w.toml:14: link to unknown node 7"),
            ("[[node]]\nid = 1\nx_m = 0\ny_m = 0\n[[node]\n", "w.toml:5: TOML: "),
            # The ether's own checks, at the world's lines.
            (GOOD_NODES + "\n[medium]\nnoise_figure_db = 99\n", "w.toml:13: "),
            ("[[node]]\nid = 1\nname = \"x\"\nx_m = 0\ny_m = 0\nantena_gain_dbi = 1\n",
             "w.toml:6: unknown key 'antena_gain_dbi'"),
        ]
        for text, message in cases:
            with self.subTest(message=message):
                path = self.write(text)
                with self.assertRaises(FileError) as e:
                    load_world(path, os.path.join(self.dir, "scratch"))
                self.assertTrue(str(e.exception).startswith(os.path.join(self.dir, message)),
                                str(e.exception))

    def test_controller_keys_stay_out_of_the_topology_and_lines_stay_put(self):
        path = self.write(GOOD_NODES.replace('name = "ash"', 'name = "ash"\nset = [\n  "af 2",\n]')
                          + "\n[[client]]\nname = \"admin\"\nx_m = 5\ny_m = 0\n")
        world = load_world(path, os.path.join(self.dir, "scratch"))
        self.assertEqual(list(world.nodes), [1, 2])
        self.assertEqual(world.nodes[1].name, "ash")
        self.assertEqual(world.nodes[1].settings, ["af 2"])
        self.assertEqual(world.clients["admin"].node_id, 900001)
        with open(path) as f:
            original = f.read().splitlines()
        topo = world.topology_text.splitlines()
        self.assertEqual(len(topo), len(original))
        self.assertEqual(topo[4], '# name = "ash"')
        self.assertEqual(topo[6], '#   "af 2",')
        self.assertIn("[[node]]", topo[-4])
        self.assertEqual(topo[-3], "id = 900001  # client admin")

    def scenario(self, steps, world=GOOD_NODES + "\n[[client]]\nname = \"c\"\nx_m = 0\ny_m = 0\n"):
        return self.write(world + "\n" + textwrap.dedent(steps), "s.toml")

    def test_bad_scenarios_name_the_step_line(self):
        base = len((GOOD_NODES + "\n[[client]]\nname = \"c\"\nx_m = 0\ny_m = 0\n").splitlines()) + 2
        cases = [
            ("[[step]]\nat = \"1s\"\nnode = 3\ncmd = \"ver\"\n", 3, "unknown node 3"),
            ("[[step]]\nat = \"1s\"\nnode = 1\ncmd = \"ver\"\nexpct = \"x\"\n", 5,
             "unknown key 'expct' in [[step]]"),
            ("[[step]]\nat = \"soon\"\nnode = 1\ncmd = \"ver\"\n", 2,
             "'at' must be a duration such as \"90s\" or \"1m30s\""),
            ("[[step]]\nnode = 1\ncmd = \"ver\"\n", 1, "[[step]] needs 'at' (e.g. at = \"30s\")"),
            ("[[step]]\nat = 1\nnode = 1\ncmd = \"ver\"\ndo = \"kill\"\n", 5,
             "a step has one action; this one has cmd, do"),
            ("[[step]]\nat = 1\nclient = \"d\"\nstatus = 1\n", 3, "unknown client 'd'"),
            ("[[step]]\nat = 1\nclient = \"c\"\nlogin = 1\n", 1, "'login' needs 'password'"),
            ("[[step]]\nat = 1\nnode = 1\ndo = \"explode\"\n", 4,
             "'do' must be stop, start, restart or kill"),
            ("[[step]]\nat = 1\nlink = [1, 2, \"cut\"]\n", 3,
             "'link' must be [A, B, \"block\"], [A, B, \"unblock\"] or [A, B, \"loss\", DB]"),
            ("[[step]]\nat = 1\nwait_until = { node = 1, neighbour = 9 }\n", 3, "unknown node 9"),
            ("[[step]]\nat = 1\nwait_until = { nod = 1 }\n", 3,
             "unknown key 'nod' in a wait_until condition"),
            ("[[step]]\nat = 1\nnode = 1\ncmd = \"ver\"\nexpect_re = \"(\"\n", 5,
             "bad regular expression: missing ), unterminated subpattern at position 0"),
            ("[[step]]\nat = 1\nnode = 1\ncmd = \"ver\"\nexpect_reply_of = \"nothing\"\n", 5,
             "no earlier step named 'nothing' that replies"),
            ("[[step]]\nat = 1\nnode = 1\n", 1,
             "a step needs an action (cmd, login, status, do, move, link, radio) or wait_until"),
        ]
        for steps, line, message in cases:
            with self.subTest(message=message):
                path = self.scenario(steps)
                with self.assertRaises(FileError) as e:
                    load_scenario(path, os.path.join(self.dir, "scratch"))
                self.assertEqual(str(e.exception), f"{path}:{base + line - 1}: {message}")

    def test_a_bad_file_starts_nothing_and_exits_2(self):
        world = self.write("[[node]]\nid = 1\nx_m = 0\ny_m = 0\nnmae = \"x\"\n")
        scen = self.scenario("[[step]]\nat = 1\nnode = 5\ncmd = \"ver\"\n")
        first, last = ports_for(self)
        for argv in ([QUORREL, "up", world], [QUORREL, "run", scen]):
            with self.subTest(argv=argv[1]):
                run_dir = os.path.join(self.dir, "run-" + argv[1])
                p = subprocess.run(argv + ["--run-dir", run_dir, "--ports", f"{first}-{last}"],
                                   capture_output=True, text=True, stdin=subprocess.DEVNULL)
                self.assertEqual(p.returncode, 2, p.stderr)
                self.assertEqual(len(p.stderr.splitlines()), 1, p.stderr)
                self.assertRegex(p.stderr, r"^quorrel (up|run): .*\.toml:\d+: ")
                # No process ran: nothing of a run was written.
                self.assertEqual(set(os.listdir(run_dir)) & {"ether.log", "nodes", "command.txt"},
                                 set())


if __name__ == "__main__":
    unittest.main()
