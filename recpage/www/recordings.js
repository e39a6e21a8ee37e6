// The recordings page: lists the card's recordings by day and kind, plays one with its
// acceleration chart, track and speed chart, cursors following the playback, and links to
// downloads and exports. Everything comes from the camera's own program, /cgi-bin/recpage.
'use strict';
const CGI = '/cgi-bin/recpage';
const NS = 'http://www.w3.org/2000/svg';
const $ = (id) => document.getElementById(id);
let current = null;   // {rec, accel, track}

function el(tag, attrs, text) {
  const e = tag.startsWith('svg:') ? document.createElementNS(NS, tag.slice(4)) : document.createElement(tag);
  for (const k in attrs || {}) e.setAttribute(k, attrs[k]);
  if (text !== undefined) e.textContent = text;
  return e;
}
function mmss(ms) { const s = Math.round(ms / 1000); return Math.floor(s / 60) + ':' + String(s % 60).padStart(2, '0'); }
function size(b) { return b > 1048576 ? (b / 1048576).toFixed(1) + ' MB' : Math.ceil(b / 1024) + ' kB'; }
async function getJSON(q) {
  const r = await fetch(CGI + '?' + q);
  if (!r.ok) throw new Error((await r.json().catch(() => ({}))).error || r.statusText);
  return r.json();
}

// One day: a 24-hour timeline with every recording marked by kind, then the recordings by kind.
function dayBlock(day, recs) {
  const box = el('div', {class: 'day', 'data-day': day});
  box.append(el('h2', {}, day.slice(0, 4) + '-' + day.slice(4, 6) + '-' + day.slice(6)));
  const tl = el('svg:svg', {class: 'timeline', viewBox: '0 0 1440 28', preserveAspectRatio: 'none'});
  for (let h = 0; h <= 24; h += 6) tl.append(el('svg:line', {x1: h * 60, x2: h * 60, y1: 0, y2: 28, stroke: '#bbb'}));
  for (const r of recs) {
    const st = r.start.slice(11).split(':').map(Number), m = st[0] * 60 + st[1] + st[2] / 60;
    const w = Math.max(2, r.length_ms / 60000);
    const mark = el('svg:rect', {x: m, y: r.kind === 'normal' ? 14 : 2, width: w, height: 12, class: r.kind,
      'data-name': r.name});
    mark.append(el('svg:title', {}, r.name));
    mark.addEventListener('click', () => select(r));
    tl.append(mark);
  }
  box.append(tl);
  for (const kind of ['event', 'parking', 'manual', 'normal']) {
    const ofKind = recs.filter((r) => r.kind === kind);
    if (!ofKind.length) continue;
    const k = el('div', {class: 'kind'});
    k.append(el('h3', {}, kind + ' (' + ofKind.length + ')'));
    for (const r of ofKind) {
      const row = el('div', {class: 'rec', 'data-name': r.name, 'data-kind': r.kind, 'data-length-ms': r.length_ms});
      row.append(el('span', {class: r.kind}, r.start.slice(11)), el('small', {}, mmss(r.length_ms) + ' · ' + size(r.bytes)));
      row.addEventListener('click', () => select(r));
      k.append(row);
    }
    box.append(k);
  }
  return box;
}

async function load() {
  let list;
  try { list = await getJSON('list'); } catch (e) { $('status').textContent = 'Cannot read the card: ' + e.message; return; }
  const days = {};
  for (const r of list.recordings) (days[r.day] = days[r.day] || []).push(r);
  const box = $('days');
  box.textContent = '';
  const keys = Object.keys(days).sort().reverse();
  if (!keys.length) box.append(el('p', {id: 'status'}, 'No recordings on the card.'));
  for (const d of keys) box.append(dayBlock(d, days[d]));
  for (const a of document.querySelectorAll('#exports a')) a.href = CGI + '?export=' + a.dataset.export;
  return list.recordings;
}

// A polyline chart of several series over [0, tmax] ms into the recording; returns its cursor.
function chart(svg, series, tmax, lo, hi, guides) {
  svg.textContent = '';
  const W = 600, H = +svg.getAttribute('viewBox').split(' ')[3];
  const x = (t) => (t / tmax) * W, y = (v) => H - ((v - lo) / (hi - lo)) * H;
  for (const g of guides) {
    svg.append(el('svg:line', {x1: 0, x2: W, y1: y(g.v), y2: y(g.v), stroke: g.color, 'stroke-dasharray': '4 3',
      'vector-effect': 'non-scaling-stroke', class: 'guide'}));
    if (g.label) svg.append(el('svg:text', {x: 2, y: y(g.v) - 2}, g.label));
  }
  for (const s of series) {
    const pts = s.points.map((p) => x(p[0]).toFixed(1) + ',' + y(p[1]).toFixed(1)).join(' ');
    svg.append(el('svg:polyline', {points: pts, fill: 'none', stroke: s.color, 'vector-effect': 'non-scaling-stroke',
      class: 'series', 'data-series': s.name}));
  }
  const cur = el('svg:line', {x1: 0, x2: 0, y1: 0, y2: H, stroke: '#000', 'vector-effect': 'non-scaling-stroke', class: 'cursor'});
  svg.append(cur);
  return (t) => { const cx = x(Math.max(0, Math.min(tmax, t))); cur.setAttribute('x1', cx); cur.setAttribute('x2', cx); };
}

function drawAccel(a, tmax) {
  const s = a.samples, g = a.threshold_g;
  const ax = (i) => s.map((p) => [p[0], p[i + 1]]);
  let lo = -2, hi = 2;
  for (const p of s) for (let i = 1; i < 4; i++) { lo = Math.min(lo, p[i] - 0.2); hi = Math.max(hi, p[i] + 0.2); }
  const t = Math.max(g[0], g[1], g[2]);
  return chart($('accel'), [{name: 'x', color: '#d33', points: ax(0)}, {name: 'y', color: '#3a3', points: ax(1)},
    {name: 'z', color: '#36c', points: ax(2)}], tmax, lo, hi,
    [{v: 0, color: '#999'}, {v: t, color: '#a00', label: 'impact: a change of ' + t.toFixed(2) + ' g'}, {v: -t, color: '#a00'}]);
}

// The track in a square box (equirectangular, scaled by the latitude), a marker for "now".
function drawTrack(tr) {
  const svg = $('track');
  svg.textContent = '';
  const p = tr.points;
  if (!p.length) return () => {};
  let a = Infinity, b = -Infinity, c = Infinity, d = -Infinity;
  for (const q of p) { a = Math.min(a, q[1]); b = Math.max(b, q[1]); c = Math.min(c, q[2]); d = Math.max(d, q[2]); }
  const k = Math.cos(((a + b) / 2) * Math.PI / 180), span = Math.max(b - a, (d - c) * k, 1e-5), S = 280 / span;
  const px = (q) => [10 + (q[2] - c) * k * S, 290 - (q[1] - a) * S];
  svg.append(el('svg:polyline', {points: p.map((q) => px(q).join(',')).join(' '), fill: 'none', stroke: '#36c',
    'stroke-width': 3, class: 'route'}));
  const [sx, sy] = px(p[0]);
  svg.append(el('svg:circle', {cx: sx, cy: sy, r: 4, fill: '#4a7'}));
  const m = el('svg:circle', {cx: sx, cy: sy, r: 7, fill: '#d33', stroke: '#fff', 'stroke-width': 2, class: 'marker'});
  svg.append(m);
  return (t) => {
    let i = 0;
    while (i + 1 < p.length && p[i + 1][0] <= t) i++;
    const [x, y] = px(p[i]);
    m.setAttribute('cx', x.toFixed(1));
    m.setAttribute('cy', y.toFixed(1));
  };
}

async function select(r) {
  for (const e of document.querySelectorAll('.rec')) e.classList.toggle('sel', e.dataset.name === r.name);
  $('view').hidden = false;
  $('title').textContent = r.start + ' · ' + r.kind + ' · ' + mmss(r.length_ms);
  const v = $('player');
  v.src = CGI + '?file=' + r.name + '.mp4';
  const links = $('links');
  links.textContent = '';
  const link = (text, q) => links.append(el('a', {href: CGI + '?' + q, download: ''}, text));
  link('video', 'file=' + r.name + '.mp4&dl=1');
  if (r.accel) link('acceleration CSV', 'export=accel&recording=' + r.name);
  if (r.gps) { link('GPX', 'export=gpx&recording=' + r.name); link('GeoJSON', 'export=geojson&recording=' + r.name); }
  link('day GPX', 'export=gpx&day=' + r.day);
  const tmax = Math.max(r.length_ms, 1000);
  const cursors = [];
  current = {rec: r, cursors};
  if (r.accel) {
    try { cursors.push(drawAccel(await getJSON('accel=' + r.name), tmax)); } catch (e) { $('accel').textContent = ''; }
  }
  $('gpsbox').hidden = !r.gps;
  $('nogps').hidden = !!r.gps;
  if (r.gps) {
    try {
      const tr = await getJSON('track=' + r.name);
      cursors.push(drawTrack(tr));
      cursors.push(chart($('speed'), [{name: 'speed', color: '#36c', points: tr.points.map((q) => [q[0], q[3]])}], tmax, 0,
        Math.max(20, ...tr.points.map((q) => q[3] + 10)), [{v: 0, color: '#999'}]));
    } catch (e) { $('track').textContent = ''; }
  }
  document.body.dataset.loaded = r.name;
}

// The page's state in the document, for a link's reader and for tests: where playback stands.
function note(k, v) { document.body.dataset[k] = v; }
$('player').addEventListener('timeupdate', () => {
  if (!current) return;
  const t = $('player').currentTime * 1000;
  for (const c of current.cursors) c(t);
  note('time', $('player').currentTime.toFixed(2));
});
$('player').addEventListener('seeked', () => note('seeked', $('player').currentTime.toFixed(2)));
$('player').addEventListener('error', () => note('error', 'video ' + ($('player').error || {}).code));

// A link to a recording: recordings.html#NAME, or #NAME@S to play it from S seconds on (muted, so
// that the browser lets it start by itself).
async function openLinked(recs) {
  const m = /^#(\d{8}_\d{6}_[NEPM])(?:@(\d+(?:\.\d+)?))?$/.exec(location.hash);
  const r = m && recs.find((x) => x.name === m[1]);
  if (!r) return;
  await select(r);
  if (m[2] === undefined) return;
  const v = $('player');
  v.muted = true;
  const go = () => { v.currentTime = +m[2]; v.play().catch((e) => note('error', e.message)); };
  if (v.readyState >= 1) go(); else v.addEventListener('loadedmetadata', go, {once: true});
}
load().then((recs) => {
  note('layout', getComputedStyle(document.querySelector('main')).flexDirection);
  note('listed', document.querySelectorAll('.rec').length);
  return openLinked(recs || []);
});
