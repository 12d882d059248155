"""The demo mesh: an ether and three repeaters on loopback that find each other.

Once every repeater lists the other two as neighbours, each sends one flood advert while a
meshcli station listens, so that meshcli knows the repeaters by name: `meshcli login alder
PASSWORD` works right after the demo, with meshcli's usual identity directory.
"""

import argparse
import json
import os
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "quorrel"))
from quorrel import testing as sim  # noqa: E402
from quorrel.ports import default_range  # noqa: E402

NAMES = ["alder", "birch", "cedar"]
# How long one flood advert may take to reach meshcli (it leaves 1.5 s after the command),
# and how often its heard list is read meanwhile.
ADVERT_WAIT_S = 6.0
POLL_S = 0.2
# Longer than a flood's relays and receive delays take in this mesh.
QUIET_S = 5.0
ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


class Parser(argparse.ArgumentParser):
    def error(self, message):
        # One line and status 2, like every other program of the project.
        print(f"demo: {message} (see --help)", file=sys.stderr)
        sys.exit(2)


def progress(text):
    print(f"demo: {text}", flush=True)


def neighbour_prefixes(reply):
    return set(re.findall(r"^([0-9A-F]{8}):", reply, re.MULTILINE))


def admin_password():
    """The build's administrator password, which a node with no preference file starts with."""
    try:
        with open(os.path.join(sim.build_dir(), "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("TILVAR_ADMIN_PASSWORD:"):
                    return line.split("=", 1)[1].rstrip("\n")
    except OSError:
        pass
    return "tamarisk"


def build():
    log_path = os.path.join(sim.build_dir(), "demo-build.log")
    os.makedirs(sim.build_dir(), exist_ok=True)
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


def keep_identities(run_dir):
    """The node identities of an earlier run, so the repeaters keep their keys between runs."""
    kept = {}
    for i in range(1, len(NAMES) + 1):
        ident = os.path.join(run_dir, f"node{i}", "identity", "_main.id")
        try:
            with open(ident, "rb") as f:
                kept[i] = f.read()
        except OSError:
            pass
    return kept


def restore_identities(run_dir, kept):
    for i, data in kept.items():
        d = os.path.join(run_dir, f"node{i}", "identity")
        os.makedirs(d, mode=0o700, exist_ok=True)
        path = os.path.join(d, "_main.id")
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "wb") as f:
            f.write(data)


def heard_names(id_dir):
    """Key (upper-case hex) -> name of the repeaters in meshcli's heard list."""
    try:
        with open(os.path.join(id_dir, "heard.json")) as f:
            doc = json.load(f)
    except (OSError, ValueError):
        return {}
    return {e.get("key", "").upper(): e.get("name", "") for e in doc.get("repeaters", [])}


def meshcli_argv(ether, id_dir, *args):
    argv = [os.path.join(sim.build_dir(), "bin", "meshcli"), "--ether", ether.addr]
    if id_dir:
        argv += ["--id-dir", id_dir]
    return argv + list(args)


def default_id_dir():
    return os.environ.get("MESHCLI_ID_DIR") or os.path.join(os.path.expanduser("~"), ".meshcli")


def introduce(nodes, keys, ether, id_dir, deadline, stopping):
    """Flood adverts from each repeater while meshcli listens, until it knows all three names.

    Returns True when meshcli's heard list holds every repeater under its name.
    """
    scan = subprocess.Popen(meshcli_argv(ether, id_dir, "scan", "--seconds", "3600"),
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    try:
        # One repeater at a time: the next advert goes out once meshcli has the last one, so
        # our own adverts do not meet on the air; a name missed is advertised again.
        while not stopping["now"]:
            known = heard_names(id_dir)
            missing = [n for n in NAMES if known.get(keys[n].upper()) != n]
            if not missing:
                return True
            if scan.poll() is not None:
                print(f"demo: meshcli scan ended early: {scan.stderr.read().strip()}",
                      file=sys.stderr)
                return False
            if time.monotonic() > deadline:
                print(f"demo: meshcli did not hear {', '.join(missing)} in time",
                      file=sys.stderr)
                return False
            name = missing[0]
            nodes[NAMES.index(name)].cmd("advert")
            heard_by = time.monotonic() + ADVERT_WAIT_S
            while (heard_names(id_dir).get(keys[name].upper()) != name
                   and time.monotonic() < min(heard_by, deadline) and not stopping["now"]):
                time.sleep(POLL_S)
        return False
    finally:
        if scan.poll() is None:
            scan.send_signal(signal.SIGINT)
            try:
                scan.wait(10)
            except subprocess.TimeoutExpired:
                scan.kill()
                scan.wait()


def queue_lengths(nodes):
    lengths = []
    for node in nodes:
        try:
            lengths.append(json.loads(node.cmd("stats-core")).get("queue_len", 0))
        except ValueError:
            lengths.append(0)
    return lengths


def wait_quiet(nodes, ether, deadline, stopping):
    """Waits until the channel has been quiet for QUIET_S: no frame started meanwhile and no
    repeater has one queued. The relays of the last adverts are on the air until then (a frame
    on air is in no queue any more), and a login sent meanwhile could meet them."""
    def frames():
        return ether.request("counters")["ether"]["frames"]

    def clock():
        return ether.now() if ether.virtual else time.monotonic()

    last, since = frames(), clock()
    while time.monotonic() < deadline and not stopping["now"]:
        time.sleep(POLL_S)
        count = frames()
        if count != last or any(queue_lengths(nodes)):
            last, since = count, clock()
        elif clock() - since >= QUIET_S:
            return


def main():
    ap = Parser(prog="scripts/demo",
                description="Run a three-repeater demo mesh on loopback (alder, birch, cedar). "
                            "As root it first installs the Debian packages it needs "
                            "(scripts/setup); then it builds, starts an ether and the repeaters, "
                            "waits until each hears the other two, introduces them to meshcli "
                            "and prints how to reach each console. Ctrl-C stops everything.")
    ap.add_argument("--check", action="store_true",
                    help="exit 0 once the mesh has formed and meshcli logged in to alder by "
                         "name, non-zero after --timeout")
    ap.add_argument("--timeout", type=float, default=90.0,
                    help="seconds to wait for the neighbour tables, and again for meshcli to "
                         "hear the names (default 90)")
    ap.add_argument("--run-dir", default=os.path.join(os.getcwd(), "run", "demo"),
                    help="where node roots and logs go (default ./run/demo); the repeaters' "
                         "identities are kept there between runs")
    ap.add_argument("--meshcli-id-dir", default=None,
                    help="meshcli identity directory to introduce the repeaters to (default "
                         "meshcli's own: $MESHCLI_ID_DIR, else ~/.meshcli; with --check, one "
                         "inside the run directory)")
    ap.add_argument("--pcap", default=None, metavar="FILE",
                    help="record what goes on air as a LoRaTap capture (open it with tshark "
                         "or Wireshark)")
    ap.add_argument("--clock", choices=["virtual", "real"], default="virtual",
                    help="virtual (default): the ether's simulated time, paced at real speed, so "
                         "a busy host slows the mesh down instead of making it lose frames; "
                         "real: the host's clock")
    ap.add_argument("--no-build", action="store_true",
                    help="use the programs already in the build directory")
    args = ap.parse_args()
    if args.timeout <= 0:
        ap.error("--timeout must be above 0")

    if not args.no_build and not build():
        return 1

    kept = keep_identities(args.run_dir)
    run_dir = sim.fresh_dir(args.run_dir)
    restore_identities(run_dir, kept)
    id_dir = args.meshcli_id_dir
    if id_dir is None and args.check:
        id_dir = os.path.join(run_dir, "meshcli")
    password = admin_password()

    stopping = {"now": False}

    def stop(*_):
        stopping["now"] = True

    signal.signal(signal.SIGINT, stop)
    signal.signal(signal.SIGTERM, stop)
    progress(f"starting the ether and the repeaters {', '.join(NAMES)} (logs in {run_dir})")
    # Every port of the demo from one free block below the ephemeral ports.
    ports = sim.Ports("%d-%d" % default_range(100))
    ether_args = ["--outcome-log", os.path.join(run_dir, "outcomes.jsonl")]
    if args.pcap:
        ether_args += ["--pcap", os.path.abspath(args.pcap)]
    ether = sim.Ether(run_dir, ports, extra_args=ether_args, control=True, clock=args.clock,
                      speed=1 if args.clock == "virtual" else None)
    nodes = []
    try:
        for i, name in enumerate(NAMES, start=1):
            nodes.append(sim.Node(run_dir, i, ether, ports, name=name))
        keys = {}
        for node, name in zip(nodes, NAMES):
            keys[name] = node.cmd("get public.key").removeprefix("> ").strip()
        progress(f"waiting for the repeaters to hear each other (up to {args.timeout:g} s)")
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

        shown_dir = id_dir or default_id_dir()
        progress(f"introducing the repeaters to meshcli (one flood advert each; "
                 f"identity directory {shown_dir})")
        if not introduce(nodes, keys, ether, shown_dir, time.monotonic() + args.timeout,
                         stopping):
            return 130 if stopping["now"] else 1
        wait_quiet(nodes, ether, time.monotonic() + args.timeout, stopping)

        if args.check:
            progress("meshcli login alder")
            p = subprocess.run(meshcli_argv(ether, shown_dir, "login", "alder", password),
                               stdin=subprocess.DEVNULL, capture_output=True, text=True,
                               timeout=60)
            if p.returncode != 0:
                print(f"demo: meshcli login alder exited {p.returncode}: {p.stderr.strip()}",
                      file=sys.stderr)
                return 1
            sys.stdout.write(p.stdout)
            print("demo: ok")
            return 0

        meshcli = os.path.relpath(os.path.join(sim.build_dir(), "bin", "meshcli"))
        id_opt = f" --id-dir {args.meshcli_id_dir}" if args.meshcli_id_dir else ""
        print()
        print(f"The ether listens on {ether.addr}; logs and node roots are in {run_dir}.")
        if args.pcap:
            print(f"Frames on air are captured in {args.pcap} (tshark -r {args.pcap}).")
        print("Consoles (one client at a time; lines end with CR, hence nc -C):")
        for node, name in zip(nodes, NAMES):
            print(f"  {name}: nc -C 127.0.0.1 {node.console_port}    then type: neighbors")
        print(f"Administrator password: {password} (guests: an empty password)")
        print("From another shell:")
        print(f"  export QUORREL_ETHER={ether.addr}")
        print(f"  {meshcli}{id_opt} login alder {password}")
        print(f"  {meshcli}{id_opt} status alder")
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
