#!/usr/bin/env python3
"""What following a 1 000-node run costs the view: the server's CPU, and the page's.

Writes a world of --nodes nodes on a grid and an outcome log that grows at --rate frames per
second (each frame with --heard receivers that heard it, as the ether's default log level
writes them), runs `quorrel view --live` on it as its own process with one WebSocket client
(or a headless Chromium with --browser), and prints the server's processor time as a share of
one core, the messages and frames it pushed, and with --browser the page's time per tick.
"""

import argparse
import asyncio
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
TICKS = os.sysconf("SC_CLK_TCK")
OUTCOMES = ["ok"] * 8 + ["collision", "half_duplex"]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def write_world(path, count, spacing_m=400):
    side = int(count ** 0.5 + 0.999)
    with open(path, "w") as f:
        for i in range(count):
            f.write(f"[[node]]\nid = {i + 1}\nx_m = {(i % side) * spacing_m}\n"
                    f"y_m = {(i // side) * spacing_m}\nname = \"n{i + 1}\"\n\n")
    return side


def frame_lines(number, node, start_us, count, heard, rng):
    end = start_us + 400_000
    h = f"{rng.getrandbits(64):016X}"
    lines = [json.dumps({"event": "tx", "frame": number, "node": node, "seq": number,
                         "start_us": start_us, "end_us": end, "airtime_us": 400_000,
                         "len": 60, "receivers": heard, "route": "flood", "type": "advert",
                         "hash": h, "path": []})]
    for _ in range(heard):
        rx = rng.randrange(1, count + 1)
        lines.append(json.dumps({"event": "rx", "frame": number, "tx_node": node,
                                 "seq": number, "rx_node": rx, "start_us": start_us,
                                 "end_us": end, "snr_db": -5.0,
                                 "outcome": rng.choice(OUTCOMES)}))
    return "\n".join(lines) + "\n"


async def consume(url, seconds, counts):
    import aiohttp
    async with aiohttp.ClientSession() as s:
        async with s.ws_connect(url + "ws", max_msg_size=0) as ws:
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                try:
                    left = max(0.01, end - time.monotonic())
                    m = await asyncio.wait_for(ws.receive(), timeout=left)
                except asyncio.TimeoutError:
                    break
                if m.type != 1:  # TEXT
                    break
                counts["messages"] += 1
                counts["bytes"] += len(m.data)
                counts["frames"] += m.data.count('"start":')


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    def usage_error(message):
        # One line and status 2, like every other program of the project.
        print(f"{ap.prog}: {message} (see --help)", file=sys.stderr)
        sys.exit(2)

    ap.error = usage_error
    ap.add_argument("--nodes", type=int, default=1000)
    ap.add_argument("--rate", type=float, default=50, help="frames per second (50)")
    ap.add_argument("--heard", type=int, default=30, help="receivers per frame (30)")
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--browser", action="store_true", help="watch with headless Chromium")
    ap.add_argument("--screenshot", metavar="PNG", help="with --browser: save the page at the end")
    ap.add_argument("--port", type=int, default=19900,
                    help="the view server's port (default 19900, below the ephemeral range)")
    args = ap.parse_args()
    print(f"nproc {os.cpu_count()}, load average {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    run = tempfile.mkdtemp(prefix="tilvar-view-bench-")
    server = None
    try:
        write_world(os.path.join(run, "world.toml"), args.nodes)
        log = open(os.path.join(run, "outcomes.jsonl"), "w")
        env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "tools", "quorrel"))
        server = subprocess.Popen([sys.executable, "-m", "quorrel", "view", run, "--live",
                                   "--port", str(args.port)], stdout=subprocess.PIPE, text=True,
                                  env=env)
        url = server.stdout.readline().strip()
        driver = None
        counts = {"messages": 0, "bytes": 0, "frames": 0}
        if args.browser:
            sys.path.insert(0, os.path.join(ROOT, "tests", "quorrel_view"))
            from chromium import browser
            profile = tempfile.mkdtemp(prefix="tilvar-view-bench-chromium-")
            driver = browser(profile)
            driver.get(url)
        rng = random.Random(1)
        cpu0, wall0 = cpu_seconds(server.pid), time.monotonic()

        async def run_all():
            writer = asyncio.create_task(write_log())
            if not driver:
                await consume(url, args.seconds, counts)
            await writer

        async def write_log():
            n, t0 = 0, time.monotonic()
            while time.monotonic() - t0 < args.seconds:
                due = int((time.monotonic() - t0) * args.rate)
                while n < due:
                    n += 1
                    log.write(frame_lines(n, rng.randrange(1, args.nodes + 1),
                                          time.monotonic_ns() // 1000, args.nodes,
                                          args.heard, rng))
                log.flush()
                await asyncio.sleep(0.02)
            counts["written"] = n

        asyncio.run(run_all())
        cpu = cpu_seconds(server.pid) - cpu0
        wall = time.monotonic() - wall0
        print(f"{args.nodes} nodes, {counts['written']} frames written at {args.rate:g}/s with "
              f"{args.heard} receivers each, over {wall:.1f} s")
        print(f"server CPU: {cpu:.2f} s = {100 * cpu / wall:.1f}% of one core")
        if driver:
            st = driver.execute_script("return window.viewStats;")
            if args.screenshot:
                driver.save_screenshot(args.screenshot)
            print(f"page: {st['ticks']} ticks, {st['totalMs'] / max(1, st['ticks']):.2f} ms "
                  f"per tick on average, {st['maxMs']:.1f} ms at most, "
                  f"{st['drawn']} frames drawn at the end")
            driver.quit()
            shutil.rmtree(profile, ignore_errors=True)
        else:
            print(f"pushed: {counts['messages']} messages, {counts['frames']} frames, "
                  f"{counts['bytes'] / 1e6:.1f} MB")
    finally:
        if server:
            server.terminate()
            server.wait()
        shutil.rmtree(run, ignore_errors=True)


if __name__ == "__main__":
    main()
