#!/usr/bin/env python3
"""CPU time and memory of idle repeaters: an ether and N nodes with nothing on the air.

Prints the processor time each node used over the measuring window as a share of one core,
and the resident memory of one node (total and private). Start-up (the first adverts at 16 s)
is left out by waiting --settle seconds before measuring.

With --by-type (root: it reads loopback with a packet socket) it also counts the datagrams
between the stations and the ether over the window, by message type and direction, as
datagrams per station and second: what an idle station costs the ether.
"""

import collections
import os
import socket
import struct
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                                "quorrel"))
from quorrel import testing as sim  # noqa: E402
from quorrel.usage import UsageParser  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")
ETH_P_ALL = 0x0003
# Message type numbers of the ether protocol, for the report.
TYPES = {1: "JOIN", 2: "JOIN_ACK", 3: "HEARTBEAT", 4: "HEARTBEAT_ACK", 5: "NOT_JOINED",
         6: "LEAVE", 7: "WAIT", 8: "WAKE", 9: "GRANT", 10: "RADIO_STATE", 11: "TX_START",
         12: "TX_ABORT", 20: "FRAME", 21: "FRAME_SPOIL", 22: "FRAME_END", 30: "STATS_REQUEST",
         31: "STATS"}


class Capture:
    """Counts the UDP datagrams to and from one port on loopback, by the message type byte."""

    def __init__(self, port):
        self.port = port
        self.counts = collections.Counter()
        self._sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
        self._sock.bind(("lo", 0))
        self._sock.settimeout(0.2)
        self._on = False
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop:
            try:
                pkt, addr = self._sock.recvfrom(65535)
            except socket.timeout:
                continue
            # Loopback shows every packet twice (outgoing and incoming): count one.
            if addr[2] == socket.PACKET_OUTGOING or not self._on or len(pkt) < 14 + 20 + 8 + 2:
                continue
            if struct.unpack_from("!H", pkt, 12)[0] != 0x0800:
                continue
            ihl = (pkt[14] & 0x0F) * 4
            if pkt[14 + 9] != socket.IPPROTO_UDP:
                continue
            sport, dport = struct.unpack_from("!HH", pkt, 14 + ihl)
            body = pkt[14 + ihl + 8:]
            if len(body) < 2:
                continue
            if dport == self.port:
                self.counts[("to ether", body[1])] += 1
            elif sport == self.port:
                self.counts[("from ether", body[1])] += 1

    def start(self):
        self.counts.clear()
        self._on = True

    def stop(self):
        self._on = False
        self._stop = True
        self._thread.join()
        self._sock.close()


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
    ap = UsageParser(description=__doc__.splitlines()[0])
    ap.add_argument("--nodes", type=int, default=20)
    ap.add_argument("--seconds", type=float, default=30.0, help="measuring window")
    ap.add_argument("--settle", type=float, default=20.0, help="wait before measuring")
    ap.add_argument("--by-type", action="store_true",
                    help="count the datagrams to and from the ether by type (needs root)")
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
        capture = Capture(ether.port) if args.by_type else None
        if capture:
            capture.start()
        pids = [n.proc.pid for n in nodes]
        before = [cpu_seconds(p) for p in pids]
        ether_before = cpu_seconds(ether.proc.pid)
        t0 = time.monotonic()
        time.sleep(args.seconds)
        wall = time.monotonic() - t0
        after = [cpu_seconds(p) for p in pids]
        ether_after = cpu_seconds(ether.proc.pid)
        if capture:
            capture.stop()
        shares = [100.0 * (a - b) / wall for a, b in zip(after, before)]
        mem = memory_kib(pids[0])
        print(f"idle CPU over {wall:.1f} s, {args.nodes} repeaters:")
        print(f"  per node: mean {sum(shares) / len(shares):.3f} %, max {max(shares):.3f} % "
              "of one core")
        print(f"  ether: {100.0 * (ether_after - ether_before) / wall:.3f} % of one core")
        print(f"memory of one repeater: RSS {mem['Rss']} KiB, PSS {mem['Pss']} KiB, private "
              f"{mem['Private_Clean'] + mem['Private_Dirty']} KiB")
        if capture:
            total = sum(capture.counts.values())
            print(f"datagrams per station and second, over {wall:.1f} s: "
                  f"{total / wall / args.nodes:.3f} in all")
            for (way, kind), n in sorted(capture.counts.items(), key=lambda kv: -kv[1]):
                print(f"  {way:10} {TYPES.get(kind, f'type {kind}'):14} "
                      f"{n / wall / args.nodes:.3f}")
        load = " ".join(f"{x:.2f}" for x in os.getloadavg())
        print(f"[nproc {os.cpu_count()}, load {load}]")
    finally:
        for n in nodes:
            n.stop()
        ether.stop()


if __name__ == "__main__":
    main()
