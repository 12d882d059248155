"""`quorrel report RUN_DIR`: a static HTML report of a finished run, with PNG plots.

The report is one HTML file beside a folder of images; its figures are also embedded in it as
JSON (<script id="figures">) so scripts can read what the plots show.

A packet is what the nodes recognise as one: every transmission with the same packet hash
(a flood and its relays). Logs without hashes make every transmission its own packet.
"""

import html
import json
import os
import sys

from quorrel.view import model

IMAGES = "images"


def add_parser(subparsers):
    p = subparsers.add_parser(
        "report", help="write an HTML report with plots of a finished run",
        description="Read RUN_DIR's world file and outcome log and write report.html with PNG "
                    "plots: airtime and channel utilisation per node, delivery per flood, "
                    "losses over time, relay delays and the links used.")
    p.add_argument("run_dir", metavar="RUN_DIR", help="the run's directory")
    p.add_argument("--out", metavar="DIR", help="where to write (default RUN_DIR/report)")
    p.set_defaults(func=main)


def load(run_dir):
    log = model.outcome_log_path(run_dir)
    if not log:
        raise FileNotFoundError(f"{run_dir}: no outcome log")
    world = model.world_path(run_dir)
    data = model.RunData(model.read_world(world) if world else {})
    with open(log, "rb") as f:
        data.feed(f.read())
    data.add_line(data._partial)
    return data


def union_us(intervals):
    total, end = 0, None
    for a, b in sorted(intervals):
        if end is None or a > end:
            total += b - a
            end = b
        elif b > end:
            total += b - end
            end = b
    return total


def packets(data):
    """Transmissions grouped by packet, in order of first transmission."""
    groups = {}
    for f in data.frames:
        key = f["hash"] or "frame:" + f["id"]
        groups.setdefault(key, []).append(f)
    return groups


def figures(data):
    nodes = sorted(data.nodes)
    duration = max(1, (data.t_last or 0) - (data.t_first or 0))
    busy = {n: [] for n in nodes}
    for f in data.frames:
        busy.setdefault(f["node"], []).append((f["start"], f["end"]))
        for rx, outcome, _ in f["rx"]:
            if outcome != "below_sensitivity":
                busy.setdefault(rx, []).append((f["start"], f["end"]))
    per_node = {}
    for n in sorted(busy):
        c = data.node_counters(n)
        per_node[n] = {"airtime_s": c["airtime_us"] / 1e6, "tx": c["tx"],
                       "utilisation": union_us(busy[n]) / duration}

    population = len(set(nodes) | {f["node"] for f in data.frames})
    floods, delays = [], []
    for key, txs in packets(data).items():
        first = txs[0]
        if first["route"] is not None and "flood" not in first["route"]:
            continue
        origin = first["node"]
        reached = {}  # node -> hop count at which it first had the packet
        heard_end = {}  # node -> end of its first good reception
        for f in txs:
            hop = (len(f["path"]) if f["path"] is not None else 0) + 1
            for rx, outcome, _ in f["rx"]:
                if outcome == "ok" and rx != origin:
                    reached.setdefault(rx, hop)
                if outcome == "ok":
                    heard_end[rx] = min(heard_end.get(rx, f["end"]), f["end"])
        for f in txs[1:]:
            if f["node"] in heard_end and heard_end[f["node"]] <= f["start"]:
                delays.append((f["start"] - heard_end[f["node"]]) / 1e3)
        floods.append({"packet": key, "origin": origin, "type": first["type"],
                       "start_us": first["start"], "transmissions": len(txs),
                       "reached": len(reached),
                       "delivery_ratio": len(reached) / max(1, population - 1),
                       "max_hops": max(reached.values(), default=0)})
    losses = {}
    for b in data.bins.series():
        for reason, n in b["losses"].items():
            losses[reason] = losses.get(reason, 0) + n
    used = sorted([a, b, n] for (a, b), n in data.links_seen.items())
    return {"nodes": population, "frames": len(data.frames), "duration_s": duration / 1e6,
            "per_node": per_node, "floods": floods, "relay_delays_ms": delays,
            "losses": losses, "links_used": used}


def plots(data, figs, out_dir):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    img = os.path.join(out_dir, IMAGES)
    os.makedirs(img, exist_ok=True)
    made = []

    def save(fig, name, title):
        fig.tight_layout()
        fig.savefig(os.path.join(img, name), dpi=90)
        plt.close(fig)
        made.append((name, title))

    def empty(ax, text):
        ax.text(0.5, 0.5, text, ha="center", va="center", transform=ax.transAxes)

    ids = list(figs["per_node"])
    fig, (a1, a2) = plt.subplots(2, 1, figsize=(9, 5), sharex=True)
    a1.bar([str(i) for i in ids], [figs["per_node"][i]["airtime_s"] for i in ids],
           color="#3a7ca5")
    a1.set_ylabel("airtime, s")
    a2.bar([str(i) for i in ids], [100 * figs["per_node"][i]["utilisation"] for i in ids],
           color="#e4572e")
    a2.set_ylabel("channel busy, %")
    a2.set_xlabel("node")
    a2.tick_params(axis="x", labelrotation=90, labelsize=7)
    save(fig, "airtime.png", "Airtime and channel utilisation per node")

    fig, (a1, a2) = plt.subplots(1, 2, figsize=(9, 3.5))
    fl = figs["floods"]
    if fl:
        t0 = data.t_first or 0
        a1.plot([(f["start_us"] - t0) / 1e6 for f in fl], [f["delivery_ratio"] for f in fl],
                "o", color="#1b9e77")
        a1.set_ylim(0, 1.05)
        hops = [f["max_hops"] for f in fl]
        a2.hist(hops, bins=range(0, max(hops) + 2), color="#7570b3", align="left", rwidth=0.8)
        a2.xaxis.get_major_locator().set_params(integer=True)
        a2.yaxis.get_major_locator().set_params(integer=True)
    else:
        empty(a1, "no floods")
        empty(a2, "no floods")
    a1.set_xlabel("time of the flood, s")
    a1.set_ylabel("delivery ratio")
    a2.set_xlabel("hop count reached")
    a2.set_ylabel("floods")
    save(fig, "delivery.png", "Delivery ratio per flood and hop count reached")

    fig, ax = plt.subplots(figsize=(9, 3.5))
    series = data.bins.series()
    reasons = sorted({r for b in series for r in b["losses"]})
    t0 = data.t_first or 0
    for r in reasons:
        ax.plot([(b["t"] - t0) / 1e6 for b in series], [b["losses"].get(r, 0) for b in series],
                label=r)
    if reasons:
        ax.legend(fontsize=8)
    else:
        empty(ax, "no receptions lost")
    ax.set_xlabel("time, s")
    ax.set_ylabel("receptions lost per second")
    save(fig, "losses.png", "Losses by reason over time")

    fig, ax = plt.subplots(figsize=(9, 3.5))
    if figs["relay_delays_ms"]:
        ax.hist(figs["relay_delays_ms"], bins=30, color="#d95f02")
    else:
        empty(ax, "no relays recognised (the log has no packet hashes)"
              if not any(f["hash"] for f in data.frames) else "no relays")
    ax.set_xlabel("relay delay after the end of the first good reception, ms")
    ax.set_ylabel("relays")
    save(fig, "relay_delay.png", "Relay delay distribution")

    fig, ax = plt.subplots(figsize=(7, 6))
    placed = {i: n for i, n in data.nodes.items() if n.get("x") is not None}
    hi = max((n for _, _, n in figs["links_used"]), default=1)
    for a, b, n in figs["links_used"]:
        if a in placed and b in placed:
            ax.plot([placed[a]["x"], placed[b]["x"]], [placed[a]["y"], placed[b]["y"]],
                    color="#2ca02c", alpha=0.25 + 0.6 * n / hi, linewidth=0.5 + 2.5 * n / hi)
    if placed:
        ax.scatter([n["x"] for n in placed.values()], [n["y"] for n in placed.values()],
                   s=30, color="#3a7ca5", zorder=3)
        for i, n in placed.items():
            ax.annotate(str(i), (n["x"], n["y"]), fontsize=7, xytext=(3, 3),
                        textcoords="offset points")
        ax.set_aspect("equal", adjustable="datalim")
    else:
        empty(ax, "the run has no world file with positions")
    ax.set_xlabel("x, m")
    ax.set_ylabel("y, m")
    save(fig, "map.png", "Map with the links actually used")
    return made


def write(run_dir, out_dir=None):
    """Writes the report; returns the path of its HTML file."""
    out_dir = out_dir or os.path.join(run_dir, "report")
    os.makedirs(out_dir, exist_ok=True)
    data = load(run_dir)
    figs = figures(data)
    made = plots(data, figs, out_dir)
    fl = figs["floods"]
    mean = sum(f["delivery_ratio"] for f in fl) / len(fl) if fl else 0.0
    rows = "".join(
        f"<tr><td>{html.escape(str(f['packet']))}</td><td>{f['origin']}</td>"
        f"<td>{html.escape(str(f['type']))}</td><td>{f['transmissions']}</td>"
        f"<td>{f['reached']}</td><td>{f['delivery_ratio']:.3f}</td><td>{f['max_hops']}</td>"
        "</tr>" for f in fl[:500])
    images = "".join(f"<h2>{html.escape(t)}</h2><img src='{IMAGES}/{n}' alt='{html.escape(t)}'>"
                     for n, t in made)
    losses = ", ".join(f"{k} {v}" for k, v in sorted(figs["losses"].items())) or "none"
    embedded = json.dumps(figs).replace("</", "<\\/")
    page = f"""<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>Run report: {html.escape(run_dir)}</title>
<style>body{{font:14px sans-serif;margin:20px;max-width:1000px}}img{{max-width:100%}}
table{{border-collapse:collapse;font-size:12px}}td,th{{padding:1px 8px;text-align:right}}</style>
</head><body>
<h1>Run report</h1>
<p>{html.escape(os.path.abspath(run_dir))}</p>
<ul><li>{figs['nodes']} nodes, {figs['frames']} transmissions over {figs['duration_s']:.1f} s</li>
<li>{len(fl)} floods, mean delivery ratio {mean:.3f}</li>
<li>receptions lost: {html.escape(losses)}</li></ul>
{images}
<h2>Floods</h2>
<table><tr><th>packet</th><th>origin</th><th>type</th><th>transmissions</th><th>reached</th>
<th>delivery ratio</th><th>max hops</th></tr>{rows}</table>
<script type="application/json" id="figures">{embedded}</script>
</body></html>
"""
    path = os.path.join(out_dir, "report.html")
    with open(path, "w") as f:
        f.write(page)
    return path


def main(args):
    if not os.path.isdir(args.run_dir):
        sys.stderr.write(f"quorrel report: {args.run_dir}: no such directory\n")
        return 2
    try:
        path = write(args.run_dir, args.out)
    except ImportError as e:
        sys.stderr.write(f"quorrel report: {e.name} is missing (scripts/setup installs it)\n")
        return 1
    except (OSError, ValueError) as e:
        sys.stderr.write(f"quorrel report: {e}\n")
        return 1
    print(path)
    return 0
