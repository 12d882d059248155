"""Every program and script: --help lists its options and exits 0 (running nothing), and a
usage error exits 2 with a one-line message on standard error."""

import os
import subprocess
import sys
import unittest

from quorrel import testing as sim

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def program(name):
    return os.path.join(sim.build_dir(), "bin", name)


def benches_built():
    # The sanitizer build leaves the benchmarks out; every other build has them.
    try:
        with open(os.path.join(sim.build_dir(), "CMakeCache.txt")) as f:
            return "TILVAR_SANITIZE:BOOL=ON" not in f.read()
    except OSError:
        return True


def is_bench(argv):
    return os.path.basename(argv[0]).startswith("bench_") or argv[0].endswith("radiolib_bench")


# (label, argv prefix, words --help must show)
HELP = [
    ("repeater", [program("repeater")],
     ["--fsdir", "--erase", "QUORREL_ETHER", "QUORREL_NODE_ID", "QUORREL_BIND_ADDR",
      "TILVAR_SERIAL_LISTEN", "QUORREL_BOARD", "TILVAR_SIM_FIRMWARE", "KIVRA_TCXO",
      "KIVRA_REALTIME"]),
    ("ether", [program("ether")],
     ["--listen", "--topology", "--seed", "--pcap", "--outcome-log", "--print-links",
      "--control", "SIGUSR1"]),
    ("meshcli", [program("meshcli")],
     ["--ether", "--id-dir", "--node-id", "--json", "--timeout", "--attempts", "scan",
      "login", "cmd", "shell"]),
    ("meshcli cmd", [program("meshcli"), "cmd"], ["--verify", "--repeater"]),
    ("bench_ether_load", [program("bench_ether_load")],
     ["--stations", "--spacing-m", "--seconds", "--interval-s", "--ether"]),
    ("bench_ether_latency", [program("bench_ether_latency")],
     ["--stations", "--rounds", "--ether"]),
    ("idle_cpu.py", [sys.executable, os.path.join(ROOT, "bench", "nodes", "idle_cpu.py")],
     ["--nodes", "--seconds", "--settle"]),
    ("relay_latency.py", [sys.executable, os.path.join(ROOT, "bench", "nodes", "relay_latency.py")],
     ["--nodes", "--floods", "--gap", "--ports", "--node-realtime"]),
    ("memory.py", [sys.executable, os.path.join(ROOT, "bench", "nodes", "memory.py")],
     ["--nodes", "--seconds", "--clock", "--ports"]),
    ("quorrel demo", [program("quorrel"), "demo"],
     ["--check", "--timeout", "--run-dir", "--meshcli-id-dir", "--pcap", "--no-build",
      "--clock", "--world", "--ports", "--view-port", "--seed"]),
    ("scripts/demo", [os.path.join(ROOT, "scripts", "demo")],
     ["--check", "--timeout", "--run-dir"]),
]

# (label, argv): each is a usage error.
USAGE_ERRORS = [
    ("repeater, unknown option", [program("repeater"), "--bogus"]),
    ("repeater, missing value", [program("repeater"), "--fsdir"]),
    ("repeater, stray word", [program("repeater"), "stray"]),
    ("ether without --listen", [program("ether")]),
    ("ether, unknown option", [program("ether"), "--listen", "127.0.0.1:0", "--bogus"]),
    ("ether, bad value", [program("ether"), "--listen", "127.0.0.1:0", "--pcap-mode", "xx"]),
    ("meshcli without command", [program("meshcli")]),
    ("meshcli, unknown command", [program("meshcli"), "frobnicate"]),
    ("meshcli, bad value", [program("meshcli"), "--attempts", "9", "heard"]),
    ("bench_ether_load, unknown option", [program("bench_ether_load"), "--bogus", "1"]),
    ("bench_ether_load, missing value", [program("bench_ether_load"), "--stations"]),
    ("bench_ether_latency, unknown option", [program("bench_ether_latency"), "--bogus", "1"]),
    ("bench_ether_load, bad ports", [program("bench_ether_load"), "--ports", "9-1"]),
    ("bench_ether_load, too few ports",
     [program("bench_ether_load"), "--stations", "10", "--ports", "3000-3005"]),
    ("bench_ether_latency, bad ports", [program("bench_ether_latency"), "--ports", "x"]),
    ("bench_core, unknown option", [program("bench_core"), "--bogus"]),
    ("bench_medium, unknown option", [program("bench_medium"), "--bogus"]),
    ("bench_mesh, unknown option", [program("bench_mesh"), "--bogus"]),
    ("radiolib_bench, unknown option", [program("radiolib_bench"), "--bogus"]),
    ("idle_cpu.py, unknown option",
     [sys.executable, os.path.join(ROOT, "bench", "nodes", "idle_cpu.py"), "--bogus"]),
    ("relay_latency.py, bad value",
     [sys.executable, os.path.join(ROOT, "bench", "nodes", "relay_latency.py"), "--nodes", "x"]),
    ("memory.py, bad clock",
     [sys.executable, os.path.join(ROOT, "bench", "nodes", "memory.py"), "--clock", "sundial"]),
    ("memory.py, no nodes",
     [sys.executable, os.path.join(ROOT, "bench", "nodes", "memory.py"), "--nodes", "0"]),
    ("demo, unknown option", [program("quorrel"), "demo", "--bogus"]),
    ("demo, bad timeout", [program("quorrel"), "demo", "--timeout", "0"]),
]


class UsageTest(unittest.TestCase):
    def run_program(self, argv, tmp_home):
        env = dict(os.environ, HOME=tmp_home, MESHCLI_ID_DIR=os.path.join(tmp_home, "id"))
        env.pop("QUORREL_ETHER", None)
        return subprocess.run(argv, capture_output=True, text=True, env=env, timeout=60,
                              stdin=subprocess.DEVNULL)

    def test_help_lists_every_option_and_runs_nothing(self):
        home = self.tmp_home()
        for label, argv, words in HELP:
            with self.subTest(label):
                if is_bench(argv) and not benches_built():
                    continue
                p = self.run_program(argv + ["--help"], home)
                self.assertEqual(p.returncode, 0, p.stderr)
                for w in words:
                    self.assertIn(w, p.stdout, f"{label} --help does not mention {w}")

    def test_usage_errors_exit_2_with_one_line(self):
        home = self.tmp_home()
        for label, argv in USAGE_ERRORS:
            with self.subTest(label):
                if is_bench(argv) and not benches_built():
                    continue
                p = self.run_program(argv, home)
                self.assertEqual(p.returncode, 2, f"{label}: {p.stderr}")
                self.assertEqual(p.stdout, "", label)
                self.assertEqual(p.stderr.count("\n"), 1, f"{label}: {p.stderr!r}")

    def tmp_home(self):
        import tempfile
        d = tempfile.TemporaryDirectory(prefix="usage-")
        self.addCleanup(d.cleanup)
        return d.name


if __name__ == "__main__":
    unittest.main()
