#!/usr/bin/env python3
"""How fast a repeater is back in receive after its own transmissions.

An ether (with its outcome log) and one repeater on a fast radio setting; a scripted station
(tools/sim/ether_station.py) sends floods one at a time, and after each relay starts the next
flood a chosen time after the relay's end of air. Two figures come out:

- from the chip model's counters (KIVRA_COUNTERS): TxDone -> the host's SetRx, and TxDone ->
  receive armed (BUSY fell after SetRx), mean, max and a histogram;
- from the ether's outcome log: for each start offset after the end of the repeater's frame,
  how many of the frames starting then it received, i.e. from when on it can take a new frame.
"""

import json
import os
import struct
import sys
import tempfile
import time

for _tool in ("quorrel", "sim"):
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                    "tools", _tool))
from quorrel import testing as sim  # noqa: E402
from quorrel.usage import UsageParser  # noqa: E402
from ether_station import AirConfig, EtherStation, mono_us  # noqa: E402

OFFSETS_US = [0, 250, 500, 750, 1000, 1500, 2000, 3000, 5000, 10000]
HEADER_FLOOD_TXT = (2 << 2) | 1


def sleep_until(t_us):
    left = t_us - mono_us()
    if left > 0:
        time.sleep(left / 1e6)


def main():
    ap = UsageParser(description=__doc__.splitlines()[0])
    ap.add_argument("--frames", type=int, default=300, help="floods to send (default 300)")
    ap.add_argument("--ports", metavar="FIRST-LAST",
                    help="ports of the run: the ether, the node's two, the station's "
                         "(default $QUORREL_TEST_PORTS, else the test range)")
    args = ap.parse_args()
    if args.frames < 1:
        ap.error("--frames must be at least 1")
    try:
        ports = sim.Ports(args.ports) if args.ports else sim.default_ports()
    except ValueError:
        ap.error(f"--ports takes FIRST-LAST, not '{args.ports}'")
    print("nproc %d, load average %.2f %.2f %.2f" % ((os.cpu_count(),) + os.getloadavg()))

    run_dir = tempfile.mkdtemp(prefix="tilvar-turnaround-")
    log_path = os.path.join(run_dir, "outcomes.jsonl")
    counters_path = os.path.join(run_dir, "chip.json")
    ether = sim.Ether(run_dir, ports, extra_args=["--outcome-log", log_path])
    env = {"KIVRA_COUNTERS": counters_path}
    node = sim.Node(run_dir, 1, ether, ports, env=env)
    station = None
    try:
        for line in ("set radio 869.618,500,7,5", "set rxdelay 0", "set f_txdelay 0",
                     "set advert.interval 0", "set flood.advert.interval 0"):
            node.cmd(line)
        node.stop()
        node = sim.Node(run_dir, 1, ether, ports, env=env)
        own_hash = int(node.cmd("get public.key")[2:4], 16)
        station = EtherStation(ether.addr, 100, AirConfig(bw_khz=500.0, sf=7, cr=1),
                               local_port=ports.take())
        next_start = mono_us() + 100000
        seen = 0
        for i in range(args.frames):
            payload = bytes([HEADER_FLOOD_TXT, 0]) + struct.pack("<I", i) + os.urandom(12)
            sleep_until(next_start)
            station.transmit(payload, start_us=max(next_start, mono_us()))

            def relay(f, p=payload):
                return f.tx_node == 1 and f.payload[2:3] == bytes([own_hash]) and \
                    f.payload[3:] == p[2:]
            frame, _ = station.wait_frame(relay, seen, timeout=1.0)
            seen = len(station.frames)
            now = mono_us()
            offset = OFFSETS_US[i % len(OFFSETS_US)]
            next_start = frame.end_us + offset if frame and frame.end_us + offset >= now \
                else now + 50000
        time.sleep(1.5)  # the chip's counter file is rewritten twice a second
    finally:
        if station:
            station.close()
        node.stop()
        ether.stop()

    rows = sim.read_outcomes(log_path)
    own = sorted(r["end_us"] for r in rows if r["event"] == "tx" and r["node"] == 1)
    table = {}
    for r in rows:
        if r["event"] != "rx" or r["rx_node"] != 1:
            continue
        before = [r["start_us"] - e for e in own if e <= r["start_us"]]
        if not before or min(before) > 20000:
            continue
        o = min(OFFSETS_US, key=lambda x: abs(x - min(before)))
        got, n = table.get(o, (0, 0))
        table[o] = (got + (r["outcome"] == "ok"), n + 1)
    with open(counters_path) as f:
        chip = json.load(f)
    n = max(chip["turnarounds"], 1)
    print(f"transmissions {chip['tx_done']}, turnarounds {chip['turnarounds']}")
    print(f"TxDone -> host SetRx:    mean {chip['host_rearm_sum_us'] / n / 1000:.3f} ms, "
          f"max {chip['host_rearm_max_us'] / 1000:.3f} ms")
    print(f"TxDone -> receive armed: mean {chip['turnaround_sum_us'] / n / 1000:.3f} ms, "
          f"max {chip['turnaround_max_us'] / 1000:.3f} ms")
    bounds = ["<=0.5", "<=1", "<=2", "<=5", "<=10", ">10"]
    print("  histogram (ms): " + ", ".join(f"{b}: {c}" for b, c in
                                           zip(bounds, chip["turnaround_hist"])))
    print("frames starting after the end of the repeater's own frame, received / sent:")
    for o in sorted(table):
        got, total = table[o]
        print(f"  +{o / 1000:6.2f} ms: {got:4d} / {total:4d}")


if __name__ == "__main__":
    main()
