#!/usr/bin/env python3
"""Start-up time of `quorrel up` in real time: how long until every console of a world answers.

Runs `quorrel up` on a world (default examples/worlds/grid30.toml) several times, each time
asking every node `get name` once all are up, and prints the wall time until the last console
answered (as `up` reports it) and until every name came back, with nproc and the load average.
Boots are staggered as by default unless --together is given.
"""

import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
import tomllib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    def usage_error(message):
        # One line and status 2, like every other program of the project.
        print(f"{ap.prog}: {message} (see --help)", file=sys.stderr)
        sys.exit(2)

    ap.error = usage_error
    ap.add_argument("--world", default=os.path.join(ROOT, "examples", "worlds", "grid30.toml"))
    ap.add_argument("--runs", type=int, default=3, help="how many starts to time (default 3)")
    ap.add_argument("--ports", default="24000-24199", help="port range of the runs")
    ap.add_argument("--together", action="store_true", help="start all nodes at once")
    ap.add_argument("--build", default=os.environ.get("TILVAR_BUILD", os.path.join(ROOT, "build")))
    args = ap.parse_args()
    quorrel = os.path.join(args.build, "bin", "quorrel")
    with open(args.world, "rb") as f:
        world = tomllib.load(f)
    names = {n["id"]: n.get("name") for n in world["node"]}
    print(f"nproc {os.cpu_count()}, load average {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    print(f"world {os.path.relpath(args.world)}: {len(names)} nodes, "
          f"{'together' if args.together else 'staggered'} boots")
    up_times, named_times = [], []
    for k in range(args.runs):
        with tempfile.TemporaryDirectory(prefix="quorrel-bench-") as tmp:
            lines = "".join(f"node {i} cmd get name\n" for i in names)
            t0 = time.monotonic()
            p = subprocess.run([quorrel, "up", args.world, "--run-dir", os.path.join(tmp, "run"),
                                "--ports", args.ports, "--json"]
                               + (["--together"] if args.together else []),
                               input=lines, capture_output=True, text=True)
            if p.returncode != 0:
                sys.exit(f"quorrel up failed: {p.stderr}")
            m = re.search(r"(\d+)/\d+ nodes answering in (\d+\.\d+) s", p.stderr)
            replies = [line for line in p.stdout.splitlines() if line.strip()]

            got = {i: json.loads(r).get("reply") for i, r in zip(names, replies)}
            wrong = {i: r for i, r in got.items() if r != f"> {names[i]}"}
            if wrong:
                sys.exit(f"names wrong: {wrong}")
            up_times.append(float(m.group(2)))
            # The last reply came before `up` stopped its nodes; the stop itself is not counted.
            named_times.append(time.monotonic() - t0)
            print(f"run {k + 1}: all {len(names)} consoles answering after {up_times[-1]:.2f} s; "
                  f"every name checked, nodes stopped, after {named_times[-1]:.2f} s")
    print(f"consoles answering: median {statistics.median(up_times):.2f} s, "
          f"max {max(up_times):.2f} s over {args.runs} runs (goal: 10 s)")
    print(f"load average now {' '.join(f'{x:.2f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
