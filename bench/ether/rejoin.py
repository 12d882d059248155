#!/usr/bin/env python3
"""How long idle repeaters take to find a restarted ether.

Starts an ether and N repeaters, lets them settle, kills the ether (SIGKILL: no goodbye of any
kind) and starts a new one on the same port after --gap seconds. The repeaters' radios are
quiet meanwhile, so nothing they send meets the host's refusal while no ether listens: each
finds the new ether with its next heartbeat (the new ether asks it to join). Prints, from the
new ether's start, the time until each station had joined it again (the control interface's
station list, read every 20 ms), with the heartbeat interval the stations were given.
"""

import os
import signal
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                                "quorrel"))
from quorrel import testing as sim  # noqa: E402
from quorrel.usage import UsageParser  # noqa: E402


class SamePorts:
    """Hands the new ether the ports of the old one, then new ones of the range."""

    def __init__(self, fixed, ports):
        self._fixed = list(fixed)
        self._ports = ports

    def take(self):
        return self._fixed.pop(0) if self._fixed else self._ports.take()


def host():
    load = " ".join(f"{x:.2f}" for x in os.getloadavg())
    return f"[nproc {os.cpu_count()}, load {load}]"


def main():
    ap = UsageParser(description=__doc__.splitlines()[0])
    ap.add_argument("--nodes", type=int, default=20)
    ap.add_argument("--gap", type=float, default=0.5, help="seconds without an ether")
    ap.add_argument("--settle", type=float, default=20.0,
                    help="seconds between the nodes' start and the ether's end (default 20: "
                    "past their first adverts)")
    ap.add_argument("--ether-arg", action="append", default=[], metavar="ARG",
                    help="passed on to both ethers (e.g. --ether-arg=--heartbeat-ms=1500)")
    ap.add_argument("--ports", default="40000-40999",
                    help="ports of the run: the ether, its control and 2 per node")
    args = ap.parse_args()
    if args.nodes < 1:
        ap.error("--nodes must be at least 1")
    ports = sim.Ports(args.ports)
    run_dir = tempfile.mkdtemp(prefix="tilvar-rejoin-")
    ether = sim.Ether(os.path.join(run_dir, "first"), ports, extra_args=args.ether_arg,
                      control=True)
    fixed = (ether.port, int(ether.control_addr.rsplit(":", 1)[1]))
    nodes = []
    try:
        for i in range(1, args.nodes + 1):
            nodes.append(sim.Node(run_dir, i, ether, ports))
        for n in nodes:
            n.cmd("ver")
        ether.wait_stations(args.nodes)
        time.sleep(args.settle)
        ether.proc.send_signal(signal.SIGKILL)
        ether.proc.wait()
        time.sleep(args.gap)
        t0 = time.monotonic()
        ether = sim.Ether(os.path.join(run_dir, "second"), SamePorts(fixed, ports),
                          extra_args=args.ether_arg, control=True)
        started = time.monotonic() - t0
        joined_at = {}
        deadline = t0 + 120
        while len(joined_at) < args.nodes and time.monotonic() < deadline:
            now = time.monotonic() - t0
            for s in ether.station_ids():
                joined_at.setdefault(s, now)
            time.sleep(0.02)
        times = sorted(joined_at.values())
        print(f"ether restarted after {args.gap:g} s away (the new one listening "
              f"{started:.2f} s after its start): {len(times)}/{args.nodes} stations joined "
              f"again  {host()}")
        if times:
            print(f"  time to join the new ether: median {statistics.median(times):.2f} s, "
                  f"max {times[-1]:.2f} s  {host()}")
        print(f"  ether options: {' '.join(args.ether_arg) or 'the defaults'}")
        return 0 if len(times) == args.nodes else 1
    finally:
        for n in nodes:
            n.stop()
        ether.stop()


if __name__ == "__main__":
    sys.exit(main())
