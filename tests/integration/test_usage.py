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


def script(*parts):
    return [os.path.join(ROOT, *parts)]


def python(*parts):
    return [sys.executable, os.path.join(ROOT, *parts)]


QUORREL = [program("quorrel")]
MESHCLI = [program("meshcli")]
GOOGLE_BENCHMARK = ["--benchmark_filter", "--benchmark_repetitions"]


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
     ["--stations", "--rounds", "--ether", "--ports"]),
    ("idle_cpu.py", [sys.executable, os.path.join(ROOT, "bench", "nodes", "idle_cpu.py")],
     ["--nodes", "--seconds", "--settle", "--by-type", "--ports"]),
    ("rejoin.py", python("bench", "ether", "rejoin.py"),
     ["--nodes", "--gap", "--settle", "--ether-arg", "--ports"]),
    ("relay_latency.py", [sys.executable, os.path.join(ROOT, "bench", "nodes", "relay_latency.py")],
     ["--nodes", "--floods", "--gap", "--ports", "--node-realtime"]),
    ("memory.py", [sys.executable, os.path.join(ROOT, "bench", "nodes", "memory.py")],
     ["--nodes", "--seconds", "--clock", "--ports"]),
    ("quorrel demo", [program("quorrel"), "demo"],
     ["--check", "--timeout", "--run-dir", "--meshcli-id-dir", "--pcap", "--no-build",
      "--clock", "--world", "--ports", "--view-port", "--seed"]),
    ("scripts/demo", script("scripts", "demo"),
     ["--check", "--timeout", "--run-dir", "--meshcli-id-dir", "--pcap", "--no-build",
      "--clock", "--world", "--ports", "--view-port", "--seed"]),
    ("quorrel", QUORREL, ["up", "shell", "run", "trace", "view", "report", "demo"]),
    ("quorrel up", QUORREL + ["up"],
     ["--run-dir", "--ports", "--clock", "--seed", "--together", "--stagger", "--json",
      "--no-prompt", "--advertise", "--check", "--timeout", "--view", "--view-port"]),
    ("quorrel shell", QUORREL + ["shell"], ["--run-dir", "-c", "--json"]),
    ("quorrel run", QUORREL + ["run"],
     ["--seed", "--repeat", "--same-seed", "--junit", "--run-dir", "--ports", "--clock",
      "--keep", "--json"]),
    ("quorrel trace", QUORREL + ["trace"], ["HASH|FRAME", "RUN_DIR", "--json"]),
    ("quorrel view", QUORREL + ["view"], ["RUN_DIR", "--live", "--host", "--port"]),
    ("quorrel report", QUORREL + ["report"], ["RUN_DIR", "--out"]),
    ("meshcli scan", MESHCLI + ["scan"], ["--seconds", "--all"]),
    ("meshcli discover", MESHCLI + ["discover"], ["--seconds", "--prefix-only", "--since"]),
    ("meshcli neighbours", MESHCLI + ["neighbours"],
     ["--count", "--offset", "--order", "--prefix-len"]),
    ("meshcli owner", MESHCLI + ["owner"], ["--full"]),
    ("meshcli advert", MESHCLI + ["advert"], ["--name", "--flood"]),
    ("scripts/build", script("scripts", "build"), ["-j", "--sanitize", "--fuzz", "--clang"]),
    ("scripts/test", script("scripts", "test"),
     ["-j", "--quick", "unit", "sim", "integration", "clang", "tidy", "sanitize", "fuzz",
      "demo", "long"]),
    ("scripts/format", script("scripts", "format"), ["--check", "-j"]),
    ("scripts/tidy", script("scripts", "tidy"), ["-j", "--tests", "PATH-REGEX"]),
    ("scripts/setup", script("scripts", "setup"), ["root"]),
    ("scripts/fuzz-smoke", script("scripts", "fuzz-smoke"), ["SECONDS"]),
    ("bench_core", [program("bench_core")], GOOGLE_BENCHMARK),
    ("bench_medium", [program("bench_medium")], GOOGLE_BENCHMARK),
    ("bench_mesh", [program("bench_mesh")], GOOGLE_BENCHMARK),
    ("radiolib_bench", [program("radiolib_bench")], GOOGLE_BENCHMARK),
    ("bench_ether_load, every option", [program("bench_ether_load")],
     ["--clock", "--idle-s", "--rogue-hz", "--ether-arg", "--ports"]),
    ("sim_test_jammer", [program("sim_test_jammer")], ["--len", "--count", "--port"]),
    ("turnaround.py", python("bench", "nodes", "turnaround.py"), ["--frames", "--ports"]),
    ("outcome_log.py", python("bench", "ether", "outcome_log.py"),
     ["--build", "--before", "--stations", "--seconds", "--interval-s", "--levels",
      "--ports"]),
    ("up_bench.py", python("bench", "quorrel", "up_bench.py"),
     ["--world", "--runs", "--ports", "--together", "--build"]),
    ("scale.py", python("bench", "scale", "scale.py"),
     ["--nodes", "--ports", "--clock", "--seed", "--run-dir", "--keep", "--during-burst",
      "--together", "--ether-arg"]),
    ("view_server.py", python("bench", "view", "view_server.py"),
     ["--nodes", "--rate", "--seconds", "--port", "--browser"]),
    ("mesh_speed.py", python("bench", "virtual", "mesh_speed.py"),
     ["--sizes", "--hours", "--ports", "--build"]),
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
    ("rejoin.py, no nodes", python("bench", "ether", "rejoin.py") + ["--nodes", "0"]),
    ("relay_latency.py, bad value",
     [sys.executable, os.path.join(ROOT, "bench", "nodes", "relay_latency.py"), "--nodes", "x"]),
    ("memory.py, bad clock",
     [sys.executable, os.path.join(ROOT, "bench", "nodes", "memory.py"), "--clock", "sundial"]),
    ("memory.py, no nodes",
     [sys.executable, os.path.join(ROOT, "bench", "nodes", "memory.py"), "--nodes", "0"]),
    ("demo, unknown option", [program("quorrel"), "demo", "--bogus"]),
    ("demo, bad timeout", [program("quorrel"), "demo", "--timeout", "0"]),
    # Before it would install or build anything.
    ("scripts/demo, unknown option", script("scripts", "demo") + ["--bogus"]),
    ("ether, malformed listen address", [program("ether"), "--listen", "bogus"]),
    ("ether, listen port out of range", [program("ether"), "--listen", "127.0.0.1:70000"]),
    ("ether, malformed control address",
     [program("ether"), "--listen", "127.0.0.1:0", "--control", "bogus"]),
    ("quorrel without command", QUORREL),
    ("quorrel, unknown command", QUORREL + ["frobnicate"]),
    ("quorrel up, unknown option", QUORREL + ["up", "world.toml", "--bogus"]),
    ("quorrel shell, unknown option", QUORREL + ["shell", "--bogus"]),
    ("quorrel run, no scenario", QUORREL + ["run"]),
    ("quorrel trace, no run directory", QUORREL + ["trace", "abcd"]),
    ("quorrel view, unknown option", QUORREL + ["view", "run", "--bogus"]),
    ("quorrel report, no run directory", QUORREL + ["report"]),
    ("meshcli scan, bad value", MESHCLI + ["scan", "--seconds", "soon"]),
    ("meshcli neighbours, bad order", MESHCLI + ["neighbours", "--order", "sideways"]),
    ("scripts/build, unknown option", script("scripts", "build") + ["--bogus"]),
    ("scripts/build, bad job count", script("scripts", "build") + ["-j", "0"]),
    ("scripts/test, unknown option", script("scripts", "test") + ["--bogus"]),
    ("scripts/format, unknown option", script("scripts", "format") + ["--bogus"]),
    ("scripts/tidy, unknown option", script("scripts", "tidy") + ["--bogus"]),
    ("scripts/setup, any argument", script("scripts", "setup") + ["--bogus"]),
    ("scripts/fuzz-smoke, bad seconds", script("scripts", "fuzz-smoke") + ["--bogus"]),
    ("sim_test_jammer, no arguments", [program("sim_test_jammer")]),
    ("turnaround.py, bad ports", python("bench", "nodes", "turnaround.py") + ["--ports", "x"]),
    ("outcome_log.py, unknown option", python("bench", "ether", "outcome_log.py") + ["--bogus"]),
    ("up_bench.py, unknown option", python("bench", "quorrel", "up_bench.py") + ["--bogus"]),
    ("scale.py, unknown option", python("bench", "scale", "scale.py") + ["--bogus"]),
    ("view_server.py, unknown option", python("bench", "view", "view_server.py") + ["--bogus"]),
    ("mesh_speed.py, unknown option", python("bench", "virtual", "mesh_speed.py") + ["--bogus"]),
]

# Programs and scripts that are libraries or fixtures, not run by people.
NOT_PROGRAMS = {os.path.join("tools", "sim", "ether_station.py")}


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

    def test_every_program_script_and_bench_is_covered(self):
        # A new program is covered here or named as a library above; otherwise its --help and
        # usage errors go unchecked.
        def runs(argv):
            return os.path.realpath(argv[1] if argv[0] == sys.executable else argv[0])

        helped = {runs(argv) for _, argv, _ in HELP}
        failing = {runs(argv) for _, argv in USAGE_ERRORS}
        found = []
        for folder in [os.path.join(sim.build_dir(), "bin"), os.path.join(ROOT, "scripts")]:
            found += [os.path.join(folder, n) for n in os.listdir(folder)]
        for folder, _, files in os.walk(os.path.join(ROOT, "bench")):
            found += [os.path.join(folder, n) for n in files if n.endswith(".py")]
        for folder, _, files in os.walk(os.path.join(ROOT, "tools")):
            found += [os.path.join(folder, n) for n in files
                      if n.endswith(".py") and os.access(os.path.join(folder, n), os.X_OK)]
        for path in found:
            rel = os.path.relpath(path, ROOT)
            if rel in NOT_PROGRAMS or not os.access(path, os.X_OK) and not path.endswith(".py"):
                continue
            with self.subTest(rel):
                self.assertIn(os.path.realpath(path), helped, f"{rel} has no --help case")
                self.assertIn(os.path.realpath(path), failing, f"{rel} has no usage-error case")

    def test_an_unexpected_failure_ends_with_one_line_and_status_1(self):
        # The ether out of memory while it builds a large link table: an exception that used to
        # end in a core dump. (The sanitizers' shadow memory cannot live under such a limit.)
        if not benches_built():
            self.skipTest("an address-space limit and the sanitizers do not go together")
        import resource
        path = os.path.join(self.tmp_home(), "big.toml")
        with open(path, "w") as f:
            f.write('[propagation]\nmodel = "log-distance"\n\n')
            for i in range(1, 8001):
                f.write(f"[[node]]\nid = {i}\nx_m = {i * 10}\ny_m = 0\n\n")

        def limit():
            resource.setrlimit(resource.RLIMIT_AS, (40 << 20, 40 << 20))

        p = subprocess.run([program("ether"), "--topology", path, "--print-links"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                           preexec_fn=limit, timeout=120)
        self.assertEqual(p.returncode, 1, p.stderr)
        self.assertEqual(p.stderr, "ether: out of memory\n")

    def tmp_home(self):
        import tempfile
        d = tempfile.TemporaryDirectory(prefix="usage-")
        self.addCleanup(d.cleanup)
        return d.name


if __name__ == "__main__":
    unittest.main()
