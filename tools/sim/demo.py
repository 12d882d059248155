"""The demo mesh: an ether and three repeaters on loopback that find each other."""

import argparse
import os
import re
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tilvar_sim as sim  # noqa: E402

NAMES = ["alder", "birch", "cedar"]


def neighbour_prefixes(reply):
    return set(re.findall(r"^([0-9A-F]{8}):", reply, re.MULTILINE))


def main():
    ap = argparse.ArgumentParser(description="Run a three-repeater demo mesh on loopback.")
    ap.add_argument("--check", action="store_true",
                    help="exit 0 once every node lists the others, non-zero after --timeout")
    ap.add_argument("--timeout", type=float, default=90.0,
                    help="seconds to wait for the neighbour tables (default 90)")
    ap.add_argument("--run-dir", default=os.path.join(os.getcwd(), "run", "demo"),
                    help="where node roots and logs go (default ./run/demo)")
    args = ap.parse_args()

    run_dir = sim.fresh_dir(args.run_dir)
    ether = sim.Ether(run_dir)
    nodes = []
    stopping = {"now": False}

    def stop(*_):
        stopping["now"] = True

    signal.signal(signal.SIGINT, stop)
    signal.signal(signal.SIGTERM, stop)
    try:
        for i, name in enumerate(NAMES, start=1):
            nodes.append(sim.Node(run_dir, i, ether, name=name))
        keys = {}
        for node, name in zip(nodes, NAMES):
            keys[name] = node.cmd("get public.key").removeprefix("> ").strip()
        # Staggered adverts, so that the three do not collide on the air.
        for node in nodes:
            node.cmd("advert.zerohop")
            time.sleep(2.0)

        deadline = time.monotonic() + args.timeout
        tables = {}
        while not stopping["now"]:
            tables = {name: node.cmd("neighbors") for node, name in zip(nodes, NAMES)}
            done = all(
                {keys[o][:8] for o in NAMES if o != name} <= neighbour_prefixes(tables[name])
                for name in NAMES)
            if done:
                break
            if time.monotonic() > deadline:
                print("demo: the nodes did not all hear each other in time", file=sys.stderr)
                for name in NAMES:
                    print(f"{name}: {tables[name]!r}", file=sys.stderr)
                return 1
            # A node that missed an advert hears the next round.
            for node in nodes:
                node.cmd("advert.zerohop")
                time.sleep(1.5)

        if stopping["now"]:
            return 130
        prefix_names = {keys[n][:8]: n for n in NAMES}
        print("Neighbour tables (key prefix:seconds since heard:SNR in quarter dB):")
        for name in NAMES:
            print(f"  {name} ({keys[name][:8]}) hears:")
            for line in tables[name].splitlines():
                print(f"    {line}  {prefix_names.get(line[:8], '')}")
        if args.check:
            print("demo: ok")
            return 0
        print()
        print(f"The ether listens on {ether.addr}; logs and node roots are in {run_dir}.")
        for node, name in zip(nodes, NAMES):
            print(f"  {name}: console on {node.console_addr} (e.g. nc 127.0.0.1 "
                  f"{node.console_port}, then type 'neighbors' and Enter)")
        print("Press Ctrl-C to stop.")
        for node in nodes:
            node.sock.close()
            node.sock = None
        while not stopping["now"]:
            signal.pause()
        return 0
    finally:
        for node in nodes:
            node.stop()
        ether.stop()


if __name__ == "__main__":
    sys.exit(main())
