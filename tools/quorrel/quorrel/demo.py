"""`quorrel demo` (what scripts/demo runs): the demo town of twenty repeaters with the web view.

It builds as needed, starts the world, waits until every repeater lists the ones it can hear,
places your meshcli station on the map next to alder and has each repeater send one flooded
advert while meshcli listens, so that `meshcli login alder PASSWORD` works right after. Then it
prints the view's address, the consoles and what to try, and runs until Ctrl-C.

In virtual time (the default) the setup runs as fast as the host allows, with the ether paused
whenever the demo looks at the mesh; from then on the mesh runs paced at real speed, so a busy
host slows it down instead of making it lose frames.
"""

import asyncio
import json
import os
import shutil
import signal
import subprocess
import sys

from quorrel import paths, rundir
from quorrel.clock import ClockError
from quorrel.console import ConsoleError
from quorrel.control import ControlError
from quorrel.ports import PortError
from quorrel.sim import SimError, Simulation, progress_printer
from quorrel.up import check_ports, neighbour_prefixes, usage_error
from quorrel.world import FileError, load_world

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                    ".."))
DEFAULT_WORLD = os.path.join(ROOT, "examples", "worlds", "town20.toml")
# Where meshcli stands: this far (x, y metres) from the first repeater of the world, which
# it then hears directly.
MESHCLI_OFFSET_M = (60.0, 40.0)
# Simulated (or, on the host clock, host) seconds:
FIRST_ADVERTS_S = 20.0     # the repeaters' own first adverts go out 16 s after their start
ZERO_HOP_GAP_S = 2.0       # an advert is about 1 s on air: one at a time, apart
ADVERT_WAIT_S = 30.0       # for one flooded advert to reach meshcli through the town
LOOK_EVERY_S = 0.25        # between two looks at the mesh while waiting


class DemoError(Exception):
    pass


def add_parser(subparsers):
    p = subparsers.add_parser(
        "demo", help="the demo town: twenty repeaters, the web view, meshcli introduced",
        description="Run the demo mesh (scripts/demo): build as needed, start the twenty "
                    "repeaters of examples/worlds/town20.toml with the web view, wait until "
                    "each hears its neighbours, introduce them to meshcli by flooded adverts "
                    "and print the view's address, the consoles and what to try. Ctrl-C stops "
                    "everything.")
    p.add_argument("--check", action="store_true",
                   help="exit 0 once the mesh has formed, the view answers and meshcli has "
                        "logged in to alder by name; non-zero otherwise")
    p.add_argument("--timeout", type=float, default=900.0, metavar="SECONDS",
                   help="how long to wait for the neighbour tables, and again for meshcli to "
                        "hear the names (default 900; simulated seconds in virtual time, "
                        "where the twenty floods take about ten minutes, and the host a few "
                        "seconds)")
    p.add_argument("--run-dir", metavar="DIR",
                   help="where node roots and logs go (default ./run/demo); the repeaters' "
                        "identities are kept there between runs")
    p.add_argument("--meshcli-id-dir", metavar="DIR",
                   help="meshcli identity directory to introduce the repeaters to (default "
                        "meshcli's own: $MESHCLI_ID_DIR, else ~/.meshcli; with --check, one "
                        "inside the run directory)")
    p.add_argument("--pcap", metavar="FILE",
                   help="record what goes on air in FILE (LoRaTap; open it with tshark or "
                        "Wireshark) instead of the run directory's ether.pcap")
    p.add_argument("--clock", choices=["virtual", "real"], default="virtual",
                   help="virtual (default): the ether's simulated time, paced at real speed "
                        "once the mesh has formed; real: the host's clock")
    p.add_argument("--no-build", action="store_true",
                   help="use the programs already in the build directory")
    p.add_argument("--world", default=DEFAULT_WORLD, metavar="WORLD.toml",
                   help="the world to run (default examples/worlds/town20.toml); meshcli "
                        "logs in to its first repeater")
    p.add_argument("--ports", metavar="FIRST-LAST",
                   help="every port the demo opens comes from this range (default: a free "
                        "block from 30000, below the ephemeral ports)")
    p.add_argument("--view-port", type=int, metavar="PORT",
                   help="the web view's port (default: one of the demo's ports)")
    p.add_argument("--seed", type=int, default=1, help="seed of the simulation (default 1)")
    p.set_defaults(func=main)


def progress(text):
    print(f"demo: {text}", flush=True)


def setup():
    """As root, installs the Debian packages that are missing (the view needs aiohttp, the
    tour nc and tshark); elsewhere scripts/setup only names them."""
    if os.geteuid() != 0:
        return True
    progress("checking the Debian packages (scripts/setup)")
    return subprocess.call([os.path.join(ROOT, "scripts", "setup")], cwd=ROOT) == 0


def build():
    log_path = os.path.normpath(os.path.join(paths.build_dir(), "demo-build.log"))
    os.makedirs(paths.build_dir(), exist_ok=True)
    progress(f"building (a first build takes a few minutes; output in {log_path})")
    with open(log_path, "wb") as log:
        status = subprocess.call([os.path.join(ROOT, "scripts", "build")], stdout=log,
                                 stderr=subprocess.STDOUT, cwd=ROOT)
    if status != 0:
        with open(log_path, errors="replace") as f:
            sys.stderr.write("".join(f.readlines()[-30:]))
        print(f"demo: the build failed (status {status}); see {log_path}", file=sys.stderr)
        return False
    return True


def admin_password():
    """The build's administrator password, which a node with no preference file starts with."""
    try:
        with open(os.path.join(paths.build_dir(), "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("TILVAR_ADMIN_PASSWORD:"):
                    return line.split("=", 1)[1].rstrip("\n")
    except OSError:
        pass
    return "tamarisk"


def default_id_dir():
    return os.environ.get("MESHCLI_ID_DIR") or os.path.join(os.path.expanduser("~"), ".meshcli")


# --- the run directory: the repeaters keep their keys between runs -------------------------
# (otherwise meshcli, which remembers the repeaters it heard, would know two "alder"s and
# `login alder` would be ambiguous).

def identity_paths(run_dir, node_id):
    # The demo's own layout, then the one of its earlier versions.
    return [os.path.join(run_dir, "nodes", str(node_id), "identity", "_main.id"),
            os.path.join(run_dir, f"node{node_id}", "identity", "_main.id")]


def keep_identities(run_dir):
    kept = {}
    try:
        entries = os.listdir(run_dir) + [os.path.join("nodes", e) for e in
                                         os.listdir(os.path.join(run_dir, "nodes"))]
    except OSError:
        entries = []
    numbers = {int(e) for e in (os.path.basename(x).removeprefix("node") for x in entries)
               if e.isdigit()}
    for i in sorted(numbers):
        for path in identity_paths(run_dir, i):
            try:
                with open(path, "rb") as f:
                    kept[i] = f.read()
                break
            except OSError:
                pass
    return kept


def restore_identities(run_dir, kept):
    for i, data in kept.items():
        path = identity_paths(run_dir, i)[0]
        os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "wb") as f:
            f.write(data)


def prepare_run_dir(run_dir, given):
    if not given and os.path.isdir(run_dir) and \
            not os.path.exists(os.path.join(run_dir, rundir.MARK)) and \
            os.path.exists(os.path.join(run_dir, "ether.log")):
        shutil.rmtree(run_dir)  # the default directory of an earlier version of the demo
    return rundir.prepare(run_dir, "demo")


# --- the mesh ------------------------------------------------------------------------------

class Demo:
    def __init__(self, sim, args, id_dir, password):
        self.sim = sim
        self.args = args
        self.clock = sim.timebase
        self.id_dir = id_dir
        self.password = password
        self.nodes = list(sim.nodes.values())
        self.names = {n.id: n.entry.name or str(n.id) for n in self.nodes}
        self.meshcli_port = sim.pool.take_spare("meshcli", len(self.nodes) + 8)
        self.station = None  # meshcli's station number

    # Waiting, on the simulation's clock.
    def wait(self, seconds):
        self.clock.sleep(seconds)

    def expected_neighbours(self):
        """Node -> the nodes whose adverts it decodes, as the ether computes the links."""
        from quorrel.view.model import links_from_print
        p = subprocess.run([paths.program("ether"), "--topology", self.sim.world.topology_path,
                            "--print-links", "--usable", "--seed", str(self.sim.seed)],
                           capture_output=True, text=True, stdin=subprocess.DEVNULL)
        if p.returncode != 0:
            raise DemoError(f"ether --print-links failed: {p.stderr.strip()}")
        want = {n.id: set() for n in self.nodes}
        for link in links_from_print(p.stdout):
            if link["to"] in want and link["from"] in want:
                want[link["to"]].add(link["from"])
        return want

    def form_neighbours(self, timeout):
        """Zero-hop adverts, one repeater at a time, until every repeater lists every one it
        can hear. Returns the neighbour tables."""
        want = self.expected_neighbours()
        keys = {n.id: n.public_key[:8] for n in self.nodes}
        if self.clock.virtual:
            self.clock.until(FIRST_ADVERTS_S)
        deadline = self.clock.now() + timeout
        speakers = [n.id for n in self.nodes]
        while True:
            for node_id in speakers:
                self.sim.node(node_id).cmd("advert.zerohop")
                self.wait(ZERO_HOP_GAP_S)
            tables = {n.id: n.cmd("neighbors") for n in self.nodes}
            missing = {i: {o for o in want[i] if keys[o] not in neighbour_prefixes(tables[i])}
                       for i in tables}
            # A repeater that someone did not hear advertises again.
            speakers = sorted(set().union(*missing.values()))
            if not speakers:
                return tables
            if self.clock.now() > deadline:
                for i, m in missing.items():
                    if m:
                        print(f"demo: {self.names[i]} does not list "
                              f"{', '.join(self.names[o] for o in sorted(m))}", file=sys.stderr)
                raise DemoError("the repeaters did not all hear their neighbours in time")

    def print_tables(self, tables):
        by_prefix = {n.public_key[:8]: self.names[n.id] for n in self.nodes}
        print("Who hears whom (from each repeater's neighbour table):")
        width = max(len(x) for x in self.names.values())
        for n in self.nodes:
            heard = [by_prefix.get(p, p) for p in sorted(neighbour_prefixes(tables[n.id]))]
            print(f"  {self.names[n.id]:<{width}} ({n.public_key[:8]}) hears "
                  f"{', '.join(sorted(heard))}")
        sys.stdout.flush()

    def quiet(self):
        """Nothing on the air and nothing queued: every frame the ether has seen start is in
        its outcome log (it writes a frame there once it has ended and been decided), and no
        repeater holds a frame to send."""
        sent = sum(n["sent"] for n in self.sim.control.request("counters")["nodes"])
        try:
            with open(os.path.join(self.sim.run_dir, "outcomes.jsonl"), "rb") as f:
                logged = sum(b'"event":"tx"' in line for line in f)
        except OSError:
            logged = 0
        if logged < sent:
            return False
        for n in self.nodes:
            try:
                if json.loads(n.cmd("stats-core")).get("queue_len", 0):
                    return False
            except ValueError:
                pass
        return True

    def wait_quiet(self, timeout):
        deadline = self.clock.now() + timeout
        while not self.quiet():
            if self.clock.now() > deadline:
                raise DemoError("the channel did not fall quiet in time")
            self.wait(LOOK_EVERY_S)

    # meshcli
    def meshcli_argv(self, *args):
        return [paths.program("meshcli"), "--ether", self.sim.ether.addr,
                "--bind", f"127.0.0.1:{self.meshcli_port}", "--id-dir", self.id_dir] + \
            [str(a) for a in args]

    def place_meshcli(self):
        """meshcli's station number comes from its key: the station is added to the world
        beside the first repeater."""
        p = subprocess.run(self.meshcli_argv("--json", "id"), capture_output=True, text=True,
                           stdin=subprocess.DEVNULL)
        if p.returncode != 0:
            raise DemoError(f"meshcli id exited {p.returncode}: {p.stderr.strip()}")
        self.station = json.loads(p.stdout)["node_id"]
        first = self.nodes[0].entry
        self.sim.control.request("add", node=self.station, x_m=first.x_m + MESHCLI_OFFSET_M[0],
                                 y_m=first.y_m + MESHCLI_OFFSET_M[1])

    def heard_names(self):
        """Key (upper-case hex) -> name of the repeaters in meshcli's heard list."""
        try:
            with open(os.path.join(self.id_dir, "heard.json")) as f:
                doc = json.load(f)
        except (OSError, ValueError):
            return {}
        return {e.get("key", "").upper(): e.get("name", "") for e in doc.get("repeaters", [])}

    def introduce(self, timeout):
        """One flooded advert per repeater while meshcli scans, the next one once meshcli has
        the last and the channel is quiet again, until meshcli knows every name."""
        scan = subprocess.Popen(self.meshcli_argv("scan", "--seconds", "86400"),
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True)
        try:
            self.wait_joined(scan)
            deadline = self.clock.now() + timeout
            tries = {n.id: 0 for n in self.nodes}
            while True:
                known = self.heard_names()
                missing = [n for n in self.nodes
                           if known.get(n.public_key.upper()) != self.names[n.id]]
                if not missing:
                    return
                if self.clock.now() > deadline:
                    raise DemoError("meshcli did not hear " +
                                    ", ".join(self.names[n.id] for n in missing) + " in time")
                # A flood that did not get through goes again after the others have had a go.
                node = min(missing, key=lambda n: tries[n.id])
                tries[node.id] += 1
                node.cmd("advert")
                heard_by = self.clock.now() + ADVERT_WAIT_S
                while self.heard_names().get(node.public_key.upper()) != self.names[node.id] \
                        and self.clock.now() < min(heard_by, deadline):
                    if scan.poll() is not None:
                        raise DemoError(f"meshcli scan ended early: {scan.stderr.read().strip()}")
                    self.wait(LOOK_EVERY_S)
                # The flood's relays are still on their way: the next advert waits for them.
                self.wait_quiet(timeout)
        finally:
            if scan.poll() is None:
                scan.send_signal(signal.SIGINT)
                try:
                    scan.wait(10)
                except subprocess.TimeoutExpired:
                    scan.kill()
                    scan.wait()
            if self.clock.held:
                self.wait_left()

    def wait_joined(self, proc):
        if not self.clock.virtual:
            return
        import time
        deadline = time.monotonic() + 30
        while not self.sim.joined(self.station):
            if proc.poll() is not None or time.monotonic() > deadline:
                raise DemoError(f"meshcli did not join the ether: {proc.stderr.read().strip()}")
            time.sleep(0.01)

    def wait_left(self):
        # Two meshcli with one identity must not be on the ether at once.
        import time
        deadline = time.monotonic() + 30
        while self.sim.joined(self.station) and time.monotonic() < deadline:
            time.sleep(0.01)

    def login(self):
        argv = self.meshcli_argv("login", self.names[self.nodes[0].id], self.password)
        if not self.clock.held:
            return subprocess.run(argv, capture_output=True, text=True, timeout=120,
                                  stdin=subprocess.DEVNULL)
        # Started at the paused moment on a quiet channel, the login runs the same every time.
        p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             stdin=subprocess.DEVNULL)
        self.clock.drive(p, self.station, self.sim.joined, timeout=120)
        out, err = p.communicate(timeout=120)
        return subprocess.CompletedProcess(argv, p.returncode, out, err)


def check_view(url, node_count):
    """The page and a piece of the event stream: the hello and the frames of the run so far."""
    import urllib.request
    import aiohttp

    with urllib.request.urlopen(url, timeout=30) as r:
        page = r.read().decode()
    if 'id="map"' not in page:
        raise DemoError(f"the view's page at {url} has no map")

    async def stream():
        async with aiohttp.ClientSession() as s:
            async with s.ws_connect(url + "ws", timeout=30) as ws:
                hello = json.loads((await ws.receive(timeout=30)).data)
                await ws.send_str(json.dumps({"type": "range", "from": hello["t_first"] or 0,
                                              "to": hello["t_last"] or 0}))
                while True:
                    m = json.loads((await ws.receive(timeout=30)).data)
                    if m.get("type") == "frames" and not m.get("live"):
                        return hello, m

    hello, frames = asyncio.run(stream())
    if hello.get("type") != "hello" or len(hello.get("nodes", [])) < node_count:
        raise DemoError(f"the view's stream did not describe the {node_count} repeaters")
    if not frames.get("frames"):
        raise DemoError("the view's stream had no frames of the run")
    return len(frames["frames"])


def main(args):
    if args.timeout <= 0:
        return usage_error("demo", "--timeout must be above 0")
    if not setup():
        print("demo: installing the Debian packages failed (scripts/setup)", file=sys.stderr)
        return 1
    if not args.no_build and not build():
        return 1
    run_dir = os.path.abspath(args.run_dir or os.path.join(os.getcwd(), "run", "demo"))
    kept = keep_identities(run_dir)
    try:
        ports = check_ports(args)
        run_dir = prepare_run_dir(run_dir, args.run_dir is not None)
        world = load_world(args.world, run_dir)
    except (PortError, FileError, rundir.RunDirError) as e:
        return usage_error("demo", str(e))
    restore_identities(run_dir, kept)
    rundir.write_command(run_dir, ["scripts/demo"] + sys.argv[2:])
    if not world.nodes:
        return usage_error("demo", f"{args.world} has no repeater")
    id_dir = os.path.abspath(args.meshcli_id_dir or (os.path.join(run_dir, "meshcli")
                                                     if args.check else default_id_dir()))
    password = admin_password()
    virtual = args.clock == "virtual"

    def on_term(*_):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, on_term)
    sim = view = None
    formed = False
    try:
        sim = Simulation(world, run_dir, ports=ports, clock=args.clock, seed=args.seed,
                         hold=True, pcap=args.pcap, progress=progress_printer(sys.stdout),
                         ether_args=["--speed", "1"] if virtual else [])
        names = [n.name or str(n.id) for n in world.nodes.values()]
        progress(f"starting the ether and {len(names)} repeaters ({', '.join(names[:3])}, ...; "
                 f"logs in {run_dir})")
        sim.start()
        from quorrel import view as view_module
        view = view_module.attach(sim, port=args.view_port or
                                  sim.pool.take_spare("the web view", len(sim.nodes) + 8))
        progress(f"web view on {view.url}")
        demo = Demo(sim, args, id_dir, password)
        if virtual:
            sim.control.request("speed", speed="max")  # the setup as fast as the host allows
        progress(f"waiting for the repeaters to hear their neighbours (up to {args.timeout:g} s)")
        tables = demo.form_neighbours(args.timeout)
        demo.print_tables(tables)
        progress(f"introducing the repeaters to meshcli (one flooded advert each; identity "
                 f"directory {id_dir})")
        demo.place_meshcli()
        demo.wait_quiet(args.timeout)
        demo.introduce(args.timeout)
        demo.wait_quiet(args.timeout)
        formed = True
        first = names[0]
        if args.check:
            progress("fetching the view's page and event stream")
            count = check_view(view.url, len(names))
            progress(f"the view showed {count} frames; meshcli login {first}")
            p = demo.login()
            if p.returncode != 0:
                print(f"demo: meshcli login {first} exited {p.returncode}: {p.stderr.strip()}",
                      file=sys.stderr)
                return 1
            sys.stdout.write(p.stdout)
            print("demo: ok")
            return 0
        for node in sim.nodes.values():
            node.share_console()
        print_next_steps(sim, view, args, first, password, names)
        if virtual:
            sim.control.request("speed", speed=1)
            sim.timebase.release()
        while True:
            signal.pause()
    except KeyboardInterrupt:
        print("\ndemo: stopping", flush=True)
        return 0 if formed else 130
    except (DemoError, SimError, ClockError, ControlError, ConsoleError, PortError,
            OSError) as e:
        print(f"demo: {e}", file=sys.stderr)
        return 1
    finally:
        if view:
            view.stop()
        if sim:
            sim.stop()


def print_next_steps(sim, view, args, first, password, names):
    meshcli = os.path.relpath(paths.program("meshcli"))
    id_opt = f" --id-dir {args.meshcli_id_dir}" if args.meshcli_id_dir else ""
    print()
    print(f"Web view: {view.url}  (click a node: its neighbours, counters and a console box; "
          "type advert there and watch the flood cross the town)")
    print(f"The ether listens on {sim.ether.addr}; logs and node roots are in {sim.run_dir}.")
    print(f"Frames on air are captured in {sim.pcap_path} (tshark -r {sim.pcap_path}).")
    print("Consoles (one client at a time; lines end with CR, hence nc -C):")
    width = max(len(x) for x in names)
    for node in sim.nodes.values():
        print(f"  {node.entry.name or node.id:<{width}}  nc -C 127.0.0.1 {node.console_port}")
    print(f"Administrator password: {password} (guests: an empty password)")
    print("From another shell:")
    print(f"  export QUORREL_ETHER={sim.ether.addr}")
    print(f"  {meshcli}{id_opt} login {first} {password}")
    print(f"  {meshcli}{id_opt} status {first}")
    print(f"  {meshcli}{id_opt} scan --seconds 30")
    if args.clock == "virtual":
        print("The mesh runs in simulated time, paced at real speed (the view's Pause, Step and "
              "Speed drive it).")
    print("Press Ctrl-C to stop.", flush=True)
