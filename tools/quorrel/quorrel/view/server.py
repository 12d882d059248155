"""The view's HTTP server: one page, its scripts, and a WebSocket of the run's events.

Replay reads the run's files once and answers the page's requests for windows of time. Live
mode follows the growing outcome log and pushes what is new in batches (one message per
interval, at most `max_frames` frames in it: the rest are counted in the charts but not drawn),
so a thousand-node world costs the page a bounded number of elements per second.
"""

import asyncio
import json
import os
import subprocess
import tempfile
import threading
import time
import urllib.parse
import weakref

from aiohttp import WSMsgType, web

from quorrel.view import model

STATIC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "static")
RX_CAP = 64  # receivers drawn per frame; the rest are only counted


def frame_for_page(f, rx_cap=RX_CAP):
    rx, unheard = [], 0
    for r in f["rx"]:
        if r[1] in model.UNHEARD:
            unheard += 1
        elif len(rx) < rx_cap:
            rx.append(r)
    out = {"id": f["id"], "node": f["node"], "start": f["start"], "end": f["end"],
           "type": f["type"], "hash": f["hash"], "route": f["route"], "len": f["len"],
           "hops": len(f["path"]) if f["path"] is not None else None, "rx": rx,
           "unheard": unheard, "heard": len(f["rx"]) - unheard}
    if f.get("advert_name"):
        out["advert_name"] = f["advert_name"]
    return out


def ether_binary():
    build = os.environ.get("TILVAR_BUILD")
    if build:
        p = os.path.join(build, "bin", "ether")
        if os.access(p, os.X_OK):
            return p
    return None


TOPOLOGY_TABLES = ("medium", "propagation", "node", "link")
NODE_SETTINGS = ("name", "password", "set")  # a world file's, unknown to the ether


def topology_text(world):
    """The radio part of a world file as a topology file: a world may also carry node
    settings and client stations, which the ether refuses."""
    import tomllib

    with open(world, "rb") as f:
        data = tomllib.load(f)

    def value(v):
        return json.dumps(v) if isinstance(v, (str, bool)) else repr(v)

    out = []
    for name in TOPOLOGY_TABLES:
        t = data.get(name)
        for entry in t if isinstance(t, list) else [t] if t else []:
            out.append(f"[[{name}]]" if isinstance(t, list) else f"[{name}]")
            out += [f"{k} = {value(v)}" for k, v in entry.items() if name != "node" or
                    k not in NODE_SETTINGS]
            out.append("")
    return "\n".join(out)


def usable_links(world, seed=None):
    """The decodable links of a world as the ether computes them, or None when this ether
    cannot say which are decodable (then links come from what was received)."""
    exe = ether_binary()
    if not exe or not world:
        return None
    try:
        text = topology_text(world)
    except (OSError, ValueError):
        return None
    with tempfile.NamedTemporaryFile("w", suffix=".toml") as f:
        f.write(text)
        f.flush()
        argv = [exe, "--topology", f.name, "--print-links", "--usable"]
        if seed is not None:
            argv += ["--seed", str(seed)]
        try:
            p = subprocess.run(argv, capture_output=True, text=True, timeout=120)
        except (OSError, subprocess.TimeoutExpired):
            return None
    if p.returncode != 0:
        return None
    return model.links_from_print(p.stdout)


class ViewServer:
    def __init__(self, run_dir, live=False, controller=None, host="127.0.0.1", port=0,
                 batch_s=0.1, max_frames=400, seed=None, world=None):
        self.run_dir = os.path.abspath(run_dir)
        self.live = live
        self.controller = controller
        self.host, self.port = host, port
        self.batch_s = batch_s
        self.max_frames = max_frames
        self.seed = seed
        self.world = world
        self.sockets = weakref.WeakSet()
        self.data = None
        self.links = None
        self.url = None
        self._runner = None
        self._follow = None
        self._log_path = None
        self._log_file = None
        self.dropped = 0

    # ---- the run's files

    def load(self):
        world = self.world or (self.controller.world_path() if self.controller else None) \
            or model.world_path(self.run_dir)
        nodes = model.read_world(world) if world else {}
        self.data = model.RunData(nodes)
        if self.controller:
            for nid, name in (self.controller.node_names() or {}).items():
                self.data.nodes.setdefault(nid, {"id": nid, "x": None, "y": None, "name": "",
                                                 "key": ""})["name"] = name
        self.links = usable_links(world, self.seed)
        self._read_log()
        self.data.take_dirty()

    def _read_log(self):
        if self._log_file is None:
            self._log_path = model.outcome_log_path(self.run_dir)
            if not self._log_path:
                return False
            self._log_file = open(self._log_path, "rb")
        chunk = self._log_file.read()
        if chunk:
            self.data.feed(chunk)
        return bool(chunk)

    def now_us(self):
        t = self.controller.now_us() if self.controller else None
        if t is not None:
            return t
        t = time.monotonic_ns() // 1000
        last = self.data.t_last if self.data else None
        if last is not None and abs(t - last) > 3600 * 1_000_000:
            # The log runs on another clock (virtual time): its newest frame is "now".
            return last + 1_000_000
        return t

    def hello(self):
        d = self.data
        link_list = self.links
        source = "usable"
        if link_list is None:
            source = "heard"
            link_list = [{"from": a, "to": b, "frames": n}
                         for (a, b), n in d.links_seen.items()]
        return {"type": "hello", "mode": "live" if self.live else "replay",
                "run_dir": self.run_dir, "nodes": list(d.nodes.values()),
                "links": link_list, "link_source": source, "t_first": d.t_first,
                "t_last": d.t_last, "now_us": self.now_us() if self.live else None,
                "bins": d.bins.series(), "bin_us": model.BIN_US,
                "console": self.controller is not None, "clock": self._has_clock(),
                "rate": self.rate() if self.live else None,
                "states": self.controller.node_states() if self.controller else {}}

    def rate(self):
        """How fast the run's clock moves against the host's, for the page to run its own
        between two batches: 1 in real time, 0 while virtual time is paused, the speed when it
        is paced, None when it runs as fast as it can (the batches carry the page then)."""
        if not self.controller:
            return 1.0
        try:
            state = self.controller.clock("state")
        except Exception:  # a controller that cannot tell runs at the host's pace
            return 1.0
        if state is None:
            return 1.0
        if state.get("paused"):
            return 0.0
        speed = state.get("speed")
        return float(speed) if isinstance(speed, (int, float)) else None

    def _has_clock(self):
        if not self.controller:
            return False
        try:
            return self.controller.clock("state") is not None
        except Exception:  # a controller that cannot tell has no clock to offer
            return False

    # ---- the socket

    async def _ws(self, request):
        # The socket runs console commands: a page from another site open in the same
        # browser must not reach it. Programs send no Origin and are let in.
        origin = request.headers.get("Origin")
        if origin and urllib.parse.urlsplit(origin).netloc != request.host:
            raise web.HTTPForbidden(text="cross-origin WebSocket refused\n")
        ws = web.WebSocketResponse(heartbeat=30, max_msg_size=1 << 20)
        await ws.prepare(request)
        self.sockets.add(ws)
        await ws.send_str(json.dumps(self.hello()))
        async for msg in ws:
            if msg.type != WSMsgType.TEXT:
                continue
            try:
                req = json.loads(msg.data)
            except ValueError:
                continue
            try:
                answer = await self._answer(req)
            except (KeyError, TypeError, ValueError, AttributeError) as e:
                answer = {"type": "error", "request": req, "error": f"bad request: {e!r}"}
            if answer is not None:
                await ws.send_str(json.dumps(answer))
        return ws

    async def _answer(self, req):
        kind = req.get("type")
        d = self.data
        if kind == "range":
            a, b = int(req.get("from", 0)), int(req.get("to", 0))
            frames = d.frames_between(a, b)
            if len(frames) > self.max_frames * 10:
                frames = frames[-self.max_frames * 10:]
            return {"type": "frames", "range": [a, b],
                    "frames": [frame_for_page(f) for f in frames]}
        if kind == "node":
            nid = int(req["id"])
            detail = d.node_detail(nid, model.node_log_path(self.run_dir, nid))
            detail["type"] = "node"
            if self.controller:
                detail["state"] = self.controller.node_states().get(nid)
            return detail
        if kind == "journey":
            h, frames = d.journey(req.get("key"))
            return {"type": "journey", "hash": h, "key": req.get("key"),
                    "frames": [frame_for_page(f, rx_cap=1000) for f in frames]}
        if kind == "console":
            return await self._console(req)
        if kind == "clock":
            if not self.controller:
                return {"type": "clock", "error": "no controller: this is a replay"}
            loop = asyncio.get_running_loop()
            try:
                state = await loop.run_in_executor(None, self.controller.clock,
                                                   req.get("action"), req.get("value"))
            except Exception as e:  # the controller's own message is what the user needs
                return {"type": "clock", "error": str(e)}
            if state is None:
                return {"type": "clock", "error": "the run is in real time"}
            return {"type": "clock", **state}
        return None

    async def _console(self, req):
        nid, line = int(req["node"]), str(req.get("line", ""))
        out = {"type": "console", "node": nid, "line": line}
        if not self.controller:
            out["error"] = "no controller: this is a replay"
            return out
        loop = asyncio.get_running_loop()
        try:
            out["reply"] = await loop.run_in_executor(None, self.controller.command, nid, line)
        except Exception as e:  # shown in the console box as the node's answer would be
            out["error"] = str(e)
        return out

    # ---- live

    async def _follow_loop(self):
        # Polling the file keeps the view independent of how the ether writes it.
        last_states = last_rate = None
        loop = asyncio.get_running_loop()
        while True:
            await asyncio.sleep(self.batch_s)
            try:
                grew = self._read_log()
            except OSError:  # the run is being cleaned up; the page keeps what it has
                grew = False
            states = self.controller.node_states() if self.controller else {}
            rate = await loop.run_in_executor(None, self.rate)
            if not grew and states == last_states and rate == last_rate:
                continue
            last_states, last_rate = states, rate
            frames = self.data.take_dirty()
            if len(frames) > self.max_frames:
                self.dropped += len(frames) - self.max_frames
                frames = frames[-self.max_frames:]
            since = frames[0]["start"] if frames else None
            msg = json.dumps({"type": "frames", "live": True, "now_us": self.now_us(),
                              "rate": rate,
                              "frames": [frame_for_page(f) for f in frames],
                              "bins": self.data.bins.series(since) if frames else [],
                              "states": states, "dropped": self.dropped,
                              "nodes": self._new_names(frames)})
            for ws in list(self.sockets):
                if not ws.closed:
                    await ws.send_str(msg)

    def _new_names(self, frames):
        out = []
        for f in frames:
            if f.get("advert_name"):
                n = self.data.nodes.get(f["node"])
                if n:
                    out.append({"id": n["id"], "name": n["name"], "key": n["key"]})
        return out

    # ---- life cycle

    def app(self):
        app = web.Application()

        async def index(_):
            return web.FileResponse(os.path.join(STATIC, "index.html"))

        async def summary(_):
            d = self.data
            return web.json_response({"mode": "live" if self.live else "replay",
                                      "nodes": len(d.nodes), "frames": len(d.frames),
                                      "t_first": d.t_first, "t_last": d.t_last})

        app.router.add_get("/", index)
        app.router.add_get("/ws", self._ws)
        app.router.add_get("/api/summary", summary)
        app.router.add_static("/static/", STATIC)
        return app

    async def start(self):
        self.load()
        self._runner = web.AppRunner(self.app(), access_log=None)
        await self._runner.setup()
        site = web.TCPSite(self._runner, self.host, self.port)
        await site.start()
        self.port = site._server.sockets[0].getsockname()[1]
        self.url = f"http://{self.host}:{self.port}/"
        if self.live:
            self._follow = asyncio.create_task(self._follow_loop())
        return self.url

    async def stop(self):
        if self._follow:
            self._follow.cancel()
        for ws in list(self.sockets):
            await ws.close()
        if self._runner:
            await self._runner.cleanup()
        if self._log_file:
            self._log_file.close()


class BackgroundView:
    """A ViewServer on its own thread and event loop, for a program that is busy with
    something else (quorrel up --view, tests). `url` is set once it listens."""

    def __init__(self, run_dir, **kw):
        self.server = ViewServer(run_dir, **kw)
        self._loop = asyncio.new_event_loop()
        self._ready = threading.Event()
        self._error = None
        self._thread = threading.Thread(target=self._run, daemon=True, name="quorrel-view")

    def start(self):
        self._thread.start()
        self._ready.wait()
        if self._error:
            raise self._error
        return self.server.url

    @property
    def url(self):
        return self.server.url

    def _run(self):
        asyncio.set_event_loop(self._loop)
        try:
            self._loop.run_until_complete(self.server.start())
        except Exception as e:  # handed to start()'s caller
            self._error = e
            self._ready.set()
            return
        self._ready.set()
        self._loop.run_forever()
        self._loop.run_until_complete(self.server.stop())
        self._loop.close()

    def stop(self):
        if self._thread.is_alive():
            self._loop.call_soon_threadsafe(self._loop.stop)
            self._thread.join()
