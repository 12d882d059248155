"""What the view knows about one run: the nodes, every frame with its receptions, and counters
binned over time, built from the run's files (world or topology file, outcome log, node logs).

The outcome log is JSON lines: a {"event":"tx"} line for each transmission followed by the
{"event":"rx"} lines of its receivers. Newer logs carry a run-wide frame number and the decoded
mesh header (type, route, path, hash, advert name and key); older ones name a frame only by
(node, seq, start_us), which is then the frame's key. Both read the same way.
"""

import glob
import json
import math
import os
import re
import tomllib

# Outcomes where the receiver's radio did not take the frame at all: drawn as no arrow.
UNHEARD = frozenset({"below_sensitivity", "not_listening", "wrong_channel"})
# Outcomes that are losses at a receiver that should have had the frame.
LOSSES = ("collision", "capture_lost", "half_duplex", "aborted", "below_sensitivity",
          "not_listening", "wrong_channel")
BIN_US = 1_000_000
EARTH_RADIUS_M = 6_371_000.0


def frame_key(tx):
    """The frame's identity: its run-wide number when the log has one."""
    if "frame" in tx:
        return str(tx["frame"])
    return f"{tx['node']}:{tx['seq']}:{tx['start_us']}"


def rx_frame_key(rx):
    if "frame" in rx:
        return str(rx["frame"])
    return f"{rx['tx_node']}:{rx['seq']}:{rx['start_us']}"


def find_file(run_dir, names, patterns=()):
    for n in names:
        p = os.path.join(run_dir, n)
        if os.path.isfile(p):
            return p
    for pat in patterns:
        hits = sorted(glob.glob(os.path.join(run_dir, pat)))
        if hits:
            return hits[0]
    return None


def outcome_log_path(run_dir):
    return find_file(run_dir, ["outcomes.jsonl", "outcome.jsonl", "outcomes.log",
                               "outcome.log"], ["*.jsonl"])


def world_path(run_dir):
    return find_file(run_dir, ["world.toml", "topology.toml"], ["*.toml"])


def node_log_path(run_dir, node_id):
    return find_file(run_dir, [os.path.join("nodes", f"{node_id}.log"), f"node{node_id}.log",
                               f"{node_id}.log"])


def tail_lines(path, count):
    if not path:
        return []
    try:
        with open(path, "rb") as f:
            f.seek(0, os.SEEK_END)
            size = f.tell()
            f.seek(max(0, size - 16384))
            data = f.read()
    except OSError:
        return []
    return data.decode(errors="replace").splitlines()[-count:]


def read_world(path):
    """Nodes of a world or topology file as {id: {"id", "x", "y", "name"}} in metres.

    Geographic positions are projected onto a plane through their mean latitude, north up:
    good enough for drawing, never used for radio figures."""
    with open(path, "rb") as f:
        data = tomllib.load(f)
    raw = data.get("node", [])
    nodes = {}
    geo = raw and "lat_deg" in raw[0]
    if geo:
        lat0 = sum(n["lat_deg"] for n in raw) / len(raw)
        lon0 = sum(n["lon_deg"] for n in raw) / len(raw)
        k = math.cos(math.radians(lat0))
    for n in raw:
        if geo:
            x = math.radians(n["lon_deg"] - lon0) * EARTH_RADIUS_M * k
            y = math.radians(n["lat_deg"] - lat0) * EARTH_RADIUS_M
        else:
            x, y = float(n.get("x_m", 0)), float(n.get("y_m", 0))
        nid = int(n["id"])
        nodes[nid] = {"id": nid, "x": x, "y": y, "name": str(n.get("name", "")), "key": ""}
    return nodes


class Bins:
    """Per-second counters: frames started, airtime, and receptions lost by reason."""

    def __init__(self):
        self.bins = {}

    def add_frame(self, frame):
        b = self._bin(frame["start"])
        b["frames"] += 1
        b["airtime_us"] += frame["end"] - frame["start"]
        for _, outcome, _ in frame["rx"]:
            if outcome != "ok":
                b["losses"][outcome] = b["losses"].get(outcome, 0) + 1
        for outcome, n in frame.get("rx_dropped", {}).items():
            if outcome != "ok":
                b["losses"][outcome] = b["losses"].get(outcome, 0) + n

    def add_rx(self, start_us, outcome):
        if outcome != "ok":
            b = self._bin(start_us)
            b["losses"][outcome] = b["losses"].get(outcome, 0) + 1

    def _bin(self, t_us):
        i = t_us // BIN_US
        b = self.bins.get(i)
        if b is None:
            b = self.bins[i] = {"t": i * BIN_US, "frames": 0, "airtime_us": 0, "losses": {}}
        return b

    def series(self, since=None):
        keys = sorted(self.bins)
        if since is not None:
            keys = [k for k in keys if k >= since // BIN_US]
        return [self.bins[k] for k in keys]


class RunData:
    """Every frame of a run in log order, with indexes by key, hash and time."""

    def __init__(self, nodes=None):
        self.nodes = dict(nodes or {})
        self.frames = []
        self.by_key = {}
        self.by_hash = {}
        self.bins = Bins()
        self.counters = {}
        self.heard = {}  # rx node -> {tx node: [count, last snr]}
        self.links_seen = {}  # (tx, rx) -> ok count
        self.t_first = None
        self.t_last = None
        self.dirty = []  # frames changed since the last take_dirty()
        self._partial = b""
        self._current = None

    def node_counters(self, nid):
        c = self.counters.get(nid)
        if c is None:
            c = self.counters[nid] = {"tx": 0, "airtime_us": 0, "rx_ok": 0, "lost": {}}
        return c

    def feed(self, data):
        """Takes the next bytes of the outcome log; a line cut short waits for its end."""
        data = self._partial + data
        lines = data.split(b"\n")
        self._partial = lines.pop()
        for line in lines:
            self.add_line(line)

    def add_line(self, line):
        line = line.strip()
        if not line:
            return
        try:
            ev = json.loads(line)
        except ValueError:
            return
        kind = ev.get("event")
        if kind == "tx":
            self._add_tx(ev)
        elif kind == "rx":
            self._add_rx(ev)

    def _add_tx(self, ev):
        key = frame_key(ev)
        frame = {
            "id": key, "node": ev["node"], "seq": ev.get("seq"), "start": ev["start_us"],
            "end": ev["end_us"], "len": ev.get("len"), "sf": ev.get("sf"),
            "type": ev.get("type", "unknown"), "route": ev.get("route"),
            "hash": ev.get("hash"), "path": ev.get("path"), "receivers": ev.get("receivers"),
            "rx": [],
        }
        for k in ("advert_name", "advert_key", "malformed"):
            if k in ev:
                frame[k] = ev[k]
        self.frames.append(frame)
        self.by_key[key] = frame
        if frame["hash"]:
            self.by_hash.setdefault(frame["hash"], []).append(frame)
        self._current = frame
        self.t_first = frame["start"] if self.t_first is None else min(self.t_first,
                                                                         frame["start"])
        self.t_last = frame["end"] if self.t_last is None else max(self.t_last, frame["end"])
        c = self.node_counters(frame["node"])
        c["tx"] += 1
        c["airtime_us"] += frame["end"] - frame["start"]
        self.bins.add_frame(frame)
        node = self.nodes.get(frame["node"])
        if node is None:
            node = self.nodes[frame["node"]] = {"id": frame["node"], "x": None, "y": None,
                                                "name": "", "key": ""}
        if frame["type"] == "advert" and frame.get("route") is not None and not frame["path"]:
            # Only the originator's own advert names it; relays carry a path.
            if frame.get("advert_name"):
                node["name"] = frame["advert_name"]
            if frame.get("advert_key"):
                node["key"] = frame["advert_key"]
        self.dirty.append(frame)

    def _add_rx(self, ev):
        key = rx_frame_key(ev)
        frame = self._current if self._current and self._current["id"] == key else \
            self.by_key.get(key)
        if frame is None:
            return
        outcome = ev.get("outcome", "?")
        snr = ev.get("snr_db")
        frame["rx"].append([ev["rx_node"], outcome, snr])
        self.bins.add_rx(frame["start"], outcome)
        c = self.node_counters(ev["rx_node"])
        if outcome == "ok":
            c["rx_ok"] += 1
            h = self.heard.setdefault(ev["rx_node"], {}).setdefault(frame["node"], [0, None])
            h[0] += 1
            h[1] = snr
            pair = (frame["node"], ev["rx_node"])
            self.links_seen[pair] = self.links_seen.get(pair, 0) + 1
        else:
            c["lost"][outcome] = c["lost"].get(outcome, 0) + 1
        if not self.dirty or self.dirty[-1] is not frame:
            self.dirty.append(frame)

    def take_dirty(self):
        out, self.dirty = self.dirty, []
        seen = set()
        unique = []
        for f in out:
            if id(f) not in seen:
                seen.add(id(f))
                unique.append(f)
        return unique

    def frames_between(self, a_us, b_us):
        """Frames on air at some moment of [a_us, b_us], in log order."""
        return [f for f in self.frames if f["end"] >= a_us and f["start"] <= b_us]

    def journey(self, key_or_hash):
        frame = self.by_key.get(str(key_or_hash))
        h = frame["hash"] if frame else key_or_hash
        if h and h in self.by_hash:
            return h, self.by_hash[h]
        return None, [frame] if frame else []

    def node_detail(self, nid, log_path=None, log_lines=12):
        node = self.nodes.get(nid, {"id": nid, "name": "", "key": ""})
        heard = self.heard.get(nid, {})
        neighbours = [{"id": k, "frames": v[0], "snr_db": v[1]}
                      for k, v in sorted(heard.items(), key=lambda kv: -kv[1][0])]
        return {"id": nid, "name": node.get("name", ""), "key": node.get("key", ""),
                "neighbours": neighbours, "counters": self.node_counters(nid),
                "log": tail_lines(log_path, log_lines)}


LINK_LINE = re.compile(r"^\s*(\d+)\s*->\s*(\d+)\b(.*)$")
SNR = re.compile(r"SNR\s*(-?\d+(?:\.\d+)?)", re.I)
RSSI = re.compile(r"RSSI\s*(-?\d+(?:\.\d+)?)", re.I)


def links_from_print(text):
    """Directed links from `ether --print-links --usable`: every line is a decodable link."""
    links = []
    for line in text.splitlines():
        m = LINK_LINE.match(line)
        if not m:
            continue
        rest = m.group(3)
        snr, rssi = SNR.search(rest), RSSI.search(rest)
        links.append({"from": int(m.group(1)), "to": int(m.group(2)),
                      "rssi_dbm": float(rssi.group(1)) if rssi else None,
                      "snr_db": float(snr.group(1)) if snr else None})
    return links
