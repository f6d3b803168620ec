/* DashboardPage.cpp -- the page vorlan-host --dashboard serves at "/".
 *
 * Plain HTML, style and script in one text; no outside resource.  The script
 * asks /samples.json for the samples after the newest one it has, every half
 * second, keeps the last two minutes of them, and draws from them: rates are
 * the difference of two samples' totals over the time between them.  What
 * each element shows has an id (seq, frame, count-entities, ...), which the
 * browser test reads back from the page.
 */
#include "dashboard.h"

namespace vhost {

const char kDashboardPage[] = R"page(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Vorlan node</title>
<style>
  body { font: 13px/1.4 sans-serif; margin: 12px 18px; color: #222; background: #fafafa; }
  h1 { font-size: 18px; margin: 0 0 4px 0; }
  h2 { font-size: 15px; margin: 18px 0 6px 0; border-bottom: 1px solid #ccc; }
  .status { color: #555; }
  .status b { color: #222; }
  .counts { display: flex; gap: 28px; margin: 6px 0; }
  .count { font-size: 26px; font-weight: bold; }
  .count small { display: block; font-size: 12px; font-weight: normal; color: #555; }
  .row { display: flex; flex-wrap: wrap; gap: 14px; }
  .plot { background: #fff; border: 1px solid #ddd; padding: 4px 6px; }
  .plot .title { font-weight: bold; font-size: 12px; }
  .legend { font-size: 11px; max-width: 560px; }
  .legend span { display: inline-block; margin-right: 10px; white-space: nowrap; }
  .legend i { display: inline-block; width: 14px; height: 3px; vertical-align: middle; margin-right: 3px; }
  table { border-collapse: collapse; background: #fff; }
  th, td { border: 1px solid #ddd; padding: 2px 8px; text-align: right; }
  th { background: #eee; }
  td.l, th.l { text-align: left; }
  .none { color: #888; font-style: italic; }
</style>
</head>
<body data-state="waiting">
<h1>Vorlan node <span id="node">?</span></h1>
<div class="status">sample <b id="seq">0</b> &middot; frame <b id="frame">0</b> &middot;
  up <b id="uptime">0</b> s &middot; samples on the page <b id="samples">0</b> &middot;
  <span id="link">connecting</span></div>

<h2>Replicated objects</h2>
<div class="row">
  <div class="counts">
    <div class="count"><span id="count-entities">0</span><small>entities</small></div>
    <div class="count"><span id="count-vars">0</span><small>tracked variables</small></div>
    <div class="count"><span id="count-strings">0</span><small>tracked strings</small></div>
  </div>
  <div class="plot"><div class="title">counts over time</div>
    <canvas id="plot-counts" width="420" height="140"></canvas><div class="legend" id="legend-counts"></div></div>
</div>

<h2>Peers</h2>
<table id="peers"><thead><tr><th class="l">peer</th><th>round trip (ms)</th><th>loss (%)</th>
  <th>queue</th><th>in flight</th><th>sent (B/s)</th><th>received (B/s)</th></tr></thead><tbody></tbody></table>
<div class="row" style="margin-top:8px">
  <div class="plot"><div class="title">round-trip time (ms)</div>
    <canvas id="plot-rtt" width="420" height="170"></canvas><div class="legend" id="legend-rtt"></div></div>
  <div class="plot"><div class="title">loss of reliable packets (%)</div>
    <canvas id="plot-loss" width="420" height="170"></canvas><div class="legend" id="legend-loss"></div></div>
  <div class="plot"><div class="title">bytes per second per peer (solid sent, dashed received; log scale)</div>
    <canvas id="plot-peer-bytes" width="420" height="170"></canvas><div class="legend" id="legend-peer-bytes"></div></div>
</div>

<h2>Traffic per message type</h2>
<div class="row">
  <div class="plot"><div class="title">sent, bytes per second (log scale)</div>
    <canvas id="plot-types-sent" width="560" height="200"></canvas><div class="legend" id="legend-types-sent"></div></div>
  <div class="plot"><div class="title">received, bytes per second (log scale)</div>
    <canvas id="plot-types-recv" width="560" height="200"></canvas><div class="legend" id="legend-types-recv"></div></div>
</div>
<table id="types" style="margin-top:8px"><thead><tr><th class="l">type</th><th class="l">carries</th>
  <th>sent messages</th><th>sent bytes</th><th>sent (B/s)</th>
  <th>received messages</th><th>received bytes</th><th>received (B/s)</th></tr></thead><tbody></tbody></table>
<div>all types: sent <b id="total-sent">0</b> bytes, received <b id="total-recv">0</b> bytes</div>

<script>
"use strict";
// What each message tag carries (the same texts as scripts/plot-stats).
const MEANING = {
  EUB: "entity state batches", EUT: "entity attributes", EUS: "entity skills", EUA: "script arrays",
  ECR: "entity creation", ERM: "entity removal", EMO: "entity morph", EFF: "effects",
  OWN: "entity creators", EOW: "entity owner changes", USR: "user messages", VAR: "shared vars",
  STR: "shared strings", GLO: "globals", PLV: "player values", GET: "requests", SET: "settings",
  CAP: "capabilities", SYNC: "join request", SYNCENT: "join entity list", SYD: "join end",
  ESY: "entity request", SSY: "skill request", FIL: "files", DIS: "disconnects", UPD: "update request",
  "?": "not an envelope, or an unknown tag"
};
const PALETTE = ["#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b", "#e377c2",
                 "#bcbd22", "#17becf", "#393b79", "#ad494a", "#637939", "#e7969c", "#7b4173",
                 "#3182bd", "#e6550d", "#31a354", "#756bb1", "#636363", "#a55194"];
const KEEP = 240;          // samples kept: two minutes at two a second
const POLL_MS = 500;
let samples = [];          // {seq, ms, frame, profile}, oldest first
let lastSeq = 0;
const colours = {};        // a key keeps its colour for the life of the page, one sequence per kind
function colour(key, kind) {
  kind = kind || "other";
  const own = colours[kind] = colours[kind] || {};
  if (!(key in own)) own[key] = PALETTE[Object.keys(own).length % PALETTE.length];
  return own[key];
}
function label(tag) { return MEANING[tag] ? tag + " (" + MEANING[tag] + ")" : tag; }
function peerKey(p) { return p.host === "client" ? "server (this node's client)" : "client " + p.id; }
function text(id, value) { document.getElementById(id).textContent = value; }
function fixed(v, digits) { return Number.isFinite(v) ? v.toFixed(digits) : "-"; }

// Rates between consecutive samples: [{x: seconds, v: value}] per key.
function rates(pick) {
  const out = {};
  for (let i = 1; i < samples.length; i++) {
    const a = samples[i - 1], b = samples[i];
    const dt = (b.ms - a.ms) / 1000;
    if (dt <= 0) continue;
    const before = pick(a.profile), after = pick(b.profile);
    for (const key in after) {
      // A peer or type new in b counted from 0 since a: its counters start at 0.
      const was = key in before ? before[key] : 0;
      (out[key] = out[key] || []).push({x: b.ms / 1000, v: Math.max(after[key] - was, 0) / dt});
    }
  }
  return out;
}
function series(pick) {           // a figure as it is in each sample, per key
  const out = {};
  for (const s of samples) {
    const now = pick(s.profile);
    for (const key in now) (out[key] = out[key] || []).push({x: s.ms / 1000, v: now[key]});
  }
  return out;
}
function typeBytes(dir) {
  return p => { const o = {}; for (const t in p.types || {}) o[t] = p.types[t][dir][1]; return o; };
}
function peerField(f) {
  return p => { const o = {}; for (const q of p.peers || []) o[peerKey(q)] = f(q); return o; };
}

// A line plot of lines [{key, label, colour, dash, pts}] on canvas id.
// opts.log: log scale (values at or below 0 leave a gap); opts.floor: its lowest decade.
function plot(id, lines, opts) {
  const c = document.getElementById(id), g = c.getContext("2d");
  const W = c.width, H = c.height, L = 52, R = 8, T = 8, B = 22;
  g.clearRect(0, 0, W, H);
  g.fillStyle = "#fff"; g.fillRect(0, 0, W, H);
  let x0 = Infinity, x1 = -Infinity, y1 = 0;
  for (const l of lines) for (const p of l.pts) {
    x0 = Math.min(x0, p.x); x1 = Math.max(x1, p.x); y1 = Math.max(y1, p.v);
  }
  g.font = "11px sans-serif"; g.fillStyle = "#555"; g.strokeStyle = "#aaa"; g.lineWidth = 1;
  g.strokeRect(L, T, W - L - R, H - T - B);
  if (!(x1 > x0)) { g.fillText("waiting for samples", L + 10, T + 20); return; }
  const floor = opts.floor || 1;
  const lo = opts.log ? Math.log10(floor) : 0;
  const hi = opts.log ? Math.max(Math.ceil(Math.log10(Math.max(y1, floor * 10))), lo + 1)
                      : (y1 > 0 ? y1 * 1.15 : 1);
  const X = x => L + (x - x0) / (x1 - x0) * (W - L - R);
  const Y = v => {
    const f = opts.log ? (Math.log10(v) - lo) / (hi - lo) : v / hi;
    return H - B - Math.min(Math.max(f, 0), 1) * (H - T - B);
  };
  // Grid and ticks: decades on a log scale, else a round step (1, 2 or 5 times a power of ten).
  const ticks = [];
  if (opts.log) for (let d = lo; d <= hi; d++) ticks.push(Math.pow(10, d));
  else {
    const raw = hi / 4, p = Math.pow(10, Math.floor(Math.log10(raw)));
    let step = [1, 2, 5, 10].map(m => m * p).find(m => m >= raw);
    if (opts.whole && step < 1) step = 1;   // counts: whole numbers only
    for (let t = 0; t <= hi + 1e-9; t += step) ticks.push(t);
  }
  g.strokeStyle = "#eee";
  for (const t of ticks) {
    const y = Y(t);
    g.beginPath(); g.moveTo(L, y); g.lineTo(W - R, y); g.stroke();
    const s = t >= 1e6 ? (t / 1e6) + "M" : t >= 1e3 ? (t / 1e3) + "k" : String(+t.toPrecision(3));
    g.fillText(s, 4, y + 4);
  }
  g.fillText(fixed(x0, 0) + " s", L, H - 6);
  g.fillText(fixed(x1, 0) + " s", W - R - 34, H - 6);
  for (const l of lines) {
    g.strokeStyle = l.colour; g.lineWidth = 1.6; g.setLineDash(l.dash ? [5, 3] : []);
    g.beginPath();
    let open = false;
    for (const p of l.pts) {
      if (opts.log && !(p.v >= floor)) { open = false; continue; }   // nothing in that interval: a gap
      if (open) g.lineTo(X(p.x), Y(p.v)); else g.moveTo(X(p.x), Y(p.v));
      open = true;
    }
    g.stroke();
    if (opts.log) {   // a single interval between gaps is a dot, not nothing
      g.fillStyle = l.colour;
      l.pts.forEach((p, i) => {
        const alone = p.v >= floor && !(l.pts[i - 1] && l.pts[i - 1].v >= floor) && !(l.pts[i + 1] && l.pts[i + 1].v >= floor);
        if (alone) { g.beginPath(); g.arc(X(p.x), Y(p.v), 2.2, 0, 2 * Math.PI); g.fill(); }
      });
    }
  }
  g.setLineDash([]);
}
function legend(id, lines) {
  const box = document.getElementById(id);
  box.innerHTML = "";
  for (const l of lines) {
    const s = document.createElement("span");
    const i = document.createElement("i");
    i.style.background = l.colour;
    s.appendChild(i);
    s.appendChild(document.createTextNode(l.label));
    box.appendChild(s);
  }
  if (!lines.length) box.innerHTML = '<span class="none">none yet</span>';
}
function linesOf(map, name, dash, kind) {
  return Object.keys(map).sort().map(k => ({key: k, label: name(k), colour: colour(k, kind), dash: dash, pts: map[k]}));
}

function draw() {
  const last = samples[samples.length - 1];
  if (!last) return;
  const p = last.profile;
  text("seq", last.seq); text("frame", last.frame); text("uptime", fixed(last.ms / 1000, 1));
  text("samples", samples.length);
  const counts = p.counts || {entities: 0, vars: 0, strings: 0};
  text("count-entities", counts.entities); text("count-vars", counts.vars); text("count-strings", counts.strings);
  const countLines = ["entities", "vars", "strings"].map(k => ({
    key: k, label: k, colour: colour(k, "count"), dash: k === "strings",
    pts: samples.map(s => ({x: s.ms / 1000, v: (s.profile.counts || {})[k] || 0}))}));
  plot("plot-counts", countLines, {whole: true}); legend("legend-counts", countLines);

  // Peers: the table of the newest sample, the plots of the kept ones.
  const sentRate = rates(peerField(q => q.sent[1])), recvRate = rates(peerField(q => q.recv[1]));
  const now = m => (m && m.length ? m[m.length - 1].v : NaN);
  const body = document.querySelector("#peers tbody");
  body.innerHTML = "";
  for (const q of p.peers || []) {
    const k = peerKey(q), tr = document.createElement("tr");
    for (const [v, cls] of [[k, "l"], [q.rtt, ""], [fixed(q.loss * 100, 2), ""], [q.queue, ""], [q.inflight, ""],
                            [fixed(now(sentRate[k]), 0), ""], [fixed(now(recvRate[k]), 0), ""]]) {
      const td = document.createElement("td");
      td.className = cls; td.textContent = v; tr.appendChild(td);
    }
    body.appendChild(tr);
  }
  if (!(p.peers || []).length) body.innerHTML = '<tr><td class="l none" colspan="7">no peer connected</td></tr>';
  const rtt = linesOf(series(peerField(q => q.rtt)), k => k);
  plot("plot-rtt", rtt, {}); legend("legend-rtt", rtt);
  const loss = linesOf(series(peerField(q => q.loss * 100)), k => k);
  plot("plot-loss", loss, {}); legend("legend-loss", loss);
  const peerBytes = linesOf(sentRate, k => k + " sent").concat(linesOf(recvRate, k => k + " received", true));
  plot("plot-peer-bytes", peerBytes, {log: true}); legend("legend-peer-bytes", linesOf(sentRate, k => k));

  // Types: log scales, so that the entity state batches leave room for the rest.
  const typeSent = rates(typeBytes("sent")), typeRecv = rates(typeBytes("recv"));
  for (const [id, map] of [["types-sent", typeSent], ["types-recv", typeRecv]]) {
    const lines = linesOf(map, label, false, "type").filter(l => l.pts.some(pt => pt.v > 0));
    plot("plot-" + id, lines, {log: true}); legend("legend-" + id, lines);
  }
  const tbody = document.querySelector("#types tbody");
  tbody.innerHTML = "";
  let totalSent = 0, totalRecv = 0;
  for (const tag of Object.keys(p.types || {}).sort()) {
    const t = p.types[tag], tr = document.createElement("tr");
    totalSent += t.sent[1]; totalRecv += t.recv[1];
    for (const [v, cls] of [[tag, "l"], [MEANING[tag] || "", "l"], [t.sent[0], ""], [t.sent[1], ""],
                            [fixed(now(typeSent[tag]), 0), ""], [t.recv[0], ""], [t.recv[1], ""],
                            [fixed(now(typeRecv[tag]), 0), ""]]) {
      const td = document.createElement("td");
      td.className = cls; td.textContent = v; tr.appendChild(td);
    }
    tr.firstChild.style.color = colour(tag, "type");
    tbody.appendChild(tr);
  }
  text("total-sent", totalSent); text("total-recv", totalRecv);
  document.body.dataset.state = samples.length >= 2 ? "live" : "waiting";
}

async function poll() {
  try {
    const r = await fetch("samples.json?after=" + lastSeq, {cache: "no-store"});
    if (!r.ok) throw new Error("HTTP " + r.status);
    const answer = await r.json();
    text("node", answer.node);
    document.title = "Vorlan node " + answer.node;
    for (const s of answer.samples) if (s.seq > lastSeq) { samples.push(s); lastSeq = s.seq; }
    if (samples.length > KEEP) samples = samples.slice(samples.length - KEEP);
    text("link", "live");
    draw();
  } catch (e) {
    text("link", "no answer from the node (" + e.message + ")");
  }
  setTimeout(poll, POLL_MS);
}
poll();
</script>
</body>
</html>
)page";

}  // namespace vhost
