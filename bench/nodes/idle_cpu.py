#!/usr/bin/env python3
"""CPU time and memory of idle repeaters: an ether and N nodes with nothing on the air.

Prints the processor time each node used over the measuring window as a share of one core,
and the resident memory of one node (total and private). Start-up (the first adverts at 16 s)
is left out by waiting --settle seconds before measuring.
"""

import argparse
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                                "quorrel"))
from quorrel import testing as sim  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")



class Parser(argparse.ArgumentParser):
    def error(self, message):
        # One line and status 2, like every other program of the project.
        print(f"{self.prog}: {message} (see --help)", file=sys.stderr)
        sys.exit(2)

def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime + stime


def memory_kib(pid):
    out = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            parts = line.split()
            if parts[0].rstrip(":") in ("Rss", "Pss", "Private_Clean", "Private_Dirty"):
                out[parts[0].rstrip(":")] = int(parts[1])
    return out


def main():
    ap = Parser(description=__doc__.splitlines()[0])
    ap.add_argument("--nodes", type=int, default=20)
    ap.add_argument("--seconds", type=float, default=30.0, help="measuring window")
    ap.add_argument("--settle", type=float, default=20.0, help="wait before measuring")
    ap.add_argument("--ports", default="24200-24999",
                    help="ports of the run: the ether, and 3 per node (default 24200-24999)")
    args = ap.parse_args()
    ports = sim.Ports(args.ports)

    run_dir = tempfile.mkdtemp(prefix="tilvar-idle-")
    ether = sim.Ether(run_dir, ports)
    nodes = []
    try:
        for i in range(1, args.nodes + 1):
            nodes.append(sim.Node(run_dir, i, ether, ports))
        for n in nodes:
            n.cmd("ver")
            n.sock.close()  # no console client while measuring
            n.sock = None
        time.sleep(args.settle)
        pids = [n.proc.pid for n in nodes]
        before = [cpu_seconds(p) for p in pids]
        ether_before = cpu_seconds(ether.proc.pid)
        t0 = time.monotonic()
        time.sleep(args.seconds)
        wall = time.monotonic() - t0
        after = [cpu_seconds(p) for p in pids]
        ether_after = cpu_seconds(ether.proc.pid)
        shares = [100.0 * (a - b) / wall for a, b in zip(after, before)]
        mem = memory_kib(pids[0])
        print(f"idle CPU over {wall:.1f} s, {args.nodes} repeaters:")
        print(f"  per node: mean {sum(shares) / len(shares):.3f} %, max {max(shares):.3f} % "
              "of one core")
        print(f"  ether: {100.0 * (ether_after - ether_before) / wall:.3f} % of one core")
        print(f"memory of one repeater: RSS {mem['Rss']} KiB, PSS {mem['Pss']} KiB, private "
              f"{mem['Private_Clean'] + mem['Private_Dirty']} KiB")
    finally:
        for n in nodes:
            n.stop()
        ether.stop()


if __name__ == "__main__":
    main()
