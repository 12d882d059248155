// The mesh view: nodes on the map, links, frames in flight and their outcomes, node details,
// journeys of one packet, charts, and the replay or live clock. Everything arrives over /ws.
"use strict";

const SVGNS = "http://www.w3.org/2000/svg";
const W = 1000, H = 700, PAD = 40;
const HOLD_WALL_US = 2.5e6;  // a frame stays drawn this long (wall time) after its end
const LIVE_LAG_US = 1.0e6;   // live: frames are logged at their end, so show the past
const MAX_DRAWN = 300;       // frames drawn at once at most (the newest win)
const MAX_DOTS = 1500;       // moving dots at most; past that only each frame's wave moves
const TYPE_COLOURS = {
  advert: "#1b9e77", text: "#d95f02", ack: "#7570b3", request: "#e7298a",
  response: "#66a61e", group_text: "#e6ab02", group_data: "#a6761d", anon_request: "#b2182b",
  path_return: "#2166ac", trace: "#762a83", multipart: "#5aae61", control: "#999999",
  raw: "#444444", unknown: "#3a7ca5",
};
const OUTCOME_COLOURS = {
  ok: "#2ca02c", collision: "#d62728", capture_lost: "#ff7f0e", half_duplex: "#9467bd",
  aborted: "#8c564b", below_sensitivity: "#7f7f7f", not_listening: "#bcbd22",
  wrong_channel: "#17becf",
};

const S = {
  mode: null, nodes: new Map(), frames: new Map(), drawn: new Map(), bins: new Map(),
  t: 0, tFirst: 0, tLast: 0, playing: false, speed: 1, wallAt: 0, tAt: 0,
  liveBase: 0, liveWall: 0, liveRate: 1, states: {}, selected: null, journey: null, console: false,
  have: [0, -1], asking: false, ws: null,
};

const $ = (id) => document.getElementById(id);
function el(tag, attrs, parent) {
  const e = document.createElementNS(SVGNS, tag);
  for (const k in attrs) e.setAttribute(k, attrs[k]);
  if (parent) parent.appendChild(e);
  return e;
}
function html(tag, text, parent) {
  const e = document.createElement(tag);
  if (text !== undefined) e.textContent = text;
  if (parent) parent.appendChild(e);
  return e;
}
function send(obj) { if (S.ws && S.ws.readyState === 1) S.ws.send(JSON.stringify(obj)); }
function wallUs() { return performance.now() * 1000; }
function holdUs() { return HOLD_WALL_US * (S.mode === "replay" ? Math.max(S.speed, 0.05) : 1); }
function secs(us) { return ((us - S.tFirst) / 1e6).toFixed(3); }

// ---- the world

function place(nodes) {
  const known = nodes.filter((n) => n.x !== null && n.y !== null);
  let x0 = 0, x1 = 1, y0 = 0, y1 = 1;
  if (known.length) {
    x0 = Math.min(...known.map((n) => n.x)); x1 = Math.max(...known.map((n) => n.x));
    y0 = Math.min(...known.map((n) => n.y)); y1 = Math.max(...known.map((n) => n.y));
  }
  const span = Math.max(x1 - x0, y1 - y0, 1);
  const k = Math.min((W - 2 * PAD) / Math.max(x1 - x0, span * 1e-3),
                     (H - 2 * PAD - 30) / Math.max(y1 - y0, span * 1e-3));
  const cx = (W - (x1 - x0) * k) / 2, cy = (H - 30 - (y1 - y0) * k) / 2;
  let spare = 0;
  for (const n of nodes) {
    if (n.x !== null && n.y !== null) {
      n.px = cx + (n.x - x0) * k;
      n.py = H - 30 - (cy + (n.y - y0) * k);  // north up
    } else {  // a station the world does not place: a row along the bottom
      n.px = PAD + (spare++ * 30) % (W - 2 * PAD);
      n.py = H - 12;
    }
  }
}

function drawNodes(list) {
  const g = $("nodes");
  g.textContent = "";
  S.nodes.clear();
  place(list);
  S.bigWorld = list.length > 200;  // labels would hide the map: names on hover only
  const r = list.length > 200 ? 3 : list.length > 50 ? 5 : 8;
  S.nodeR = r;
  for (const n of list) {
    const ng = el("g", { class: "node state-idle", "data-node-id": n.id }, g);
    const c = el("circle", { cx: n.px.toFixed(1), cy: n.py.toFixed(1), r: r }, ng);
    const label = el("text", { x: (n.px + r + 2).toFixed(1), y: (n.py + 4).toFixed(1) }, ng);
    n.el = ng; n.circle = c; n.label = label; n.state = "idle";
    setLabel(n);
    ng.addEventListener("click", () => selectNode(n.id));
    S.nodes.set(n.id, n);
  }
}

function setLabel(n) {
  n.label.textContent = S.bigWorld ? "" : (n.name ? `${n.id} ${n.name}` : `${n.id}`);
  let t = n.el.querySelector("title");
  if (!t) t = el("title", {}, n.el);
  t.textContent = n.name ? `${n.id} ${n.name}` : `${n.id}`;
}

function drawLinks(links) {
  const g = $("links");
  g.textContent = "";
  S.linkKeys = new Set();
  // One line per pair, with the better direction's figure.
  const pairs = new Map();
  for (const l of links) {
    const a = Math.min(l.from, l.to), b = Math.max(l.from, l.to);
    const key = `${a}-${b}`;
    const q = l.snr_db !== undefined && l.snr_db !== null ? l.snr_db : (l.frames || 0);
    const old = pairs.get(key);
    if (!old || q > old.q) pairs.set(key, { a, b, q, snr: l.snr_db !== undefined && l.snr_db !== null });
  }
  let list = [...pairs.values()];
  if (list.length > 5000) {  // a dense world: the best few links of each node
    const per = new Map();
    list.sort((p, q) => q.q - p.q);
    list = list.filter((p) => {
      const na = per.get(p.a) || 0, nb = per.get(p.b) || 0;
      if (na >= 3 && nb >= 3) return false;
      per.set(p.a, na + 1); per.set(p.b, nb + 1);
      return true;
    });
  }
  const qs = list.map((p) => p.q);
  const lo = Math.min(...qs, 0), hi = Math.max(...qs, 1);
  for (const p of list) {
    const A = S.nodes.get(p.a), B = S.nodes.get(p.b);
    if (!A || !B) continue;
    const f = hi > lo ? (p.q - lo) / (hi - lo) : 1;
    S.linkKeys.add(`${p.a}-${p.b}`);
    el("line", {
      class: "link", "data-link": `${p.a}-${p.b}`, x1: A.px, y1: A.py, x2: B.px, y2: B.py,
      stroke: `hsl(${Math.round(10 + 110 * f)},60%,45%)`, "stroke-opacity": (0.15 + 0.5 * f).toFixed(2),
      "data-quality": p.q.toFixed(2),
    }, g);
  }
}

function addHeardLinks(frames) {
  if (S.linkSource !== "heard") return;
  const g = $("links");
  for (const f of frames) {
    for (const [rx, outcome] of f.rx) {
      if (outcome !== "ok") continue;
      const a = Math.min(f.node, rx), b = Math.max(f.node, rx);
      if (S.linkKeys.has(`${a}-${b}`)) continue;
      S.linkKeys.add(`${a}-${b}`);
      const A = S.nodes.get(a), B = S.nodes.get(b);
      if (!A || !B) continue;
      el("line", { class: "link", "data-link": `${a}-${b}`, x1: A.px, y1: A.py, x2: B.px,
                   y2: B.py, stroke: "#6a9", "stroke-opacity": 0.35 }, g);
    }
  }
}

// ---- frames

function addFrames(frames) {
  for (const f of frames) {
    if (!S.nodes.has(f.node)) continue;
    // Live, a frame that reaches the page late is still shown for the hold time.
    if (S.mode === "live") f.seen = S.t;
    S.frames.set(f.id, f);
    const d = S.drawn.get(f.id);
    if (d) { d.g.remove(); S.drawn.delete(f.id); }  // redrawn with its new receivers
  }
  if (S.mode === "live") addRecent(frames);
  addHeardLinks(frames);
}

function drawFrame(f) {
  const src = S.nodes.get(f.node);
  const g = el("g", { class: `frame type-${f.type}`, "data-frame-id": f.id,
                      "data-type": f.type, "data-node": f.node });
  const colour = TYPE_COLOURS[f.type] || TYPE_COLOURS.unknown;
  el("circle", { class: "src", cx: src.px, cy: src.py, r: S.nodeR + 4, stroke: colour }, g);
  // The wave: a ring that grows from the sender over the airtime.
  const wave = el("circle", { class: "wave", cx: src.px, cy: src.py, r: 0, stroke: colour }, g);
  const reach = Math.max(20, ...f.rx.map(([rx]) => {
    const d = S.nodes.get(rx);
    return d ? Math.hypot(d.px - src.px, d.py - src.py) : 0;
  }));
  const legs = [];
  for (const [rx, outcome] of f.rx) {
    const dst = S.nodes.get(rx);
    if (!dst) continue;
    el("line", { x1: src.px, y1: src.py, x2: dst.px, y2: dst.py, stroke: colour }, g);
    const dot = el("circle", { class: "dot", cx: src.px, cy: src.py, r: Math.max(1.5, S.nodeR / 2.5),
                                fill: colour }, g);
    legs.push({ rx, outcome, dst, dot, mark: null });
  }
  g.addEventListener("click", (ev) => { ev.stopPropagation(); askJourney(f.id); });
  $("frames").appendChild(g);
  const d = { g, legs, wave, reach, ended: false };
  S.drawn.set(f.id, d);
  return d;
}

function endFrame(f, d) {
  d.ended = true;
  d.g.classList.add("ended");
  d.g.setAttribute("data-ended", "1");
  d.wave.remove();
  for (const leg of d.legs) {
    leg.dot.setAttribute("cx", leg.dst.px); leg.dot.setAttribute("cy", leg.dst.py);
    leg.mark = el("circle", { class: "rx-outcome", cx: leg.dst.px, cy: leg.dst.py, r: S.nodeR + 1,
                              stroke: OUTCOME_COLOURS[leg.outcome] || "#000",
                              "data-rx-node": leg.rx, "data-outcome": leg.outcome }, d.g);
    const n = leg.dst;
    n.el.setAttribute("data-last-outcome", leg.outcome);
    n.el.setAttribute("data-last-frame", f.id);
  }
}

// What a tick costs, for the benchmark and for a curious user's console.
window.viewStats = { ticks: 0, totalMs: 0, maxMs: 0, drawn: 0, frames: 0 };

function tick() {
  const began = performance.now();
  tickBody();
  const ms = performance.now() - began;
  const st = window.viewStats;
  st.ticks++; st.totalMs += ms; st.maxMs = Math.max(st.maxMs, ms);
  st.drawn = S.drawn.size; st.frames = S.frames.size;
  // A busy page draws less often rather than falling behind.
  setTimeout(tick, Math.max(50, 2 * ms));
}

function tickBody() {
  const now = wallUs();
  let t;
  if (S.mode === "live") {
    t = S.liveBase + (now - S.liveWall) * S.liveRate - LIVE_LAG_US;
  } else {
    t = S.playing ? S.tAt + (now - S.wallAt) * S.speed : S.tAt;
    if (S.playing && t >= S.tLast + holdUs()) { t = S.tLast; setPlaying(false); S.tAt = t; }
  }
  S.t = t;
  $("clock").textContent = `t = ${secs(t)} s`;
  $("map").setAttribute("data-time-us", Math.round(t));
  if (S.mode === "replay") {
    if (document.activeElement !== $("slider")) $("slider").value = Math.round((t - S.tFirst) / 1000);
    wantRange(t);
  }
  const hold = holdUs();
  const sending = new Set(), hearing = new Set();
  const visible = [];
  for (const f of S.frames.values()) {
    if (f.start <= t && t <= Math.max(f.end, f.seen || 0) + hold) visible.push(f);
  }
  visible.sort((a, b) => a.start - b.start);
  const keep = new Set(visible.slice(-MAX_DRAWN).map((f) => f.id));
  for (const [id, d] of S.drawn) {
    if (!keep.has(id)) { d.g.remove(); S.drawn.delete(id); }
  }
  let legs = 0;
  for (const id of keep) legs += S.frames.get(id).rx.length;
  const dots = legs <= MAX_DOTS;
  $("frames").classList.toggle("no-dots", !dots);
  for (const id of keep) {
    const f = S.frames.get(id);
    let d = S.drawn.get(id);
    if (!d) d = drawFrame(f);
    if (t < f.end) {
      sending.add(f.node);
      const p = Math.max(0, Math.min(1, (t - f.start) / Math.max(1, f.end - f.start)));
      d.wave.setAttribute("r", (d.reach * p).toFixed(1));
      const s = S.nodes.get(f.node);
      for (const leg of d.legs) {
        hearing.add(leg.rx);
        if (!dots) continue;
        leg.dot.setAttribute("cx", (s.px + (leg.dst.px - s.px) * p).toFixed(1));
        leg.dot.setAttribute("cy", (s.py + (leg.dst.py - s.py) * p).toFixed(1));
      }
    } else if (!d.ended) {
      endFrame(f, d);
    }
  }
  for (const n of S.nodes.values()) {
    let st = "idle";
    if (S.states[n.id] === "stopped") st = "stopped";
    else if (sending.has(n.id)) st = "transmitting";
    else if (hearing.has(n.id)) st = "receiving";
    if (st !== n.state) {
      n.el.classList.replace(`state-${n.state}`, `state-${st}`);
      n.el.setAttribute("data-state", st);
      n.state = st;
    }
  }
  const old = t - hold - 5e6;  // frames long over are dropped; replay asks again if needed
  prune(old);
  if (S.mode === "replay" && S.have[0] < old && S.have[1] >= S.have[0]) S.have[0] = old;
  drawCharts(t);
}

function prune(before) {
  for (const [id, f] of S.frames) {
    if (Math.max(f.end, f.seen || 0) < before && !S.drawn.has(id)) S.frames.delete(id);
  }
}

// ---- replay clock

function wantRange(t) {
  const ahead = Math.max(10e6, 20e6 * S.speed);
  if (S.asking || (t - holdUs() >= S.have[0] && t + ahead / 2 <= S.have[1])) return;
  if (S.have[1] >= S.tLast && t - holdUs() >= S.have[0]) return;
  S.asking = true;
  S.asked = [Math.round(t - holdUs()), Math.round(t + ahead)];
  send({ type: "range", from: S.asked[0], to: S.asked[1] });
}

function setPlaying(on) {
  S.tAt = S.t; S.wallAt = wallUs();
  S.playing = on;
  $("play").textContent = on ? "Pause" : "Play";
}

function seek(t) {
  S.tAt = t; S.t = t; S.wallAt = wallUs();
  S.have = [0, -1];
  S.asking = false;
  for (const d of S.drawn.values()) d.g.remove();
  S.drawn.clear();
  S.frames.clear();
  for (const n of S.nodes.values()) {
    n.el.removeAttribute("data-last-outcome");
    n.el.removeAttribute("data-last-frame");
  }
  wantRange(t);
}

// ---- side panel

function selectNode(id) {
  if (S.selected !== null && S.nodes.has(S.selected)) S.nodes.get(S.selected).el.classList.remove("selected");
  S.selected = id;
  S.nodes.get(id).el.classList.add("selected");
  const n = S.nodes.get(id);
  $("node-panel").hidden = false;
  $("node-title").textContent = `Node ${id}`;
  $("node-name").textContent = n.name || "";
  $("console-form").hidden = !S.console;
  $("console-out").textContent = "";
  send({ type: "node", id });
}

function showNode(m) {
  if (m.id !== S.selected) return;
  const n = S.nodes.get(m.id);
  if (m.name && n) { n.name = m.name; setLabel(n); }
  $("node-name").textContent = m.name || (n && n.name) || "";
  const facts = $("node-facts");
  facts.textContent = "";
  const c = m.counters;
  const lost = Object.entries(c.lost).map(([k, v]) => `${k} ${v}`).join(", ") || "none";
  for (const [k, v] of [["key", m.key || "unknown"], ["state", m.state || (n && n.state)],
                        ["sent", `${c.tx} frames, ${(c.airtime_us / 1e6).toFixed(3)} s on air`],
                        ["received", `${c.rx_ok} ok`], ["lost", lost]]) {
    html("dt", k, facts); html("dd", v, facts);
  }
  const nt = $("node-neighbours");
  nt.textContent = "";
  const hr = html("tr", undefined, nt);
  for (const h of ["node", "name", "frames", "last SNR"]) html("th", h, hr);
  for (const nb of m.neighbours.slice(0, 30)) {
    const tr = html("tr", undefined, nt);
    const other = S.nodes.get(nb.id);
    for (const v of [nb.id, other ? other.name : "", nb.frames,
                     nb.snr_db === null ? "" : nb.snr_db.toFixed(1)]) html("td", String(v), tr);
  }
  $("node-log").textContent = m.log.join("\n");
}

// Replay: the last frames that started by the moment shown.
function replayRecent(t) {
  const list = [...S.frames.values()].filter((f) => f.start <= t)
    .sort((a, b) => a.start - b.start).slice(-20);
  const key = list.map((f) => f.id).join(",");
  if (key === S.recentKey) return;
  S.recentKey = key;
  $("recent").textContent = "";
  addRecent(list);
}

function addRecent(frames) {
  const ul = $("recent");
  for (const f of frames.slice(-20)) {
    const li = html("li", `${secs(f.start)} s  ${f.node} ${f.type}${f.hash ? " " + f.hash.slice(0, 8) : ""}` +
                     `  heard by ${f.heard}`);
    li.className = "hash";
    li.setAttribute("data-recent-frame", f.id);
    li.addEventListener("click", () => askJourney(f.id));
    ul.insertBefore(li, ul.firstChild);
  }
  while (ul.children.length > 20) ul.removeChild(ul.lastChild);
}

function askJourney(key) { send({ type: "journey", key }); }

function showJourney(m) {
  const g = $("journey");
  g.textContent = "";
  S.journey = m;
  $("journey-panel").hidden = false;
  $("journey-title").textContent = m.hash ? `Packet ${m.hash}` : `Frame ${m.key}`;
  const tb = $("journey-table");
  tb.textContent = "";
  const hr = html("tr", undefined, tb);
  for (const h of ["t, s", "from", "hops", "ok", "lost"]) html("th", h, hr);
  for (const f of m.frames) {
    const src = S.nodes.get(f.node);
    const ok = f.rx.filter((r) => r[1] === "ok");
    const tr = html("tr", undefined, tb);
    tr.setAttribute("data-journey-frame", f.id);
    for (const v of [secs(f.start), f.node, f.hops === null ? "" : f.hops, ok.length,
                     f.rx.length - ok.length]) html("td", String(v), tr);
    if (!src) continue;
    el("circle", { cx: src.px, cy: src.py, r: 5 }, g);
    for (const [rx] of ok) {
      const dst = S.nodes.get(rx);
      if (dst) el("line", { x1: src.px, y1: src.py, x2: dst.px, y2: dst.py, "data-journey-leg": `${f.node}-${rx}` }, g);
    }
  }
}

// ---- charts

function drawChart(canvas, series, colours, tCursor) {
  const ctx = canvas.getContext("2d");
  const w = canvas.width, h = canvas.height;
  ctx.clearRect(0, 0, w, h);
  const n = series.length ? series[0].values.length : 0;
  if (!n) return;
  let hi = 1e-9;
  for (const s of series) for (const v of s.values) hi = Math.max(hi, v);
  ctx.fillStyle = "#666"; ctx.font = "10px sans-serif";
  ctx.fillText(hi >= 10 ? hi.toFixed(0) : hi.toFixed(2), 2, 10);
  series.forEach((s, i) => {
    ctx.strokeStyle = colours[i % colours.length];
    ctx.beginPath();
    s.values.forEach((v, j) => {
      const x = n > 1 ? (j / (n - 1)) * (w - 4) + 2 : w / 2;
      const y = h - 4 - (v / hi) * (h - 16);
      j ? ctx.lineTo(x, y) : ctx.moveTo(x, y);
    });
    ctx.stroke();
  });
  if (tCursor !== null) {
    ctx.strokeStyle = "#000"; ctx.beginPath();
    ctx.moveTo(tCursor * (w - 4) + 2, 0); ctx.lineTo(tCursor * (w - 4) + 2, h); ctx.stroke();
  }
}

let chartsDrawnAt = 0;
function drawCharts(t) {
  const now = wallUs();
  if (now - chartsDrawnAt < 500e3) return;
  chartsDrawnAt = now;
  if (S.mode === "replay") replayRecent(t);
  // Live, the open node panel follows the node.
  if (S.mode === "live" && S.selected !== null) send({ type: "node", id: S.selected });
  let keys = [...S.bins.keys()].sort((a, b) => a - b);
  if (S.mode === "live") keys = keys.slice(-120);
  if (!keys.length) return;
  const bins = keys.map((k) => S.bins.get(k));
  const cursor = S.mode === "replay" && keys.length > 1 ?
    Math.max(0, Math.min(1, (t - keys[0]) / (keys[keys.length - 1] - keys[0]))) : null;
  drawChart($("chart-frames"), [{ values: bins.map((b) => b.frames) }], ["#3a7ca5"], cursor);
  drawChart($("chart-util"), [{ values: bins.map((b) => 100 * b.airtime_us / S.binUs) }], ["#e4572e"], cursor);
  const reasons = new Set();
  for (const b of bins) for (const r in b.losses) reasons.add(r);
  const rs = [...reasons].sort();
  drawChart($("chart-losses"), rs.map((r) => ({ values: bins.map((b) => b.losses[r] || 0) })),
            rs.map((r) => OUTCOME_COLOURS[r] || "#000"), cursor);
  $("chart-losses").setAttribute("title", rs.join(", "));
}

function addBins(bins) { for (const b of bins) S.bins.set(b.t, b); }

function legend() {
  const lg = $("legend");
  lg.textContent = "";
  for (const [k, c] of Object.entries(OUTCOME_COLOURS)) {
    const s = html("span", undefined, lg);
    const i = html("i", undefined, s); i.style.border = `2px solid ${c}`;
    s.appendChild(document.createTextNode(k));
  }
}

// ---- messages

function onMessage(m) {
  if (m.type === "hello") {
    S.mode = m.mode;
    S.console = m.console;
    S.binUs = m.bin_us;
    S.linkSource = m.link_source;
    S.tFirst = m.t_first !== null ? m.t_first : (m.now_us || 0);
    S.tLast = m.t_last !== null ? m.t_last : S.tFirst;
    S.states = m.states || {};
    $("mode").textContent = m.mode === "live" ? "live" : "replay";
    document.body.setAttribute("data-mode", m.mode);
    drawNodes(m.nodes);
    drawLinks(m.links);
    addBins(m.bins);
    if (m.mode === "replay") {
      $("replay-controls").hidden = false;
      $("slider").max = Math.max(0, Math.round((S.tLast - S.tFirst) / 1000));
      seek(S.tFirst);
    } else {
      setLiveClock(m.now_us, m.rate);
      $("clock-controls").hidden = !m.clock;
    }
    document.body.setAttribute("data-ready", "1");
  } else if (m.type === "frames") {
    if (m.live) {
      setLiveClock(m.now_us, m.rate);
      S.states = m.states || S.states;
      for (const nn of m.nodes || []) {
        const n = S.nodes.get(nn.id);
        if (n && nn.name) { n.name = nn.name; setLabel(n); }
      }
      if (m.frames.length) S.tLast = Math.max(S.tLast, ...m.frames.map((f) => f.end));
      $("stats").textContent = m.dropped ? `${m.dropped} frames not drawn (too many)` : "";
    } else {
      if (!S.asked || m.range[0] !== S.asked[0] || m.range[1] !== S.asked[1]) return;  // before a seek
      S.asking = false;
      S.have = S.have[1] < S.have[0] ? m.range : [Math.min(S.have[0], m.range[0]), Math.max(S.have[1], m.range[1])];
    }
    addFrames(m.frames);
    if (m.bins) addBins(m.bins);
  } else if (m.type === "node") {
    showNode(m);
  } else if (m.type === "journey") {
    showJourney(m);
  } else if (m.type === "console") {
    if (m.node === S.selected) {
      $("console-out").textContent += `> ${m.line}\n${m.error ? "error: " + m.error : m.reply}\n`;
    }
  } else if (m.type === "clock") {
    $("vt-state").textContent = m.error ? m.error :
      `${m.paused ? "paused" : "running"} at ${m.speed}x`;
    if (!m.error && S.mode === "live") {
      setLiveClock(m.now_us !== undefined ? m.now_us : liveNow(),
                   m.paused ? 0 : (typeof m.speed === "number" ? m.speed : null));
    }
  }
}

// Live, the run's clock runs on between two messages at the rate the server gave: the host's
// pace in real time, none while virtual time is paused, the speed when it is paced (and the
// host's pace when it runs as fast as it can: the messages carry the page then).
function liveNow() { return S.liveBase + (wallUs() - S.liveWall) * S.liveRate; }
function setLiveClock(nowUs, rate) {
  S.liveBase = nowUs;
  S.liveWall = wallUs();
  S.liveRate = typeof rate === "number" ? rate : 1;
}

function connect() {
  const ws = new WebSocket(`ws://${location.host}/ws`);
  S.ws = ws;
  ws.onmessage = (ev) => onMessage(JSON.parse(ev.data));
  ws.onclose = () => { $("mode").textContent = "disconnected"; document.body.removeAttribute("data-ready"); };
}

function wire() {
  $("play").addEventListener("click", () => setPlaying(!S.playing));
  $("speed").addEventListener("change", () => {
    const v = parseFloat($("speed").value);
    if (v > 0) { S.tAt = S.t; S.wallAt = wallUs(); S.speed = v; }
  });
  $("slider").addEventListener("input", () => {
    seek(S.tFirst + Number($("slider").value) * 1000);
  });
  $("console-form").addEventListener("submit", (ev) => {
    ev.preventDefault();
    const line = $("console-line").value.trim();
    if (line && S.selected !== null) send({ type: "console", node: S.selected, line });
  });
  $("journey-clear").addEventListener("click", () => {
    $("journey").textContent = ""; $("journey-panel").hidden = true; S.journey = null;
  });
  $("vt-pause").addEventListener("click", () => send({ type: "clock", action: "pause" }));
  $("vt-resume").addEventListener("click", () => send({ type: "clock", action: "resume" }));
  $("vt-step").addEventListener("click", () =>
    send({ type: "clock", action: "step", value: parseFloat($("vt-step-s").value) || 1 }));
  $("vt-speed-set").addEventListener("click", () =>
    send({ type: "clock", action: "speed", value: $("vt-speed").value.trim() }));
  legend();
  connect();
  tick();
}

wire();
