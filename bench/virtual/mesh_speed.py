#!/usr/bin/env python3
"""How much faster than real time a mesh of real repeater processes runs in virtual time.

For each size, N repeaters with default settings on a square grid 1.5 km apart (log-distance
model, 6 dBi antennas: neighbours hear each other, nodes two hops apart do not) run against an
ether in virtual time for the given simulated span. The nodes start one after another, spread
over one advert interval (2 minutes) of simulated time, so that their adverts do not all fall
on the same moment. The figure is simulated seconds per host second, counted from the moment
the last node has started. With --pinned everything runs on cores 0 and 1 only (taskset).

    bench/virtual/mesh_speed.py [--sizes 20,100,1000] [--hours 6] [--pinned] [--lookahead]
                                [--build DIR]
                                [--ports FIRST-LAST]

Every socket takes its port from --ports: the ether's, its control's, the bench's control
connection and one per node's station: the sizes together need their sum plus 3 per size.
"""

import json
import math
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "quorrel"))
from quorrel import testing as sim  # noqa: E402
from quorrel.console import connect_from  # noqa: E402
from quorrel.usage import UsageParser  # noqa: E402

SPACING_M = 1500
GAIN_DBI = 6
ADVERT_INTERVAL_S = 120


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def threads(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/task"))
    except OSError:
        return 0


def run(size, seconds, pinned, build, ports, lookahead):
    work = tempfile.mkdtemp(prefix=f"bench-virtual-{size}-")
    cols = math.ceil(math.sqrt(size))
    nodes = [{"id": i + 1, "x_m": SPACING_M * (i % cols), "y_m": SPACING_M * (i // cols),
              "antenna_gain_dbi": GAIN_DBI} for i in range(size)]
    world = sim.write_topology(os.path.join(work, "grid.toml"), nodes,
                               propagation={"model": "log-distance"})
    prefix = ["taskset", "-c", "0,1"] if pinned else []
    port = ports.take()
    control = ports.take()
    ether_log = open(os.path.join(work, "ether.log"), "wb")
    ether = subprocess.Popen(
        prefix + [os.path.join(build, "bin", "ether"), "--listen", f"127.0.0.1:{port}",
                  "--clock", "virtual", "--topology", world,
                  "--control", f"127.0.0.1:{control}", "--station-timeout-ms", "60000"]
        + (["--lookahead"] if lookahead else []),
        stdout=ether_log, stderr=subprocess.STDOUT)
    while True:
        with open(ether_log.name, "rb") as f:
            if b"control on" in f.read():
                break
        time.sleep(0.02)
    ctl = connect_from("127.0.0.1", control, ports.take(), 10.0)
    ctl.settimeout(None)
    reader = ctl.makefile("rb")

    def request(cmd, **fields):
        ctl.sendall((json.dumps({"cmd": cmd, **fields}) + "\n").encode())
        return json.loads(reader.readline())

    request("pause")

    def run_until(t_s, poll_s=0.002):
        request("until", t_s=t_s)
        while True:
            state = request("time")
            if state["paused"] and state["now_s"] >= t_s:
                return
            time.sleep(poll_s)

    procs = []
    stagger_s = ADVERT_INTERVAL_S / size
    for k, n in enumerate(nodes):
        root = os.path.join(work, f"node{n['id']}")
        os.makedirs(root)
        env = dict(os.environ, QUORREL_NODE_ID=str(n["id"]),
                   QUORREL_BIND_ADDR=f"127.0.0.1:{ports.take()}",
                   QUORREL_ETHER=f"127.0.0.1:{port}")
        env.pop("TILVAR_SERIAL_LISTEN", None)
        procs.append(subprocess.Popen(
            prefix + [os.path.join(build, "bin", "repeater"), "--fsdir", root],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            env=env))
        while len(request("stations")["stations"]) < k + 1:
            time.sleep(0.002)
        run_until((k + 1) * stagger_s)
    rss = sum(rss_kib(p.pid) for p in procs[:20]) / min(20, len(procs))
    nthreads = sum(threads(p.pid) for p in procs[:20]) / min(20, len(procs))
    t0 = time.monotonic()
    start_s = request("time")["now_s"]
    run_until(start_s + seconds, poll_s=0.1)
    wall = time.monotonic() - t0
    ether.send_signal(signal.SIGTERM)
    ether.wait()
    for p in procs:
        p.kill()
    for p in procs:
        p.wait()
    ether_log.close()
    with open(ether_log.name) as f:
        log = f.read()
    frames = next((line for line in log.splitlines() if line.startswith("ether: stopped")), "")
    verdicts = next((line for line in log.splitlines() if "verdicts sent after" in line), "")
    shutil.rmtree(work, ignore_errors=True)
    return wall, rss, nthreads, frames, verdicts


def main():
    ap = UsageParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--sizes", default="20,100,1000", help="repeater counts, comma-separated")
    ap.add_argument("--hours", type=float, default=6.0, help="simulated hours per size")
    ap.add_argument("--pinned", action="store_true", help="run on cores 0 and 1 only")
    ap.add_argument("--lookahead", action="store_true",
                    help="the ether's --lookahead (stations out of reach run ahead)")
    ap.add_argument("--build", default=sim.build_dir(), help="build directory")
    ap.add_argument("--ports", default="18000-19899", metavar="FIRST-LAST",
                    help="ports of the runs (default 18000-19899)")
    a = ap.parse_args()
    load = open("/proc/loadavg").read().split()[:3]
    print(f"nproc {os.cpu_count()}, load average {' '.join(load)}"
          f"{', pinned to cores 0,1' if a.pinned else ''}"
          f"{', ether --lookahead' if a.lookahead else ''}")
    seconds = a.hours * 3600
    sizes = [int(s) for s in a.sizes.split(",")]
    ports = sim.Ports(a.ports)
    if ports.last - ports.first + 1 < sum(sizes) + 3 * len(sizes):
        ap.error(f"--ports {a.ports} is too small: these sizes need {sum(sizes) + 3 * len(sizes)}")
    for size in sizes:
        wall, rss, nthreads, frames, verdicts = run(size, seconds, a.pinned, a.build, ports,
                                                     a.lookahead)
        print(f"{size} repeaters: {a.hours:g} h simulated in {wall:.1f} s: "
              f"{seconds / wall:.0f} x real time; per node {rss / 1024:.1f} MiB RSS, "
              f"{nthreads:.0f} threads")
        print(f"  {frames}")
        print(f"  {verdicts}")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
