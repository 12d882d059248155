"""World files: a topology file (docs/topology.md) plus per-node settings and client stations.

A world is read and checked completely before anything starts. Every problem is a `FileError`
naming the file and line, e.g. ``world.toml:14: unknown key 'nmae' in [[node]]``. The ether's
own checks of the topology part (ranges, propagation parameters, links) run too, on a copy of
the file in which the controller's own keys are commented out, so that its line numbers are the
world file's.
"""

import os
import re
import subprocess
import tomllib
from dataclasses import dataclass, field

from quorrel import paths

TOPOLOGY_NODE_KEYS = {"id", "x_m", "y_m", "z_m", "lat_deg", "lon_deg", "alt_m", "antenna_gain_dbi",
                      "max_tx_power_dbm", "noise_figure_db"}
NODE_KEYS = TOPOLOGY_NODE_KEYS | {"name", "password", "set"}
CLIENT_KEYS = (TOPOLOGY_NODE_KEYS - {"id"}) | {"name", "node_id"}
WORLD_TABLES = {"medium", "propagation", "node", "link", "client"}
# Station numbers of clients without a node_id; clear of the small numbers repeaters use.
FIRST_CLIENT_NODE = 900001
# What a repeater's password field holds.
MAX_PASSWORD = 15
MAX_NAME = 31


class FileError(Exception):
    """A problem in a world or scenario file: 'file:line: text'."""

    def __init__(self, path, line, text):
        self.path, self.line, self.text = path, line, text
        where = f"{path}:{line}" if line else path
        super().__init__(f"{where}: {text}")


@dataclass
class NodeEntry:
    id: int
    line: int
    name: str = None
    password: str = None
    settings: list = field(default_factory=list)
    x_m: float = None
    y_m: float = None


@dataclass
class ClientEntry:
    name: str
    node_id: int
    line: int


@dataclass
class World:
    path: str
    nodes: dict            # id -> NodeEntry, in file order
    clients: dict          # name -> ClientEntry
    topology_text: str     # what the ether reads
    geographic: bool = False


class Locator:
    """Finds the line of a table or key in TOML text, for messages (tomllib keeps no positions).

    Knows `[table]` and `[[array]]` headers and `key =` lines, which is how world files are
    written; a key it cannot place is reported at its table's header.
    """

    HEADER = re.compile(r"^\s*(\[\[?)\s*([A-Za-z0-9_.\-\"]+)\s*\]\]?")
    KEY = re.compile(r"^\s*([A-Za-z0-9_\-]+|\"[^\"]*\")\s*=")

    def __init__(self, text):
        self.tables = {}   # (name, index or None) -> header line
        self.keys = {}     # (name, index or None, key) -> line
        counts = {}
        current = ("", None)
        depth = 0          # inside a multi-line value
        for number, raw in enumerate(text.splitlines(), start=1):
            line = _strip_comment(raw)
            if depth > 0:
                depth += _bracket_balance(line)
                continue
            m = self.HEADER.match(line)
            if m:
                name = m.group(2).strip('"')
                if m.group(1) == "[[":
                    index = counts.get(name, 0)
                    counts[name] = index + 1
                    current = (name, index)
                else:
                    current = (name, None)
                self.tables[current] = number
                continue
            k = self.KEY.match(line)
            if k:
                key = k.group(1).strip('"')
                self.keys.setdefault((*current, key), number)
                if current == ("", None):
                    self.tables.setdefault(("", key), number)
                depth = max(0, _bracket_balance(line[k.end():]))

    def table(self, name, index=None):
        return self.tables.get((name, index), 0)

    def key(self, name, index, key):
        return self.keys.get((name, index, key)) or self.table(name, index)


def _strip_comment(line):
    out, quote = [], None
    for ch in line:
        if quote:
            if ch == quote:
                quote = None
        elif ch in "\"'":
            quote = ch
        elif ch == "#":
            break
        out.append(ch)
    return "".join(out)


def _bracket_balance(text):
    balance, quote = 0, None
    for ch in text:
        if quote:
            if ch == quote:
                quote = None
        elif ch in "\"'":
            quote = ch
        elif ch == "[":
            balance += 1
        elif ch == "]":
            balance -= 1
    return balance


def read_toml(path):
    """Parses a TOML file; returns (data, text, locator) or raises FileError."""
    try:
        with open(path, "rb") as f:
            raw = f.read()
    except OSError as e:
        raise FileError(path, 0, f"cannot read: {e.strerror}") from None
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError:
        raise FileError(path, 0, "not UTF-8 text") from None
    try:
        data = tomllib.loads(text)
    except tomllib.TOMLDecodeError as e:
        m = re.search(r"\(at line (\d+), column \d+\)", str(e))
        msg = re.sub(r"\s*\(at line \d+, column \d+\)", "", str(e))
        raise FileError(path, int(m.group(1)) if m else 0, f"TOML: {msg}") from None
    return data, text, Locator(text)


def _is_int(v):
    return isinstance(v, int) and not isinstance(v, bool)


def _is_number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def parse_world(path, data, text, loc, allowed_top=WORLD_TABLES):
    """Checks the world part of parsed TOML; returns a World."""
    for key in data:
        if key not in allowed_top:
            raise FileError(path, loc.table("", key) or loc.table(key), f"unknown key '{key}'")
    for key in ("medium", "propagation"):
        if key in data and not isinstance(data[key], dict):
            raise FileError(path, loc.table("", key), f"'{key}' must be a table")
    for key in ("node", "link", "client"):
        if key in data and not (isinstance(data[key], list)
                                and all(isinstance(t, dict) for t in data[key])):
            raise FileError(path, loc.table("", key), f"'{key}' must be an array of tables "
                            f"([[{key}]])")
    node_tables = data.get("node", [])
    if not node_tables:
        raise FileError(path, 0, "a world needs at least one [[node]]")
    nodes = {}
    geographic = False
    for i, t in enumerate(node_tables):
        where = loc.table("node", i)
        for key in t:
            if key not in NODE_KEYS:
                raise FileError(path, loc.key("node", i, key), f"unknown key '{key}' in [[node]]")
        if "id" not in t:
            raise FileError(path, where, "[[node]] needs an 'id'")
        if not _is_int(t["id"]) or not -2**31 <= t["id"] < 2**31:
            raise FileError(path, loc.key("node", i, "id"), "'id' must be a 32-bit integer")
        nid = t["id"]
        if nid in nodes:
            raise FileError(path, loc.key("node", i, "id"),
                            f"node {nid} is defined twice (first on line {nodes[nid].line})")
        entry = NodeEntry(id=nid, line=where)
        for key, limit in (("name", MAX_NAME), ("password", MAX_PASSWORD)):
            if key in t:
                v = t[key]
                if not isinstance(v, str):
                    raise FileError(path, loc.key("node", i, key), f"'{key}' must be a string")
                if len(v.encode()) > limit or any(c in v for c in "\r\n\0"):
                    raise FileError(path, loc.key("node", i, key),
                                    f"'{key}' must be one line of at most {limit} bytes")
                setattr(entry, key, v)
        if "set" in t:
            v = t["set"]
            if not isinstance(v, list) or not all(isinstance(s, str) for s in v):
                raise FileError(path, loc.key("node", i, "set"),
                                "'set' must be an array of strings such as \"flood.max 4\"")
            for s in v:
                if not s.strip() or any(c in s for c in "\r\n\0"):
                    raise FileError(path, loc.key("node", i, "set"),
                                    f"bad setting {s!r}: one line, a parameter and a value")
            entry.settings = list(v)
        for key in ("x_m", "y_m"):
            if key in t and _is_number(t[key]):
                setattr(entry, key, float(t[key]))
        geographic = geographic or "lat_deg" in t
        nodes[nid] = entry
    clients = {}
    next_client = FIRST_CLIENT_NODE
    for i, t in enumerate(data.get("client", [])):
        where = loc.table("client", i)
        for key in t:
            if key not in CLIENT_KEYS:
                raise FileError(path, loc.key("client", i, key),
                                f"unknown key '{key}' in [[client]]")
        name = t.get("name")
        if not isinstance(name, str) or not re.fullmatch(r"[A-Za-z0-9_\-]{1,32}", name):
            raise FileError(path, loc.key("client", i, "name"),
                            "[[client]] needs a 'name' of letters, digits, '-' and '_'")
        if name in clients:
            raise FileError(path, loc.key("client", i, "name"),
                            f"client '{name}' is defined twice (first on line "
                            f"{clients[name].line})")
        if "node_id" in t:
            nid = t["node_id"]
            if not _is_int(nid) or not -2**31 <= nid < 2**31:
                raise FileError(path, loc.key("client", i, "node_id"),
                                "'node_id' must be a 32-bit integer")
        else:
            while next_client in nodes or any(c.node_id == next_client for c in clients.values()):
                next_client += 1
            nid = next_client
        if nid in nodes or any(c.node_id == nid for c in clients.values()):
            raise FileError(path, loc.key("client", i, "node_id"),
                            f"node {nid} is used twice")
        clients[name] = ClientEntry(name=name, node_id=nid, line=where)
    for i, t in enumerate(data.get("link", [])):
        for end in ("from", "to"):
            v = t.get(end)
            if _is_int(v) and v not in nodes and v not in {c.node_id for c in clients.values()}:
                raise FileError(path, loc.key("link", i, end), f"link to unknown node {v}")
    return World(path=path, nodes=nodes, clients=clients,
                 topology_text=topology_text(text, loc, clients), geographic=geographic)


def topology_text(text, loc, clients):
    """The world text as the ether reads it: the controller's keys commented out, clients as
    [[node]] tables, every line where it was."""
    lines = text.splitlines()
    own = set()     # line numbers to comment out
    renames = {}    # line number -> replacement
    by_index = list(clients.values())
    for (table, index, key), number in loc.keys.items():
        if table == "node" and key in NODE_KEYS - TOPOLOGY_NODE_KEYS:
            own.add(number)
        if table == "client" and key == "node_id":
            renames[number] = re.sub(r"^(\s*)node_id", r"\1id", lines[number - 1])
        if table == "client" and key == "name":
            # A client without a node number gets its own on this line, which every client has.
            if (table, index, "node_id") in loc.keys or index >= len(by_index):
                own.add(number)
            else:
                renames[number] = f"id = {by_index[index].node_id}  # client {by_index[index].name}"
    for (table, index), number in loc.tables.items():
        if table == "client":
            renames[number] = lines[number - 1].replace("[[client]]", "[[node]]", 1)
    # Scenario tables run to the next header: everything in them is the controller's.
    header = None
    out = []
    depth = 0
    for number, raw in enumerate(lines, start=1):
        bare = _strip_comment(raw)
        m = Locator.HEADER.match(bare)
        if m:
            header = m.group(2).strip('"')
        commented = header in ("scenario", "step")
        if depth > 0:
            depth += _bracket_balance(bare)
            commented = True
        elif number in own or (header is None and Locator.KEY.match(bare)
                               and Locator.KEY.match(bare).group(1) in ("scenario", "step")):
            commented = True
            k = Locator.KEY.match(bare)
            if k:
                depth = max(0, _bracket_balance(bare[k.end():]))
        if commented:
            out.append("# " + raw)
        else:
            out.append(renames.get(number, raw))
    return "\n".join(out) + "\n"


def check_with_ether(world, scratch_dir):
    """Lets the ether check the topology part; raises FileError with the world's file name."""
    os.makedirs(scratch_dir, exist_ok=True)
    topo = os.path.join(scratch_dir, "topology.toml")
    with open(topo, "w") as f:
        f.write(world.topology_text)
    p = subprocess.run([paths.program("ether"), "--topology", topo, "--print-links"],
                       capture_output=True, text=True, stdin=subprocess.DEVNULL)
    if p.returncode != 0:
        msg = (p.stderr.strip().splitlines() or [f"ether exited {p.returncode}"])[-1]
        msg = msg.removeprefix("ether: ")
        m = re.match(re.escape(topo) + r":(\d+): (.*)", msg)
        if m:
            raise FileError(world.path, int(m.group(1)), m.group(2))
        raise FileError(world.path, 0, msg.replace(topo, world.path))
    return topo


def load_world(path, scratch_dir):
    """Reads and checks a world file; returns the World with its topology written to
    scratch_dir/topology.toml."""
    data, text, loc = read_toml(path)
    world = parse_world(path, data, text, loc)
    world.topology_path = check_with_ether(world, scratch_dir)
    return world
