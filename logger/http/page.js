'use strict';
// The live page: tiles, trend charts and saved workbooks, kept up to date
// from the logger's event stream (/events).

const TrendMs = 10 * 60 * 1000;
const TrendStepMs = 1000;
const quantities = [
  { key: 'voltage_V', unit: 'V', chart: 'chart-v' },
  { key: 'current_mA', unit: 'mA', chart: 'chart-i' },
  { key: 'power_W', unit: 'W', chart: 'chart-p' },
];

let health = null;
const latest = new Map();  // address -> {values: [V, mA, W], time: ms}
const totals = new Map();  // address -> the energy fields of its latest reading or health
const trend = new Map();   // address -> [{t, v: [V, mA, W]}]
const earlier = new Map(); // the same, of the run before a restart, kept and marked
const books = [];          // [{name, size, time}], newest first
const events = [];         // [{time, text}], newest first
const charts = [];
let run = null;            // the run the stream last spoke of
let staleSince = null;     // when the stream dropped; null while live
let newRunAt = null;       // when another run took over

// A wall-clock time of the page's own day, as the terminal writes it: 14:07:09.
function clock(ms) {
  const d = new Date(ms);
  return [d.getHours(), d.getMinutes(), d.getSeconds()].map(n => String(n).padStart(2, '0')).join(':');
}

function sizeText(bytes) {
  if (bytes < 1024) return bytes + ' B';
  if (bytes < 1024 * 1024) return (bytes / 1024).toFixed(1) + ' KiB';
  return (bytes / 1024 / 1024).toFixed(1) + ' MiB';
}

// Three decimals and the unit, as the window shows a reading: 12.345V.
function thousandths(x) {
  const n = Math.round(x * 1000);
  const a = Math.abs(n);
  return (n < 0 ? '-' : '') + Math.floor(a / 1000) + '.' + String(a % 1000).padStart(3, '0');
}

function ageText(ms) {
  if (ms < 0) ms = 0;
  if (ms < 10000) return (ms / 1000).toFixed(1) + ' s';
  if (ms < 3600000) return Math.floor(ms / 1000) + ' s';
  return (ms / 3600000).toFixed(1) + ' h';
}

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

function colour(i) {
  return 'hsl(' + ((i * 137) % 360) + ', 65%, 42%)';
}

function addPoint(address, t, values) {
  let points = trend.get(address);
  if (!points) trend.set(address, points = []);
  if (points.length && t - points[points.length - 1].t < TrendStepMs) return;
  points.push({ t, v: values });
  while (points.length && points[0].t < t - TrendMs) points.shift();
}

function tile(m) {
  let t = document.getElementById('module-' + m.address);
  if (!t) {
    t = el('article', 'tile');
    t.id = 'module-' + m.address;
    const h = el('h3');
    h.append(el('span', '', 'Module ' + m.address), el('span', 'status'));
    const values = el('div', 'values');
    for (const q of quantities) values.append(el('span', 'q-' + q.unit));
    const meta = el('div', 'meta');
    meta.append(el('span', 'age'), el('span', 'counts'), el('span', 'energy'), el('span', 'lifetime'));
    t.append(h, values, meta);
    document.getElementById('tiles').append(t);
  }
  return t;
}

function renderTiles() {
  if (!health) return;
  const now = Date.now();
  for (const m of health.modules) {
    const t = tile(m);
    const last = latest.get(m.address);
    quantities.forEach((q, i) => {
      t.querySelector('.q-' + q.unit).textContent =
        last ? thousandths(last.values[i]) + q.unit : '-';
    });
    // The terminal table's words and counts.
    const status = !m.answering ? (m.backed_off ? 'no answer, backed off' : 'no answer') : 'answering';
    t.querySelector('.status').textContent = staleSince !== null ? 'no word' : status;
    t.classList.toggle('lost', !m.answering);
    t.classList.toggle('backedoff', !m.answering && m.backed_off);
    // What it shows is old once the stream is gone: said, never passed off as live.
    t.classList.toggle('stale', staleSince !== null);
    t.querySelector('.age').textContent = staleSince !== null
      ? 'no word from the logger since ' + clock(staleSince)
      : last ? ageText(now - last.time) + ' ago' : 'no reading yet';
    t.querySelector('.counts').textContent = m.good + ' good, ' + m.bad + ' bad, ' + m.missed + ' missed';
    renderTotals(t, totals.get(m.address) || m);
  }
}

// Wh and Ah as the readings carry them, to the figure's own precision.
function totalsText(wh, ah) {
  return wh.toFixed(wh < 10 ? 4 : 2) + ' Wh, ' + ah.toFixed(ah < 10 ? 5 : 3) + ' Ah';
}

function renderTotals(t, e) {
  const run = t.querySelector('.energy');
  const life = t.querySelector('.lifetime');
  if (e.energy_Wh === undefined) {
    run.textContent = '';
    life.textContent = '';
    return;
  }
  run.textContent = 'this run ' + totalsText(e.energy_Wh, e.charge_Ah);
  life.textContent = 'lifetime ' + totalsText(e.energy_total_Wh, e.charge_total_Ah) +
    ' since ' + new Date(Date.parse(e.totals_since)).toLocaleString() +
    (e.totals_restarted ? ' (started again from 0: ' + e.totals_restarted + ')' : '');
  life.classList.toggle('restarted', !!e.totals_restarted);
}

function renderBus() {
  if (!health) return;
  document.getElementById('port').textContent = health.port.name +
    (health.port.device && health.port.device !== health.port.name ? ' (' + health.port.device + ')' : '');
  const ps = document.getElementById('port-state');
  ps.textContent = health.port.open ? 'open' : 'lost' + (health.port.reason ? ': ' + health.port.reason : '');
  ps.className = health.port.open ? 'on' : 'off';
  document.getElementById('cycle').textContent =
    (health.cycle_ms === null ? '-' : health.cycle_ms.toFixed(1) + ' ms') + ' of ' + health.interval_ms + ' ms';
  document.getElementById('missed').textContent = String(health.cycles_missed);
  document.getElementById('spool').textContent =
    health.spool_readings === null ? 'no broker' : health.spool_readings + ' waiting, ' +
      (health.inflight_readings === null ? 0 : health.inflight_readings) + ' in flight';
  document.getElementById('version').textContent = health.version || '';
  document.getElementById('run-start').textContent = health.run_start || '-';
  const broker = document.getElementById('broker');
  broker.textContent = health.broker || 'off';
  broker.className = health.broker === 'connected' ? 'on' : health.broker === 'reconnecting' ? 'off' : '';
}

function renderRunNote() {
  const note = document.getElementById('run-note');
  note.hidden = newRunAt === null;
  if (newRunAt !== null)
    note.textContent = 'new run since ' + clock(newRunAt) +
      ': the logger started again; the charts keep the earlier run, dashed';
}

function renderEvents() {
  const list = document.getElementById('event-list');
  list.replaceChildren();
  if (!events.length) list.append(el('li', 'none', 'none yet'));
  for (const e of events) list.append(el('li', '', e.time + ' ' + e.text));
}

function loadBooks() {
  fetch('/api/workbooks', { credentials: 'same-origin' })
    .then(r => r.ok ? r.json() : Promise.reject(r.status))
    .then(list => { books.length = 0; books.push(...list); renderBooks(); })
    .catch(() => {});
}

function renderBooks() {
  const list = document.getElementById('book-list');
  list.replaceChildren();
  if (!books.length) list.append(el('li', 'none', 'none yet'));
  for (const b of books) {
    const li = el('li', 'book');
    const a = el('a', '', b.name);
    a.href = '/workbooks/' + encodeURIComponent(b.name);
    li.append(a, el('span', 'book-meta', sizeText(b.size) + ', ' + b.time));
    list.append(li);
  }
}

function makeCharts() {
  if (typeof Chart === 'undefined') {
    for (const q of quantities)
      document.getElementById(q.chart).replaceWith(el('p', 'none', 'no chart library on the logger (libjs-chart.js)'));
    return;
  }
  for (const q of quantities) {
    charts.push(new Chart(document.getElementById(q.chart), {
      type: 'line',
      data: { datasets: [] },
      options: {
        animation: false, responsive: true, maintainAspectRatio: false, parsing: false,
        normalized: true, spanGaps: false,
        elements: { point: { radius: 0 }, line: { borderWidth: 1.5 } },
        scales: {
          x: { type: 'linear', min: -TrendMs / 60000, max: 0, title: { display: true, text: 'minutes' } },
          y: { title: { display: true, text: q.unit } },
        },
        plugins: { legend: { position: 'bottom', labels: { boxWidth: 12 } } },
      },
    }));
  }
}

function renderCharts() {
  if (!charts.length || !health) return;
  const now = Date.now();
  charts.forEach((chart, qi) => {
    const sets = health.modules.map((m, i) => ({
      label: 'Module ' + m.address,
      borderColor: colour(i),
      backgroundColor: colour(i),
      data: (trend.get(m.address) || []).map(p => ({ x: (p.t - now) / 60000, y: p.v[qi] })),
    }));
    health.modules.forEach((m, i) => {
      const old = earlier.get(m.address);
      if (!old || !old.length) return;
      sets.push({
        label: 'Module ' + m.address + ' (earlier run)',
        borderColor: colour(i),
        backgroundColor: colour(i),
        borderDash: [4, 4],
        data: old.map(p => ({ x: (p.t - now) / 60000, y: p.v[qi] })),
      });
    });
    chart.data.datasets = sets;
    chart.update('none');
  });
}

function onHealth(h) {
  health = h;
  for (const m of h.modules) {
    if (m.time && !latest.has(m.address))
      latest.set(m.address, { values: [m.voltage_V, m.current_mA, m.power_W], time: Date.parse(m.time) });
  }
  renderBus();
  renderTiles();
}

function connect() {
  const live = document.getElementById('live');
  const source = new EventSource('/events');
  source.onopen = () => { live.textContent = 'live'; live.className = 'on'; };
  source.onerror = () => {
    live.textContent = 'reconnecting';
    live.className = 'off';
    if (staleSince === null) staleSince = Date.now();
    renderTiles();
  };
  source.addEventListener('snapshot', e => {
    const s = JSON.parse(e.data);
    staleSince = null;
    if (run !== null && s.run && s.run !== run) {
      // Another run: what the page saw of the last one stays, marked.
      newRunAt = Date.now();
      for (const [address, points] of trend) {
        const old = earlier.get(address) || [];
        earlier.set(address, old.concat(points).filter(p => p.t >= Date.now() - TrendMs));
      }
    }
    if (s.run) run = s.run;
    trend.clear();
    for (const [address, points] of Object.entries(s.trend))
      trend.set(Number(address), points.map(p => ({ t: p[0], v: [p[1] / 1000, p[2] / 1000, p[3] / 1000] })));
    books.length = 0;
    books.push(...s.workbooks);
    events.length = 0;
    events.push(...s.events.slice().reverse());
    latest.clear();
    totals.clear();
    onHealth(s.health);
    renderBooks();
    renderEvents();
    renderRunNote();
    renderCharts();
  });
  source.addEventListener('logged', e => {
    events.unshift(JSON.parse(e.data));
    if (events.length > 20) events.length = 20;
    renderEvents();
  });
  source.addEventListener('health', e => onHealth(JSON.parse(e.data)));
  source.addEventListener('reading', e => {
    const r = JSON.parse(e.data);
    if (r.run && run !== null && r.run !== run) return; // the next snapshot tells of it
    const t = Date.parse(r.time);
    const values = [r.voltage_V, r.current_mA, r.power_W];
    latest.set(r.address, { values, time: t });
    if (r.energy_Wh !== undefined) totals.set(r.address, r);
    addPoint(r.address, t, values);
    renderTiles();
  });
  source.addEventListener('workbook', () => loadBooks());
}

makeCharts();
connect();
setInterval(() => { renderTiles(); renderCharts(); }, 1000);
