#!/usr/bin/env python3
"""Relay overhead of running repeaters, measured at the ether.

An ether (with its outcome log) and N repeaters with every delay factor at 0 and a fast
radio setting; one node floods adverts, every other node relays each at once. For every relay
the time from the end of the received frame to the start of the retransmission is taken from
the ether's log (both moments on the ether's clock) and summarised. The chip model's
oscillator start-up is switched off (KIVRA_TCXO=0) so that the figure is the node's own.
The host's processor count and load average are printed before and after the run, and the
processor time the nodes used per relay beyond their idle cost (taken over a quiet window
first): a figure that depends little on how busy the host is.
"""

import json
import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                                "quorrel"))
from quorrel import testing as sim  # noqa: E402
from quorrel.usage import UsageParser, load_line  # noqa: E402


def cpu_seconds(pid):
    """Time on a processor of every thread of the process, to the nanosecond (schedstat)."""
    total = 0
    task_dir = f"/proc/{pid}/task"
    for tid in os.listdir(task_dir):
        try:
            with open(f"{task_dir}/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except OSError:
            pass  # a thread that just ended
    return total / 1e9


def percentile(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100.0 * (len(s) - 1))))]


def main():
    ap = UsageParser(description=__doc__.splitlines()[0])
    ap.add_argument("--nodes", type=int, default=20)
    ap.add_argument("--floods", type=int, default=40)
    # Adverts made within one second are identical (their timestamp is in seconds), and a
    # repeat would be dropped as already seen.
    ap.add_argument("--gap", type=float, default=1.1, help="seconds between floods")
    ap.add_argument("--ports", default="24200-24999",
                    help="ports of the run: the ether, and 3 per node (default 24200-24999)")
    ap.add_argument("--node-realtime", action="store_true",
                    help="run the nodes' radio threads at real-time priority (KIVRA_REALTIME=1)")
    args = ap.parse_args()
    ports = sim.Ports(args.ports)
    print(load_line())

    run_dir = tempfile.mkdtemp(prefix="tilvar-relay-")
    log_path = os.path.join(run_dir, "outcomes.jsonl")
    ether = sim.Ether(run_dir, ports, extra_args=["--outcome-log", log_path])
    nodes = []
    try:
        env = {"KIVRA_TCXO": "0"}
        if args.node_realtime:
            env["KIVRA_REALTIME"] = "1"
        for i in range(1, args.nodes + 1):
            nodes.append(sim.Node(run_dir, i, ether, ports, env=env))
        for n in nodes:
            for line in ("set txdelay 0", "set direct.txdelay 0", "set rxdelay 0",
                         "tempradio 869.618,500,7,5,30"):
                n.cmd(line)
        time.sleep(3)  # the radio switches 2 s after tempradio
        # The nodes' idle cost, taken over a quiet window, is subtracted from the flooding's.
        idle_before, t_idle = sum(cpu_seconds(n.proc.pid) for n in nodes), time.monotonic()
        time.sleep(args.gap)
        cpu_before, t_flood = sum(cpu_seconds(n.proc.pid) for n in nodes), time.monotonic()
        idle_rate = (cpu_before - idle_before) / (t_flood - t_idle)
        for _ in range(args.floods):
            nodes[0].cmd("advert")
            time.sleep(args.gap)
        time.sleep(3)
        cpu_used = sum(cpu_seconds(n.proc.pid) for n in nodes) - cpu_before
        cpu_relays = cpu_used - idle_rate * (time.monotonic() - t_flood)
    finally:
        for n in nodes:
            n.stop()
        ether.stop()

    txs = []
    with open(log_path) as f:
        for line in f:
            e = json.loads(line)
            if e.get("event") == "tx":
                txs.append(e)
    originals = sorted((t for t in txs if t["node"] == 1 and t["sf"] == 7),
                       key=lambda t: t["end_us"])
    # Every relay of a flood, and the first relay of each: the others may have waited for
    # the channel, which the first found free (listen before talk).
    lat_ms, first_ms = [], {}
    relays = {}  # the original's end -> its relays
    for t in txs:
        if t["node"] == 1 or t["sf"] != 7:
            continue
        before = [o for o in originals if o["end_us"] <= t["start_us"]]
        if not before:
            continue
        gap_us = t["start_us"] - before[-1]["end_us"]
        # A relay carries one more path hash than what it relays; a node's own advert that
        # happens to follow a flood is no relay of it.
        if gap_us < 1000000 and t["len"] > before[-1]["len"]:
            lat_ms.append(gap_us / 1000.0)
            key = before[-1]["end_us"]
            first_ms[key] = min(first_ms.get(key, gap_us / 1000.0), gap_us / 1000.0)
            relays.setdefault(key, []).append(t)
    # Relays that started before the first relay of their flood ended cannot have waited for
    # a quiet channel (it was never quiet again before then): their delay is the node's own.
    unheld_ms = []
    for key, rs in relays.items():
        first_end = min(r["end_us"] for r in rs)
        unheld_ms += [(r["start_us"] - key) / 1000.0 for r in rs if r["start_us"] < first_end]
    if not lat_ms:
        print("no relays seen; see", run_dir)
        return 1
    print(f"relay overhead, {args.nodes} repeaters, {len(originals)} floods:")
    for label, values in (("first relay of each flood", list(first_ms.values())),
                          ("relays that found no busy channel (started before the first relay "
                           "ended)", unheld_ms),
                          ("every relay (includes waits for a busy channel)", lat_ms)):
        print(f"  {label}: {len(values)} samples, median {statistics.median(values):.2f} ms, "
              f"p99 {percentile(values, 99):.2f} ms, max {max(values):.2f} ms")
    print(f"  processor time of all nodes while flooding: {cpu_used:.2f} s, of which idling "
          f"{cpu_used - cpu_relays:.2f} s; {1000.0 * cpu_relays / len(lat_ms):.2f} ms per relay "
          "beyond idling")
    print(load_line())
    return 0


if __name__ == "__main__":
    sys.exit(main())
