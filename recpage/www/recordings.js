// The recordings page: the card's days, one day's timeline and recordings, and the chosen
// recording's video with its seek bar (impact marked), frame step and rate, its acceleration, the
// change the camera judges impacts by, its speed and its track, all following the playback and all
// seeking it. Everything comes from the camera's own program, /cgi-bin/recpage, which asks for the
// camera's web login (the browser asks the user once and sends it with every request).
'use strict';
const CGI = '/cgi-bin/recpage';
const NS = 'http://www.w3.org/2000/svg';
const FPS = 30;       // the camera's frame rate: one frame step
const FINGER = 44;    // px: the least width of a mark to tap
const $ = (id) => document.getElementById(id);
let days = [], recs = [], current = null;

function el(tag, attrs, text) {
  const e = tag.startsWith('svg:') ? document.createElementNS(NS, tag.slice(4)) : document.createElement(tag);
  for (const k in attrs || {}) e.setAttribute(k, attrs[k]);
  if (text !== undefined) e.textContent = text;
  return e;
}
function mmss(ms, tenths) {
  const s = Math.max(0, ms) / 1000, m = Math.floor(s / 60), r = s - m * 60;
  return m + ':' + (tenths ? r.toFixed(1).padStart(4, '0') : String(Math.floor(r)).padStart(2, '0'));
}
function size(b) { return b > 1048576 ? (b / 1048576).toFixed(1) + ' MB' : Math.ceil(b / 1024) + ' kB'; }
function dayText(d) { return d.slice(0, 4) + '-' + d.slice(4, 6) + '-' + d.slice(6); }
function note(k, v) { document.body.dataset[k] = v; }
async function getJSON(q) {
  const r = await fetch(CGI + '?' + q);
  if (r.status === 401) throw new Error('the camera asks for its web login (reload the page to enter it)');
  if (!r.ok) throw new Error((await r.json().catch(() => ({}))).error || r.statusText);
  return r.json();
}
// Nice steps for axes: 1, 2, 5 times a power of ten, about `n` of them over `span`.
function step(span, n) {
  const raw = span / n, p = Math.pow(10, Math.floor(Math.log10(raw))), f = raw / p;
  return (f < 1.5 ? 1 : f < 3.5 ? 2 : f < 7.5 ? 5 : 10) * p;
}
function width(svg) { return Math.max(200, Math.round(svg.getBoundingClientRect().width)); }

// ---- Days, timeline, list ----

async function loadDay(day) {
  let list;
  try { list = await getJSON('list' + (day ? '&day=' + day : '')); } catch (e) {
    $('status').hidden = false;
    $('status').textContent = 'Cannot read the card: ' + e.message;
    note('error', e.message);
    return;
  }
  days = list.days;
  recs = list.recordings;
  $('status').hidden = days.length > 0;
  $('status').textContent = 'No recordings on the card.';
  $('daybar').hidden = !days.length;
  document.querySelector('main').hidden = !days.length;
  const sel = $('day');
  sel.textContent = '';
  for (const d of days) {
    const ev = d.event + d.parking + d.manual;
    sel.append(el('option', {value: d.day}, dayText(d.day) + ' · ' + (d.normal + ev) + ' recordings' +
      (ev ? ' · ' + ev + ' events' : '')));
  }
  sel.value = list.day;
  const i = days.findIndex((d) => d.day === list.day);
  $('prevday').disabled = i >= days.length - 1;
  $('nextday').disabled = i <= 0;
  const dx = $('dayexports');
  dx.textContent = 'This day: ';
  for (const [t, q] of [['GPX', 'export=gpx'], ['GeoJSON', 'export=geojson'], ['track CSV', 'export=csv'],
    ['acceleration CSV', 'export=accel'], ['event clips (ZIP)', 'events=' + list.day]])
    dx.append(el('a', {href: CGI + '?' + q + (q.startsWith('events') ? '' : '&day=' + list.day), download: '',
      'data-day-export': q.split('=')[0] === 'events' ? 'events' : q.split('=')[1]}, t), ' ');
  drawTimeline();
  drawList();
  note('day', list.day);
  note('listed', recs.length);
  if (!document.body.dataset.listedAt) note('listedAt', Math.round(performance.now()));  // ms from the page's start
  note('layout', getComputedStyle(document.querySelector('main')).flexDirection);
}

function minuteOf(r) { const t = r.start.slice(11).split(':').map(Number); return t[0] * 60 + t[1] + t[2] / 60; }

// The day from its first to its last recorded hour, recordings in lanes by kind; events drawn at
// least a finger wide. A tap plays what was recorded at that moment (an event from its impact).
function drawTimeline() {
  const svg = $('timeline'), W = width(svg), H = 72;
  svg.textContent = '';
  svg.setAttribute('viewBox', `0 0 ${W} ${H}`);
  if (!recs.length) return;
  let h0 = 24, h1 = 0;
  for (const r of recs) {
    h0 = Math.min(h0, Math.floor(minuteOf(r) / 60));
    h1 = Math.max(h1, Math.ceil((minuteOf(r) + Math.max(r.length_ms, 1000) / 60000) / 60));
  }
  h1 = Math.max(h1, h0 + 1);
  const L = 8, R = W - 8, x = (min) => L + (min - h0 * 60) / ((h1 - h0) * 60) * (R - L);
  // Ticks every 5 minutes to 6 hours, at least 64 px apart.
  const tick = [5, 10, 15, 30, 60, 120, 180, 360].find((m) => (R - L) / ((h1 - h0) * 60) * m >= 64) || 360;
  for (let m = h0 * 60; m <= h1 * 60; m += tick) {
    const hour = m % 60 === 0;
    svg.append(el('svg:line', {x1: x(m), x2: x(m), y1: 12, y2: H - 2, stroke: hour ? '#bbb' : '#e4e4e4'}));
    const label = String(Math.floor(m / 60) % 24).padStart(2, '0') + ':' + String(m % 60).padStart(2, '0');
    svg.append(el('svg:text', {x: Math.max(L, Math.min(x(m) - 15, R - 32)), y: 10, style: hour ? 'font-weight:700' : ''}, label));
  }
  const lane = {event: 14, manual: 14, parking: 34, normal: 54};
  const ordered = recs.slice().sort((a, b) => (a.kind === 'normal') - (b.kind === 'normal'));
  for (const r of ordered.reverse()) {
    const m = minuteOf(r), w = Math.max(2, x(m + Math.max(r.length_ms, 1000) / 60000) - x(m));
    const isEvent = r.kind !== 'normal';
    const ww = isEvent ? Math.max(FINGER, w) : w, xx = isEvent ? Math.max(L, Math.min(R - ww, x(m) + w / 2 - ww / 2)) : x(m);
    const mark = el('svg:rect', {x: xx.toFixed(1), y: lane[r.kind], width: ww.toFixed(1), height: 16, rx: isEvent ? 4 : 0,
      class: 'mark ' + r.kind, 'data-name': r.name, opacity: isEvent ? 0.85 : 1});
    mark.append(el('svg:title', {}, r.start.slice(11) + ' ' + r.kind));
    if (isEvent) mark.addEventListener('click', (e) => { e.stopPropagation(); select(r, {atImpact: true}); });
    svg.append(mark);
  }
  // A tap elsewhere: the normal recording that covers that moment, from there.
  svg.onclick = (e) => {
    const b = svg.getBoundingClientRect(), min = h0 * 60 + (e.clientX - b.left - L) / (R - L) * (h1 - h0) * 60;
    const r = recs.find((q) => q.kind === 'normal' && minuteOf(q) <= min && min < minuteOf(q) + Math.max(q.length_ms, 1000) / 60000) ||
      recs.reduce((best, q) => (!best || Math.abs(minuteOf(q) - min) < Math.abs(minuteOf(best) - min) ? q : best), null);
    if (r) select(r, {at: Math.max(0, (min - minuteOf(r)) * 60)});
  };
}

function drawList() {
  const box = $('list');
  box.textContent = '';
  for (const r of recs.slice().reverse()) {
    const row = el('div', {class: 'rec', 'data-name': r.name, 'data-kind': r.kind, 'data-length-ms': r.length_ms,
      'data-state': r.state, role: 'button', tabindex: 0});
    row.append(el('span', {class: 't'}, r.start.slice(11)), el('span', {class: 'badge ' + r.kind}, r.kind));
    if (r.state === 'recording') row.append(el('span', {class: 'badge recording'}, '● recording'));
    if (r.state === 'cut') row.append(el('span', {class: 'badge cut'}, 'not yet repaired'));
    row.append(el('small', {}, mmss(r.length_ms) + ' · ' + size(r.bytes)));
    row.addEventListener('click', () => select(r));
    box.append(row);
  }
  if (current) for (const e of box.querySelectorAll('.rec')) e.classList.toggle('sel', e.dataset.name === current.rec.name);
}

// ---- Charts ----

// A chart of series over [0, tmax] ms with axes and units; returns {cursor(t), at(t)}; a click or
// a drag seeks the video.
function chart(svg, o) {
  const W = width(svg), H = svg.getBoundingClientRect().height || 120;
  svg.textContent = '';
  svg.setAttribute('viewBox', `0 0 ${W} ${H}`);
  const L = 58, R = W - 6, T = 6, B = H - 18;
  svg.dataset.plotLeft = L;  // the plot's extent in px, for a reader of the page
  svg.dataset.plotRight = R;
  const x = (t) => L + (t / o.tmax) * (R - L), y = (v) => B - ((v - o.lo) / (o.hi - o.lo)) * (B - T);
  const ys = step(o.hi - o.lo, 4);
  for (let v = Math.ceil(o.lo / ys) * ys; v <= o.hi + 1e-9; v += ys) {
    svg.append(el('svg:line', {x1: L, x2: R, y1: y(v), y2: y(v), stroke: Math.abs(v) < 1e-9 ? '#999' : '#eee'}));
    svg.append(el('svg:text', {x: L - 4, y: y(v) + 4, 'text-anchor': 'end'}, +v.toFixed(2) + (o.unit ? ' ' + o.unit : '')));
  }
  const xs = step(o.tmax / 1000, Math.max(2, Math.floor((R - L) / 70)));
  for (let s = 0; s <= o.tmax / 1000 + 1e-9; s += xs) {
    svg.append(el('svg:line', {x1: x(s * 1000), x2: x(s * 1000), y1: B, y2: B + 4, stroke: '#999'}));
    svg.append(el('svg:text', {x: x(s * 1000), y: H - 3, 'text-anchor': 'middle'}, mmss(s * 1000)));
  }
  svg.append(el('svg:line', {x1: L, x2: R, y1: B, y2: B, stroke: '#999'}));
  (o.guides || []).forEach((g, i) => {
    svg.append(el('svg:line', {x1: L, x2: R, y1: y(g.v), y2: y(g.v), stroke: g.color, 'stroke-dasharray': '5 3', class: 'guide'}));
    // Labels of close lines apart: the first at the right end, the next at the middle.
    if (g.label) svg.append(el('svg:text', {x: i % 2 ? (L + R) / 2 : R - 4, y: y(g.v) - 3, 'text-anchor': 'end',
      style: 'font-weight:600;fill:' + g.color}, g.label));
  });
  for (const s of o.series) {
    const pts = s.points.map((p) => x(p[0]).toFixed(1) + ',' + y(p[1]).toFixed(1)).join(' ');
    svg.append(el('svg:polyline', {points: pts, fill: 'none', stroke: s.color, 'stroke-width': 1.3, class: 'series', 'data-series': s.name}));
  }
  const cur = el('svg:line', {x1: L, x2: L, y1: T, y2: B, stroke: '#000', 'stroke-width': 1.5, class: 'cursor'});
  svg.append(cur);
  seekOnDrag(svg, (cx) => ((cx - L) / (R - L)) * o.tmax);
  const at = (t) => o.series.map((s) => {
    let lo = 0, hi = s.points.length - 1;
    if (hi < 0) return null;
    while (lo < hi) { const m = (lo + hi + 1) >> 1; if (s.points[m][0] <= t) lo = m; else hi = m - 1; }
    return {name: s.name, color: s.color, v: s.points[lo][1]};
  }).filter(Boolean);
  return {
    cursor: (t) => {
      const cx = x(Math.max(0, Math.min(o.tmax, t))).toFixed(1);
      cur.setAttribute('x1', cx); cur.setAttribute('x2', cx);
      const box = $(o.vals);
      box.textContent = '';
      for (const v of at(t)) {
        box.append(el('b', {style: 'color:' + v.color}, ' ' + v.name + ' '), v.v.toFixed(o.digits) + ' ' + o.unit);
      }
      box.append(' at ' + mmss(t, true));
    },
  };
}

// Click or drag on `svg` seeks the video to toTime(x in the svg's own units).
function seekOnDrag(svg, toTime) {
  const go = (e) => {
    const b = svg.getBoundingClientRect(), vb = svg.viewBox.baseVal;
    seekTo(toTime(((e.clientX - b.left) / b.width) * vb.width) / 1000);
  };
  svg.onpointerdown = (e) => { svg.setPointerCapture(e.pointerId); go(e); };
  svg.onpointermove = (e) => { if (svg.hasPointerCapture(e.pointerId)) go(e); };
}

// The camera's judgement: a sample is an impact when it differs from any of those of the window
// before it by more than the axis's threshold. Returns the change series and the first impact (ms).
function changes(a) {
  const s = a.samples, n = Math.max(1, Math.round((a.window_ms || 2000) / 100));
  const out = [[], [], []];
  let impact = null;
  for (let i = 0; i < s.length; i++) {
    for (let k = 0; k < 3; k++) {
      let d = 0;
      for (let j = Math.max(0, i - n); j < i; j++) d = Math.max(d, Math.abs(s[i][k + 1] - s[j][k + 1]));
      out[k].push([s[i][0], d]);
      if (impact === null && d > a.threshold_g[k]) impact = s[i][0];
    }
  }
  return {series: out, impact};
}

function drawAccel(a, tmax) {
  const s = a.samples, g = a.threshold_g;
  let lo = -1.5, hi = 1.5;
  for (const p of s) for (let i = 1; i < 4; i++) { lo = Math.min(lo, p[i] - 0.2); hi = Math.max(hi, p[i] + 0.2); }
  const cols = ['#d33', '#3a3', '#36c'], names = ['x', 'y', 'z'];
  const acc = chart($('accel'), {series: names.map((n, i) => ({name: n, color: cols[i], points: s.map((p) => [p[0], p[i + 1]])})),
    tmax, lo, hi, unit: 'g', digits: 2, vals: 'accelvals'});
  const c = changes(a);
  let top = Math.max(...g) * 1.3;
  for (const ser of c.series) for (const p of ser) top = Math.max(top, p[1] * 1.1);
  const guides = g[1] === g[2] && g[0] !== g[1]
    ? [{v: g[0], color: '#d33', label: 'impact x > ' + g[0].toFixed(2) + ' g'}, {v: g[1], color: '#a0a', label: 'impact y, z > ' + g[1].toFixed(2) + ' g'}]
    : [...new Set(g)].map((v) => ({v, color: '#a00', label: 'impact > ' + v.toFixed(2) + ' g'}));
  const jerk = chart($('jerk'), {series: names.map((n, i) => ({name: n, color: cols[i], points: c.series[i]})), tmax, lo: 0, hi: top,
    unit: 'g', digits: 2, vals: 'jerkvals', guides});
  $('window').textContent = ((a.window_ms || 2000) / 1000) + ' s';
  return {cursors: [acc.cursor, jerk.cursor], impact: c.impact};
}

// Metres between two positions (equirectangular, good over a drive's extent).
function metres(a, b) {
  const k = Math.cos(((a[1] + b[1]) / 2) * Math.PI / 180) * 111320;
  return Math.hypot((b[2] - a[2]) * k, (b[1] - a[1]) * 110540);
}
function speedColour(v, max) {
  const f = Math.max(0, Math.min(1, v / max));
  return `hsl(${(240 - 240 * f).toFixed(0)},75%,45%)`;  // blue when slow, red when fast
}

// The track: speed-coloured, with start and end, north, a scale and a marker for the playback.
function drawTrack(tr) {
  const svg = $('track'), S = width(svg);
  svg.textContent = '';
  svg.setAttribute('viewBox', `0 0 ${S} ${S}`);
  const p = tr.points;
  if (!p.length) { $('trackinfo').textContent = '(no position with a fix)'; return () => {}; }
  let a = Infinity, b = -Infinity, c = Infinity, d = -Infinity, dist = 0, vmax = 20;
  for (let i = 0; i < p.length; i++) {
    const q = p[i];
    a = Math.min(a, q[1]); b = Math.max(b, q[1]); c = Math.min(c, q[2]); d = Math.max(d, q[2]);
    vmax = Math.max(vmax, q[3]);
    if (i) dist += metres(p[i - 1], q);
  }
  const k = Math.cos(((a + b) / 2) * Math.PI / 180), pad = 28;
  const span = Math.max(b - a, (d - c) * k, 0.0005), sc = (S - 2 * pad) / span;
  const ox = pad + ((S - 2 * pad) - (d - c) * k * sc) / 2, oy = pad + ((S - 2 * pad) - (b - a) * sc) / 2;
  const px = (q) => [ox + (q[2] - c) * k * sc, S - oy - (q[1] - a) * sc];
  const route = el('svg:g', {class: 'route', 'data-points': p.length});
  for (let i = 1; i < p.length; i++) {
    const [x1, y1] = px(p[i - 1]), [x2, y2] = px(p[i]);
    route.append(el('svg:line', {x1: x1.toFixed(1), y1: y1.toFixed(1), x2: x2.toFixed(1), y2: y2.toFixed(1),
      stroke: speedColour((p[i - 1][3] + p[i][3]) / 2, vmax), 'stroke-width': 4, 'stroke-linecap': 'round'}));
  }
  svg.append(route);
  const [sx, sy] = px(p[0]), [ex, ey] = px(p[p.length - 1]);
  svg.append(el('svg:circle', {cx: sx, cy: sy, r: 7, fill: '#2a2', stroke: '#fff', 'stroke-width': 2, class: 'start'}));
  svg.append(el('svg:text', {x: sx + 9, y: sy - 6, style: 'font-weight:700;fill:#2a2'}, 'start'));
  svg.append(el('svg:rect', {x: ex - 6, y: ey - 6, width: 12, height: 12, fill: '#222', stroke: '#fff', 'stroke-width': 2, class: 'end'}));
  svg.append(el('svg:text', {x: ex + 9, y: ey + 14, style: 'font-weight:700'}, 'end'));
  // North and the scale.
  svg.append(el('svg:path', {d: `M${S - 18},8 l6,16 l-6,-4 l-6,4 z`, fill: '#333'}));
  svg.append(el('svg:text', {x: S - 18, y: 36, 'text-anchor': 'middle', style: 'font-weight:700'}, 'N'));
  const mPerPx = (span * 110540) / (S - 2 * pad), bar = step(mPerPx * S / 4, 1);
  const bw = bar / mPerPx;
  svg.append(el('svg:path', {d: `M8,${S - 10} v-5 M8,${S - 10} h${bw.toFixed(1)} v-5`, stroke: '#333', 'stroke-width': 2, fill: 'none', class: 'scale'}));
  svg.append(el('svg:text', {x: 8, y: S - 18}, bar >= 1000 ? bar / 1000 + ' km' : bar + ' m'));
  // The speed colours.
  for (let i = 0; i <= 4; i++) svg.append(el('svg:rect', {x: 8 + i * 14, y: 8, width: 14, height: 8, fill: speedColour(vmax * i / 4, vmax)}));
  svg.append(el('svg:text', {x: 8, y: 28}, '0–' + Math.round(vmax) + ' km/h'));
  const m = el('svg:circle', {cx: sx, cy: sy, r: 8, fill: '#d33', stroke: '#fff', 'stroke-width': 3, class: 'marker'});
  svg.append(m);
  const secs = (p[p.length - 1][0] - p[0][0]) / 1000;
  $('trackinfo').textContent = (dist >= 1000 ? (dist / 1000).toFixed(2) + ' km' : Math.round(dist) + ' m') + ' in ' + mmss(secs * 1000) +
    ', top ' + Math.round(vmax) + ' km/h';
  svg.onpointerdown = (e) => {
    const bb = svg.getBoundingClientRect(), X = (e.clientX - bb.left) / bb.width * S, Y = (e.clientY - bb.top) / bb.height * S;
    let best = 0, bd = Infinity;
    p.forEach((q, i) => { const [qx, qy] = px(q); const dd = (qx - X) ** 2 + (qy - Y) ** 2; if (dd < bd) { bd = dd; best = i; } });
    seekTo(Math.max(0, p[best][0]) / 1000);
  };
  svg.onpointermove = null;
  return (t) => {
    let lo = 0, hi = p.length - 1;
    while (lo < hi) { const mid = (lo + hi + 1) >> 1; if (p[mid][0] <= t) lo = mid; else hi = mid - 1; }
    const q = p[lo], [x, y] = px(q);
    m.setAttribute('cx', x.toFixed(1));
    m.setAttribute('cy', y.toFixed(1));
    const pos = $('posvals');
    pos.textContent = q[1].toFixed(5) + ', ' + q[2].toFixed(5) + ' · ' + q[3].toFixed(0) + ' km/h · ';
    pos.append(el('a', {href: `geo:${q[1].toFixed(6)},${q[2].toFixed(6)}?q=${q[1].toFixed(6)},${q[2].toFixed(6)}`, id: 'geo'}, 'open in the map app'));
  };
}

// ---- The chosen recording ----

function seekTo(s) {
  const v = $('player');
  if (!current) return;
  const max = current.rec.length_ms / 1000;
  s = Math.max(0, Math.min(max || s, s));
  if (current.playable) v.currentTime = s;
  follow(s * 1000);
}
function follow(t) {
  if (!current) return;
  for (const c of current.cursors) c(t);
  const len = Math.max(current.rec.length_ms, 1);
  $('done').style.width = Math.min(100, (t / len) * 100) + '%';
  $('clock').textContent = mmss(t, true) + ' / ' + mmss(len);
}

async function select(r, opt = {}) {
  for (const e of document.querySelectorAll('.rec')) e.classList.toggle('sel', e.dataset.name === r.name);
  $('view').hidden = false;
  $('title').textContent = dayText(r.day) + ' ' + r.start.slice(11) + ' · ' + r.kind + ' · ' + mmss(r.length_ms);
  const v = $('player'), playable = r.mp4 && r.state === 'whole';
  current = {rec: r, cursors: [], playable, impact: null, accel: null, track: null};
  note('loaded', '');
  delete document.body.dataset.seeked;
  v.removeAttribute('src');
  v.load();
  const notice = $('notice');
  notice.hidden = playable;
  notice.textContent = r.state === 'recording' ? '● Being recorded now: it plays once the camera has finished this file.'
    : r.state === 'cut' ? 'Cut off (a power cut or the card pulled) and not yet repaired: the camera repairs it in the background after it starts; then it plays here.'
      : 'No video for this recording.';
  if (playable) v.src = CGI + '?file=' + r.name + '.mp4';
  // On a phone the player is below the list: bring it into view.
  if (getComputedStyle(document.querySelector('main')).flexDirection === 'column')
    $('view').scrollIntoView({block: 'start', behavior: 'instant'});
  const links = $('links');
  links.textContent = '';
  const link = (text, q) => links.append(el('a', {href: CGI + '?' + q, download: ''}, text), ' ');
  if (playable) link('video', 'file=' + r.name + '.mp4&dl=1');
  if (r.accel) link('acceleration CSV', 'export=accel&recording=' + r.name);
  if (r.gps) { link('GPX', 'export=gpx&recording=' + r.name); link('GeoJSON', 'export=geojson&recording=' + r.name); link('track CSV', 'export=csv&recording=' + r.name); }
  $('nogps').hidden = !!r.gps;
  $('track').style.display = r.gps ? '' : 'none';
  const jobs = [];
  if (r.accel) jobs.push(getJSON('accel=' + r.name).then((a) => { current.accel = a; }).catch(() => {}));
  if (r.gps) jobs.push(getJSON('track=' + r.name).then((tr) => { current.track = tr; }).catch(() => {}));
  drawCharts();
  await Promise.all(jobs);
  if (current.rec !== r) return;
  drawCharts();
  follow(0);
  note('loaded', r.name);
  const start = opt.atImpact && current.impact !== null ? Math.max(0, current.impact / 1000 - 1) : opt.at;
  if (start !== undefined && playable) {
    v.muted = true;  // so that the browser lets it start without a further tap
    note('playFrom', start.toFixed(2));  // where a tap or a link asked the video to play from
    const go = () => { v.currentTime = start; v.play().catch((e) => note('error', e.message)); };
    if (v.readyState >= 1) go(); else v.addEventListener('loadedmetadata', go, {once: true});
  }
}

// The chosen recording's charts and track from the data it has so far (again at a new width).
function drawCharts() {
  const r = current.rec, tmax = Math.max(r.length_ms, 1000);
  current.cursors = [];
  current.impact = null;
  for (const m of document.querySelectorAll('#seek .impact')) m.remove();
  for (const id of ['accel', 'jerk', 'speed', 'track', 'accelvals', 'jerkvals', 'speedvals', 'posvals', 'trackinfo']) $(id).textContent = '';
  if (current.accel) {
    const d = drawAccel(current.accel, tmax);
    current.cursors.push(...d.cursors);
    current.impact = d.impact;
    if (d.impact !== null) {
      const mk = el('div', {class: 'impact', style: `left:${(d.impact / tmax) * 100}%`, 'data-ms': d.impact});
      mk.append(el('span', {}, 'impact'));
      $('seek').append(mk);
    }
  }
  if (current.track) {
    const tr = current.track;
    current.cursors.push(drawTrack(tr));
    current.cursors.push(chart($('speed'), {series: [{name: 'speed', color: '#36c', points: tr.points.map((q) => [q[0], q[3]])}], tmax,
      lo: 0, hi: step(Math.max(20, ...tr.points.map((q) => q[3])) * 1.15, 4) * 4, unit: 'km/h', digits: 0, vals: 'speedvals'}).cursor);
  }
}

// ---- Controls ----

const v = $('player');
v.addEventListener('timeupdate', () => { if (current) { follow(v.currentTime * 1000); note('time', v.currentTime.toFixed(2)); } });
v.addEventListener('seeked', () => { note('seeked', v.currentTime.toFixed(2)); if (current) follow(v.currentTime * 1000); });
v.addEventListener('play', () => { $('play').textContent = '❚❚'; });
v.addEventListener('pause', () => { $('play').textContent = '▶'; });
v.addEventListener('error', () => { if (v.getAttribute('src')) note('error', 'video ' + (v.error || {}).code); });
v.addEventListener('click', () => $('play').click());
$('play').onclick = () => { if (!current || !current.playable) return; if (v.paused) v.play(); else v.pause(); };
const frame = (n) => { if (!current || !current.playable) return; v.pause(); seekTo(v.currentTime + n / FPS); };
$('back').onclick = () => frame(-1);
$('fwd').onclick = () => frame(1);
$('rate').onchange = () => { v.playbackRate = +$('rate').value; };
(() => {
  const bar = $('seek');
  const go = (e) => { if (!current) return; const b = bar.getBoundingClientRect(); seekTo(((e.clientX - b.left) / b.width) * current.rec.length_ms / 1000); };
  bar.onpointerdown = (e) => { bar.setPointerCapture(e.pointerId); go(e); };
  bar.onpointermove = (e) => { if (bar.hasPointerCapture(e.pointerId)) go(e); };
})();
document.addEventListener('keydown', (e) => {
  if (e.target.tagName === 'SELECT') return;
  if (e.key === ',') frame(-1); else if (e.key === '.') frame(1);
  else if (e.key === ' ' && current) { e.preventDefault(); $('play').click(); }
});
$('day').onchange = () => loadDay($('day').value);
$('prevday').onclick = () => { const i = days.findIndex((d) => d.day === $('day').value); if (i < days.length - 1) loadDay(days[i + 1].day); };
$('nextday').onclick = () => { const i = days.findIndex((d) => d.day === $('day').value); if (i > 0) loadDay(days[i - 1].day); };
// A new width (a window resized, a scroll bar come or gone) redraws the timeline and the charts; a
// phone's toolbar changing the height does not.
let resized = 0, lastWidth = 0;
new ResizeObserver(() => {
  const w = Math.round($('timeline').getBoundingClientRect().width);
  if (!w || w === lastWidth) return;
  const first = !lastWidth;
  lastWidth = w;
  clearTimeout(resized);
  if (!first) resized = setTimeout(() => { drawTimeline(); if (current) { drawCharts(); follow(v.currentTime * 1000); } }, 150);
}).observe(document.body);
for (const a of document.querySelectorAll('#exports a')) a.href = CGI + '?export=' + a.dataset.export;

// A link to a recording: recordings.html#NAME, or #NAME@S to play it from S seconds on (muted, so
// that the browser lets it start by itself).
(async () => {
  const m = /^#(\d{8})(\d{6})?(?:_\d{6}_[NEPM])?/.exec(location.hash);
  const full = /^#(\d{8}_\d{6}_[NEPM])(?:@(\d+(?:\.\d+)?))?$/.exec(location.hash);
  await loadDay(m ? m[1] : '');
  const r = full && recs.find((x) => x.name === full[1]);
  if (r) await select(r, full[2] !== undefined ? {at: +full[2]} : {});
})();
