"""`quorrel view` as a program: it prints its URL, serves the page and its scripts from the
project, and answers the page over the WebSocket; a live view pushes what the log gains."""

import asyncio
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

import aiohttp

from quorrel.view import BackgroundView
from quorrel.view.controller import Controller
from test_model import WORLD, flood_log, text


# A host name in a URL, except the SVG namespace (a name, never fetched).
OTHER_SITE = re.compile(r"(?:(?:https?|wss?):)?//(?!www\.w3\.org/)[a-z0-9-]+\.[a-z0-9.-]+", re.I)


def make_run(records):
    d = tempfile.mkdtemp(prefix="tilvar-view-server-")
    with open(os.path.join(d, "world.toml"), "w") as f:
        f.write(WORLD)
    with open(os.path.join(d, "outcomes.jsonl"), "wb") as f:
        f.write(text(records))
    os.makedirs(os.path.join(d, "nodes"))
    with open(os.path.join(d, "nodes", "2.log"), "w") as f:
        f.write("".join(f"line {i}\n" for i in range(30)))
    return d


async def talk(url, requests, until=None):
    """Opens the page's socket, sends each request, and returns the hello and the answers
    (or, with `until`, the pushed messages up to the first that satisfies it)."""
    async with aiohttp.ClientSession() as s:
        async with s.ws_connect(url + "ws") as ws:
            hello = json.loads((await ws.receive()).data)
            answers = []
            for r in requests:
                await ws.send_str(json.dumps(r))
                answers.append(json.loads((await ws.receive()).data))
            if until:
                while True:
                    m = json.loads((await ws.receive()).data)
                    answers.append(m)
                    if until(m):
                        break
            return hello, answers


class ViewProgramTest(unittest.TestCase):
    def setUp(self):
        self.run = make_run(flood_log())
        self.addCleanup(shutil.rmtree, self.run, True)

    def test_replay_serves_the_page_and_answers_it(self):
        p = subprocess.Popen([sys.executable, "-m", "quorrel", "view", self.run, "--port", "0"],
                             stdout=subprocess.PIPE, text=True)
        try:
            url = p.stdout.readline().strip()
            self.assertRegex(url, r"^http://127\.0\.0\.1:\d+/$")

            async def check():
                async with aiohttp.ClientSession() as s:
                    for path, needle in (("", 'id="map"'), ("static/view.js", "data-frame-id"),
                                         ("static/view.css", ".node")):
                        async with s.get(url + path) as r:
                            self.assertEqual(r.status, 200, path)
                            body = await r.text()
                            self.assertIn(needle, body)
                            # Nothing may come from another site: no CDN, no fonts.
                            other = OTHER_SITE.search(body)
                            self.assertIsNone(other, f"{path}: {other and other.group(0)}")
                    async with s.get(url + "api/summary") as r:
                        self.assertEqual(await r.json(), {"mode": "replay", "nodes": 4,
                                                          "frames": 4, "t_first": 1_000_000,
                                                          "t_last": 3_200_000})
                return await talk(url, [
                    {"type": "range", "from": 2_000_000, "to": 2_200_000},
                    {"type": "node", "id": 2},
                    {"type": "journey", "key": "3"},
                    {"type": "console", "node": 2, "line": "get name"},
                    {"type": "node"}, {"type": "range", "from": "soon"},
                    {"type": "range", "from": 0, "to": 10_000_000}])

            hello, (frames, node, journey, console, *bad, still) = asyncio.run(check())
            # A bad request gets an error and the socket goes on answering.
            self.assertEqual([b["type"] for b in bad], ["error", "error"])
            self.assertEqual(len(still["frames"]), 4)
            self.assertEqual((hello["mode"], len(hello["nodes"]), hello["console"]),
                             ("replay", 4, False))
            self.assertEqual(sum(b["frames"] for b in hello["bins"]), 4)
            self.assertEqual([f["id"] for f in frames["frames"]], ["2", "3"])
            self.assertEqual(node["log"], [f"line {i}" for i in range(18, 30)])
            self.assertEqual([n["id"] for n in node["neighbours"]], [1, 3])
            self.assertEqual((journey["hash"], [f["id"] for f in journey["frames"]]),
                             ("AA", ["1", "2", "3"]))
            self.assertIn("error", console)
        finally:
            p.send_signal(signal.SIGTERM)
            self.assertEqual(p.wait(30), 0)

    def test_usage_errors_exit_2_with_one_line(self):
        for argv in (["view"], ["view", "/nonexistent-run"], ["view", self.run, "--port", "x"],
                     ["view", self.run, "--port", "70000"], ["view", self.run, "--bogus"]):
            with self.subTest(argv=argv):
                p = subprocess.run([sys.executable, "-m", "quorrel", *argv],
                                   capture_output=True, text=True)
                self.assertEqual(p.returncode, 2)
                self.assertEqual(len(p.stderr.strip().splitlines()), 1, p.stderr)


class Console(Controller):
    def command(self, node_id, line):
        if line == "fail":
            raise RuntimeError("no reply")
        return f"{node_id}: {line}"

    def node_states(self):
        return {1: "running", 2: "stopped"}


class LiveViewTest(unittest.TestCase):
    def test_pushes_what_the_log_gains_and_runs_console_commands(self):
        records = flood_log()
        run = make_run(records[:3])
        self.addCleanup(shutil.rmtree, run, True)
        view = BackgroundView(run, live=True, controller=Console(), port=0, batch_s=0.01)
        url = view.start()
        self.addCleanup(view.stop)

        async def check():
            async with aiohttp.ClientSession() as s:
                async with s.ws_connect(url + "ws") as ws:
                    hello = json.loads((await ws.receive()).data)
                    for r in ({"type": "console", "node": 1, "line": "get name"},
                              {"type": "console", "node": 1, "line": "fail"}):
                        await ws.send_str(json.dumps(r))
                    answers = []  # pushed batches may come first
                    while len(answers) < 2:
                        m = json.loads((await ws.receive()).data)
                        if m["type"] == "console":
                            answers.append(m)
                    with open(os.path.join(run, "outcomes.jsonl"), "ab") as f:
                        f.write(text(records[3:]))
                    pushed = []
                    while sum(len(m.get("frames", [])) for m in pushed) < 3:
                        m = json.loads((await ws.receive()).data)
                        if m["type"] == "frames":
                            pushed.append(m)
                    return hello, answers, pushed

        hello, answers, pushed = asyncio.run(check())

        async def from_origin(origin):
            async with aiohttp.ClientSession() as s:
                try:
                    async with s.ws_connect(url + "ws", headers={"Origin": origin}) as ws:
                        return (await ws.receive()).json()["type"]
                except aiohttp.WSServerHandshakeError as e:
                    return e.status

        # Console commands are reachable from the view's own page only.
        for origin, want in ((url.rstrip("/"), "hello"), ("http://elsewhere.example", 403),
                             ("null", 403)):
            with self.subTest(origin=origin):
                self.assertEqual(asyncio.run(from_origin(origin)), want)
        self.assertEqual((hello["mode"], hello["console"], hello["states"]),
                         ("live", True, {"1": "running", "2": "stopped"}))
        self.assertEqual(answers[0]["reply"], "1: get name")
        self.assertEqual(answers[1]["error"], "no reply")
        self.assertEqual([f["id"] for m in pushed for f in m["frames"]], ["2", "3", "4"])
        self.assertEqual([r[0] for r in pushed[-1]["frames"][-1]["rx"]], [3])
        self.assertTrue(all(m["live"] and m["now_us"] > 0 for m in pushed))


class Clocked(Console):
    """A controller in virtual time whose clock the test sets."""

    def __init__(self):
        self.state = {"paused": True, "speed": "max"}

    def clock(self, action, value=None):
        return dict(self.state)

    def now_us(self):
        return 7_000_000


class LiveClockTest(unittest.TestCase):
    def test_the_page_is_told_how_fast_the_runs_clock_moves(self):
        run = make_run(flood_log())
        self.addCleanup(shutil.rmtree, run, True)
        controller = Clocked()
        view = BackgroundView(run, live=True, controller=controller, port=0, batch_s=0.01)
        url = view.start()
        self.addCleanup(view.stop)

        async def check():
            async with aiohttp.ClientSession() as s:
                async with s.ws_connect(url + "ws") as ws:
                    hello = json.loads((await ws.receive()).data)
                    rates = []
                    # Each change of the clock is pushed, even when the log does not grow.
                    for state, want in (({"paused": False, "speed": 4}, 4.0),
                                        ({"paused": False, "speed": "max"}, None),
                                        ({"paused": True, "speed": 1}, 0.0)):
                        controller.state = state
                        while True:
                            # The bound only turns a push that never comes into a failure.
                            m = json.loads((await ws.receive(timeout=60)).data)
                            if m["type"] == "frames" and m["rate"] == want:
                                rates.append((m["rate"], m["now_us"]))
                                break
                    return hello, rates

        hello, rates = asyncio.run(check())
        self.assertEqual((hello["rate"], hello["now_us"]), (0.0, 7_000_000))
        self.assertEqual(rates, [(4.0, 7_000_000), (None, 7_000_000), (0.0, 7_000_000)])

    def test_without_a_clock_the_run_moves_at_the_hosts_pace(self):
        run = make_run(flood_log())
        self.addCleanup(shutil.rmtree, run, True)
        for controller in (None, Console()):
            with self.subTest(controller=type(controller).__name__):
                view = BackgroundView(run, live=True, controller=controller, port=0)
                url = view.start()
                try:
                    hello, _ = asyncio.run(talk(url, []))
                finally:
                    view.stop()
                self.assertEqual(hello["rate"], 1.0)


if __name__ == "__main__":
    unittest.main()
