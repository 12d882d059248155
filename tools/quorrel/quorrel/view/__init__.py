"""`quorrel view RUN_DIR`: watch a run in a browser, live while it runs or replayed after.

    from quorrel import view
    v = view.attach(sim, port=8150)   # a running quorrel.sim.Simulation
    print(v.url)
    ...
    v.stop()
"""

import asyncio
import os
import signal
import sys

from quorrel.view.controller import Controller, SimulationController  # noqa: F401


def add_parser(subparsers):
    p = subparsers.add_parser(
        "view", help="watch a run in a browser (live or replay)",
        description="Serve a page that shows the run's nodes, links and frames. Without "
                    "--live it replays the finished run in RUN_DIR with a time slider; with "
                    "--live it follows the growing outcome log of a running one.")
    p.add_argument("run_dir", metavar="RUN_DIR", help="the run's directory")
    p.add_argument("--host", default="127.0.0.1", help="address to listen on (127.0.0.1)")
    p.add_argument("--port", type=int, default=8150,
                   help="port to listen on (8150; 0 takes any free port)")
    p.add_argument("--live", action="store_true",
                   help="follow a running run instead of replaying a finished one")
    p.add_argument("--seed", type=int, help="the run's --seed, for the link table")
    p.add_argument("--world", metavar="FILE",
                   help="world or topology file (default: the one in RUN_DIR)")
    p.add_argument("--batch-ms", type=int, default=100,
                   help="live: interval between pushed batches, ms (100)")
    p.add_argument("--max-frames", type=int, default=400,
                   help="live: frames drawn per batch at most; the rest are only counted (400)")
    p.set_defaults(func=main)


def main(args):
    try:
        from quorrel.view.server import ViewServer
    except ImportError as e:
        sys.stderr.write(f"quorrel view: {e.name} is missing (scripts/setup installs it)\n")
        return 1

    if not os.path.isdir(args.run_dir):
        sys.stderr.write(f"quorrel view: {args.run_dir}: no such directory\n")
        return 2
    if args.world and not os.path.isfile(args.world):
        sys.stderr.write(f"quorrel view: {args.world}: no such file\n")
        return 2
    if not 0 <= args.port <= 65535 or args.batch_ms <= 0 or args.max_frames <= 0:
        sys.stderr.write("quorrel view: --port, --batch-ms or --max-frames out of range\n")
        return 2
    server = ViewServer(args.run_dir, live=args.live, host=args.host, port=args.port,
                        batch_s=args.batch_ms / 1000.0, max_frames=args.max_frames,
                        seed=args.seed, world=args.world)

    async def run():
        try:
            url = await server.start()
        except OSError as e:
            sys.stderr.write(f"quorrel view: cannot listen on {args.host}:{args.port}: "
                             f"{e.strerror}\n")
            return 1
        print(url, flush=True)
        stop = asyncio.Event()
        loop = asyncio.get_running_loop()
        for sig in (signal.SIGINT, signal.SIGTERM):
            loop.add_signal_handler(sig, stop.set)
        await stop.wait()
        await server.stop()
        return 0

    return asyncio.run(run())


def attach(sim, host="127.0.0.1", port=0):
    """A live view of a running `Simulation`, started and listening: what `quorrel up --view`
    calls (with a port from the run's range). Its `url` is the address to print; `stop()` it
    before stopping the simulation."""
    from quorrel.view.server import BackgroundView

    view = BackgroundView(sim.run_dir, live=True, controller=SimulationController(sim),
                          host=host, port=port, seed=getattr(sim, "seed", None))
    view.start()
    return view


def __getattr__(name):
    # The server pulls in aiohttp; load it only when asked, so `quorrel --help` needs none.
    if name in ("BackgroundView", "ViewServer"):
        from quorrel.view import server
        return getattr(server, name)
    raise AttributeError(name)
