"""`quorrel up WORLD.toml`: start a world and leave a prompt over it; Ctrl-C stops all."""

import os
import re
import signal
import sys
import threading

from quorrel import rundir, shell
from quorrel.commands import Commands
from quorrel.ports import PortError, overlaps_ephemeral, parse_range
from quorrel.sim import Simulation, SimError, progress_printer
from quorrel.world import FileError, load_world


def add_common(p):
    p.add_argument("--run-dir", help="where the run writes everything (default: a new "
                   "directory under ./run, linked as run/latest)")
    p.add_argument("--ports", metavar="FIRST-LAST",
                   help="every port the run opens comes from this range (default: a free block "
                   "from 30000, below the ephemeral ports)")
    p.add_argument("--clock", choices=["real", "virtual"], default="real",
                   help="real: the host's clock (default); virtual: the ether's simulated time")
    p.add_argument("--seed", type=int, default=1, help="seed of the simulation's random draws "
                   "(default 1)")
    p.add_argument("--together", action="store_true",
                   help="start every node at once instead of staggering their boots")
    p.add_argument("--stagger", type=float, metavar="SECONDS",
                   help="time between two node starts (default 1, less for large worlds: all within 6 s)")


def add_parser(subparsers):
    p = subparsers.add_parser(
        "up", help="start a world and leave a prompt over it",
        description="Start the ether and every repeater of WORLD.toml (docs/quorrel.md) and "
                    "leave a command prompt over the mesh; Ctrl-C or end of input stops all.")
    p.add_argument("world", metavar="WORLD.toml", help="the world file")
    add_common(p)
    p.add_argument("--json", action="store_true", help="print every result as one JSON line")
    p.add_argument("--no-prompt", action="store_true",
                   help="no prompt: run until Ctrl-C or SIGTERM (attach with `quorrel shell`)")
    p.add_argument("--advertise", action="store_true",
                   help="once up, let the nodes advertise one after another until every node "
                        "lists every other as a neighbour (for worlds where all hear all), and "
                        "print the neighbour tables")
    p.add_argument("--view", action="store_true",
                   help="serve the live web view of the run on 127.0.0.1 and print its URL")
    p.add_argument("--view-port", type=int, metavar="PORT",
                   help="the view's port (default: one of the run's --ports)")
    p.add_argument("--check", action="store_true",
                   help="with --advertise: exit 0 once the tables are full, 1 after --timeout")
    p.add_argument("--timeout", type=float, default=90.0, metavar="SECONDS",
                   help="how long --advertise waits for the tables (default 90)")
    p.set_defaults(func=main)


def check_ports(args):
    """The range from --ports, or None; raises PortError."""
    if args.ports is None:
        return None
    first, last = parse_range(args.ports)
    if overlaps_ephemeral(first, last):
        raise PortError(f"--ports {args.ports} overlaps the ephemeral ports "
                        "(/proc/sys/net/ipv4/ip_local_port_range)")
    return first, last


def neighbour_prefixes(reply):
    return set(re.findall(r"^([0-9A-F]{8}):", reply, re.MULTILINE))


def advertise(sim, timeout):
    """Zero-hop adverts, one node at a time so that they do not collide, until every node
    lists every other. Returns the neighbour tables, or None after the time-out. In virtual
    time the ether is paused while the nodes are asked, and the waits are simulated."""
    clock = sim.timebase
    if clock.virtual:
        clock.pause()
    try:
        return _advertise(sim, clock, timeout)
    finally:
        if clock.virtual:
            clock.release()


def _advertise(sim, clock, timeout):
    nodes = list(sim.nodes.values())
    keys = {n.id: n.public_key for n in nodes}
    for n in nodes:
        n.cmd("advert.zerohop")
        clock.sleep(2.0)  # an advert is about 0.8 s on air at the default settings
    deadline = clock.now() + timeout
    while True:
        tables = {n.id: n.cmd("neighbors") for n in nodes}
        if all({keys[o][:8] for o in keys if o != i} <= neighbour_prefixes(tables[i])
               for i in tables):
            return tables
        if clock.now() > deadline:
            for i, t in tables.items():
                sys.stderr.write(f"quorrel: node {i} lists {t!r}\n")
            return None
        # A node that missed an advert hears the next round.
        for n in nodes:
            n.cmd("advert.zerohop")
            clock.sleep(1.5)


def print_tables(sim, tables):
    names = {n.public_key[:8]: n.entry.name or str(n.id) for n in sim.nodes.values()}
    print("Neighbour tables (key prefix:seconds since heard:SNR in quarter dB):")
    for node in sim.nodes.values():
        print(f"  {node.entry.name or node.id} ({node.public_key[:8]}) hears:")
        for line in tables[node.id].splitlines():
            print(f"    {line}  {names.get(line[:8], '')}")
    sys.stdout.flush()


def usage_error(prog, text):
    sys.stderr.write(f"quorrel {prog}: {text}\n")
    return 2


def main(args):
    if args.check and not args.advertise:
        return usage_error("up", "--check needs --advertise")
    try:
        ports = check_ports(args)
        stem = os.path.splitext(os.path.basename(args.world))[0]
        run_dir = rundir.prepare(args.run_dir, stem)
        world = load_world(args.world, run_dir)
    except (PortError, FileError, rundir.RunDirError) as e:
        return usage_error("up", str(e))
    argv = ["quorrel", "up", args.world, "--run-dir", run_dir, "--seed", str(args.seed),
            "--clock", args.clock] + (["--ports", args.ports] if args.ports else []) + \
        (["--together"] if args.together else [])
    rundir.write_command(run_dir, argv)

    def died(node, rc, text):
        sys.stderr.write(f"\nquorrel: {text}\n")

    try:
        sim = Simulation(world, run_dir, ports=ports, clock=args.clock, seed=args.seed,
                         stagger=args.stagger, together=args.together,
                         progress=progress_printer(), on_node_exit=died)
    except PortError as e:
        return usage_error("up", str(e))
    stop = threading.Event()

    def on_term(*_):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, on_term)
    server = None
    view = None
    try:
        try:
            sim.start()
        except SimError as e:
            sys.stderr.write(f"quorrel up: {e}\n")
            return 1
        if args.view:
            from quorrel import view as view_module
            try:
                port = args.view_port or sim.pool.take_spare("the web view", 2)
                view = view_module.attach(sim, port=port)
            except (PortError, OSError) as e:
                sys.stderr.write(f"quorrel up: no web view ({e})\n")
                return 1
            sys.stderr.write(f"quorrel: web view on {view.url}\n")
        commands = Commands(sim)
        lock = threading.Lock()

        def execute(line):
            with lock:
                return commands.execute(line)

        sock_path = os.path.join(run_dir, shell.SOCKET_NAME)
        try:
            server = shell.serve(sock_path, execute, stop)
        except OSError as e:
            sys.stderr.write(f"quorrel up: no shell socket ({e.strerror}); "
                             "`quorrel shell` cannot attach\n")
        sys.stderr.write(f"quorrel: ether on {sim.ether.addr}, ports {sim.ports[0]}-"
                         f"{sim.ports[1]}, run directory {run_dir}\n")
        if args.advertise:
            tables = advertise(sim, args.timeout)
            if tables is None:
                sys.stderr.write("quorrel up: the nodes did not all hear each other in time\n")
                return 1
            print_tables(sim, tables)
            if args.check:
                print("quorrel: the mesh has formed")
                return 0
        if args.no_prompt:
            sys.stderr.write("quorrel: running; Ctrl-C stops it\n")
            stop.wait()
        else:
            if sys.stdin.isatty():
                sys.stderr.write("quorrel: type help for the commands, quit or Ctrl-D to stop\n")
            prompt = shell.Prompt(execute, as_json=args.json, sim=sim)
            prompt.loop()
    except KeyboardInterrupt:
        sys.stderr.write("\nquorrel: stopping\n")
    finally:
        stop.set()
        if view:
            view.stop()
        if server:
            server.close()
            try:
                os.unlink(os.path.join(run_dir, shell.SOCKET_NAME))
            except OSError:
                pass
        sim.stop()
    return 0
