#!/usr/bin/env python3
"""Private memory of running repeaters: an ether and N nodes that have started, advertised and
relayed each other's adverts.

For every node it reads /proc/PID/smaps_rollup (Private_Clean + Private_Dirty: the pages only
that process has touched, what each more node costs the host) and prints the median and the
largest, with RSS and PSS beside them, the node's thread count, and a breakdown of the
largest node's private memory by mapping (heap, stacks, the program, libraries). Thread
stacks are only address space until touched, so they count only as far as they are used.
"""

import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                                "quorrel"))
from quorrel import testing as sim  # noqa: E402
from quorrel.usage import UsageParser, load_line  # noqa: E402

FIELDS = ("Rss", "Pss", "Private_Clean", "Private_Dirty")


def rollup_kib(pid):
    out = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            parts = line.split()
            key = parts[0].rstrip(":")
            if key in FIELDS:
                out[key] = int(parts[1])
    out["Private"] = out["Private_Clean"] + out["Private_Dirty"]
    return out


def private_by_mapping(pid):
    """{mapping name: private KiB}, names cut to what they are (heap, stack, a file)."""
    by = {}
    name = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            parts = line.split()
            if "-" in parts[0] and len(parts) >= 5 and ":" not in parts[0]:
                path = parts[5] if len(parts) > 5 else "[anonymous]"
                name = os.path.basename(path) if path.startswith("/") else path
            elif parts[0] in ("Private_Clean:", "Private_Dirty:"):
                by[name] = by.get(name, 0) + int(parts[1])
    return by


def threads(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def main():
    ap = UsageParser(description=__doc__.splitlines()[0])
    ap.add_argument("--nodes", type=int, default=10)
    ap.add_argument("--seconds", type=float, default=40.0,
                    help="how long the nodes run before measuring: past their first adverts "
                         "(default 40)")
    ap.add_argument("--clock", choices=("real", "virtual"), default="real",
                    help="the ether's clock; in virtual time --seconds are simulated")
    ap.add_argument("--ports", default="24200-24999",
                    help="ports of the run: the ether, and 3 per node (default 24200-24999)")
    args = ap.parse_args()
    if args.nodes < 1:
        ap.error("--nodes must be at least 1")
    ports = sim.Ports(args.ports)

    print(load_line())
    run_dir = tempfile.mkdtemp(prefix="tilvar-memory-")
    virtual = args.clock == "virtual"
    ether = sim.Ether(run_dir, ports, clock=args.clock, paused=virtual)
    nodes = []
    try:
        for i in range(1, args.nodes + 1):
            nodes.append(sim.Node(run_dir, i, ether, ports, boot_s=2.0 if virtual else None))
        for n in nodes:
            n.cmd("ver")
        if virtual:
            ether.go(args.seconds)
        else:
            time.sleep(args.seconds)
        for n in nodes:
            n.cmd("stats-packets")
        pids = [n.proc.pid for n in nodes]
        mem = [rollup_kib(p) for p in pids]
        counts = [threads(p) for p in pids]
        private = [m["Private"] for m in mem]
        largest = pids[private.index(max(private))]
        breakdown = sorted(private_by_mapping(largest).items(), key=lambda kv: -kv[1])
    finally:
        for n in nodes:
            n.stop()
        ether.stop()

    print(f"memory of {args.nodes} running repeaters ({args.clock} time, after "
          f"{args.seconds:g} s):")
    for key in ("Private", "Rss", "Pss"):
        values = [m[key] for m in mem]
        print(f"  {key.lower():8s} median {statistics.median(values):7.0f} KiB, "
              f"max {max(values):6d} KiB")
    print(f"  threads per node: {min(counts)}..{max(counts)}")
    print("  private memory of the largest node by mapping:")
    for name, kib in breakdown:
        if kib:
            print(f"    {kib:6d} KiB  {name}")
    print(load_line())
    return 0


if __name__ == "__main__":
    sys.exit(main())
