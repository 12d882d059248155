"""`quorrel trace HASH|FRAME RUN_DIR`: the journey of one packet through a run.

Reads the ether's outcome log (JSON lines, `ether --outcome-log`) and follows one packet: every
transmission that carried it (its relays have the same packet hash), every receiver with the
outcome and the reason, who relayed it after how long, and where it went no further. RUN_DIR is
a run directory holding the outcome log, or the log itself.

A packet is named by its 16-digit packet hash (or a prefix of at least 4 digits), or by the
frame number of any transmission of it; a decimal number is taken as a frame number when the
log has that frame.
"""

import json
import os
import re
import sys

LOG_NAMES = ("outcomes.jsonl", "outcome-log.jsonl", "outcome_log.jsonl", "ether/outcomes.jsonl")


class TraceError(Exception):
    """A problem with the input, reported as one line with exit status 1."""


def add_parser(subparsers):
    p = subparsers.add_parser(
        "trace", help="follow one packet through a run: transmissions, receivers, relays",
        description="Follow one packet through a run: every transmission of it, every receiver "
                    "with outcome and reason, who relayed it after how long, where it died.")
    p.add_argument("packet", metavar="HASH|FRAME",
                   help="packet hash (16 hex digits, or a prefix of 4 or more) or a frame number")
    p.add_argument("run_dir", metavar="RUN_DIR",
                   help="run directory holding the ether's outcome log, or the log file itself")
    p.add_argument("--json", action="store_true", help="print the journey as one JSON object")
    p.set_defaults(func=main)
    return p


def find_log(path):
    if os.path.isfile(path):
        return path
    if not os.path.isdir(path):
        raise TraceError(f"{path}: no such file or directory")
    for name in LOG_NAMES:
        candidate = os.path.join(path, name)
        if os.path.isfile(candidate):
            return candidate
    logs = sorted(n for n in os.listdir(path) if n.endswith(".jsonl"))
    if len(logs) == 1:
        return os.path.join(path, logs[0])
    raise TraceError(f"{path}: no outcome log (looked for {', '.join(LOG_NAMES)})")


def read_log(path):
    """Transmissions by frame number, each with its logged receptions."""
    txs = {}
    with open(path, encoding="utf-8", errors="replace") as f:
        for lineno, line in enumerate(f, 1):
            if not line.strip():
                continue
            try:
                rec = json.loads(line)
            except ValueError:
                raise TraceError(f"{path}:{lineno}: not a JSON line") from None
            frame = rec.get("frame")
            if frame is None:
                raise TraceError(f"{path}:{lineno}: no frame number (a log of an older ether?)")
            if rec.get("event") == "tx":
                rec["rx"] = []
                txs[frame] = rec
            elif rec.get("event") == "rx" and frame in txs:
                txs[frame]["rx"].append(rec)
    return txs


def select(txs, key):
    """The transmissions of the packet `key` names, in the order they started."""
    key = key.strip().lower()
    # A number is a frame number when there is such a frame, else it may be a hash prefix.
    if re.fullmatch(r"\d{1,15}", key) and (int(key) in txs or len(key) < 4):
        frame = int(key)
        if frame not in txs:
            raise TraceError(f"no frame {frame} in the log")
        h = txs[frame].get("hash")
        chosen = [t for t in txs.values() if t.get("hash") == h] if h else [txs[frame]]
    elif re.fullmatch(r"[0-9a-f]{4,16}", key):
        hashes = {t["hash"] for t in txs.values() if t.get("hash", "").startswith(key)}
        if not hashes and key.isdigit():
            raise TraceError(f"no frame {key} (nor a packet hash starting {key}) in the log")
        if not hashes:
            raise TraceError(f"no packet with hash {key} in the log")
        if len(hashes) > 1:
            raise TraceError(f"hash {key} is ambiguous: {', '.join(sorted(hashes))}")
        h = hashes.pop()
        chosen = [t for t in txs.values() if t.get("hash") == h]
    else:
        raise TraceError(f"'{key}' is neither a packet hash nor a frame number")
    return sorted(chosen, key=lambda t: (t["start_us"], t["frame"]))


def journey(chosen):
    """The packet's journey as a plain structure (the --json output)."""
    first = chosen[0]
    t0 = first["start_us"]
    got = {}  # node -> the first transmission it received intact: (frame, end_us)
    transmissions = []
    for t in chosen:
        relay_of, delay_ms = None, None
        heard = got.get(t["node"])
        if heard is not None and heard[1] <= t["start_us"]:
            relay_of, delay_ms = heard[0], (t["start_us"] - heard[1]) / 1000.0
        receivers = [{"node": r["rx_node"], "outcome": r["outcome"], "rssi_dbm": r["rssi_dbm"],
                      "snr_db": r["snr_db"], "sinr_db": r["sinr_db"]} for r in t["rx"]]
        for r in t["rx"]:
            if r["outcome"] == "ok" and r["rx_node"] not in got:
                got[r["rx_node"]] = (t["frame"], t["end_us"])
        transmissions.append({
            "frame": t["frame"], "node": t["node"], "start_us": t["start_us"],
            "end_us": t["end_us"], "offset_ms": (t["start_us"] - t0) / 1000.0,
            "airtime_ms": t["airtime_us"] / 1000.0, "route": t.get("route"),
            "type": t.get("type"), "path": t.get("path", []),
            "transport_codes": t.get("transport_codes"), "len": t["len"],
            "relay_of": relay_of, "relay_delay_ms": delay_ms, "receivers": receivers,
            "unlogged_receivers": t.get("receivers", len(receivers)) - len(receivers),
            "malformed": t.get("malformed"),
        })
    senders = {t["node"] for t in chosen}
    received = set(got)
    # Where it went no further: nodes that got it and never sent it on, and receivers that
    # lost every copy that reached them.
    ended_at = sorted(received - senders)
    lost = []
    for t in transmissions:
        for r in t["receivers"]:
            if r["outcome"] != "ok" and r["node"] not in received and r["node"] not in senders:
                lost.append({"node": r["node"], "frame": t["frame"], "outcome": r["outcome"]})
    out = {
        "hash": first.get("hash"), "type": first.get("type"), "origin": first["node"],
        "transmissions": transmissions, "reached": sorted(received | senders),
        "ended_at": ended_at, "lost": lost,
        "last": {"frame": chosen[-1]["frame"], "node": chosen[-1]["node"]},
    }
    if first.get("advert_key"):
        out["advert"] = {"key": first["advert_key"], "name": first.get("advert_name"),
                         "timestamp": first.get("advert_timestamp")}
    return out


def fmt_db(v):
    return "-" if v is None else f"{v:.1f}"


def render(j):
    lines = []
    head = f"packet {j['hash'] or '(no hash: malformed)'}: {j['type'] or 'unknown'}"
    if "advert" in j:
        a = j["advert"]
        head += f" of {a['key']}" + (f" \"{a['name']}\"" if a.get("name") else "")
    n = len(j["transmissions"])
    head += f", from node {j['origin']}, {n} transmission{'s' if n != 1 else ''}"
    lines.append(head)
    for i, t in enumerate(j["transmissions"], 1):
        path = ",".join(t["path"]) if t["path"] else "-"
        line = (f"#{i} frame {t['frame']}  +{t['offset_ms']:.1f} ms  node {t['node']}  "
                f"{t['route'] or '?'}  path {path}  {t['len']} bytes, {t['airtime_ms']:.1f} ms")
        if t["relay_of"] is not None:
            line += f"  (relayed {t['relay_delay_ms']:.1f} ms after frame {t['relay_of']} ended)"
        if t["malformed"]:
            line += f"  malformed: {t['malformed']}"
        lines.append(line)
        for r in t["receivers"]:
            lines.append(f"    -> node {r['node']:<6} {r['outcome']:<18} "
                         f"rssi {fmt_db(r['rssi_dbm'])} dBm  snr {fmt_db(r['snr_db'])} dB  "
                         f"sinr {fmt_db(r['sinr_db'])} dB")
        if t["unlogged_receivers"] > 0:
            lines.append(f"    ({t['unlogged_receivers']} more in range, not logged at this "
                         "log level)")
    last = j["last"]
    lines.append(f"last transmission: frame {last['frame']} by node {last['node']}")
    if j["ended_at"]:
        lines.append("went no further at: " + ", ".join(f"node {n}" for n in j["ended_at"]))
    for lost in j["lost"]:
        lines.append(f"lost at node {lost['node']}: frame {lost['frame']}, {lost['outcome']}")
    return "\n".join(lines)


def main(args):
    try:
        chosen = select(read_log(find_log(args.run_dir)), args.packet)
    except (TraceError, OSError) as e:
        sys.stderr.write(f"quorrel trace: {e}\n")
        return 1
    j = journey(chosen)
    if args.json:
        json.dump(j, sys.stdout, indent=1)
        sys.stdout.write("\n")
    else:
        print(render(j))
    return 0
