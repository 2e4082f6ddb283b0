// kavelstation page: reads /api/status and /api/spots, shows the waterfall of
// the last cycle and marks a chosen spot on it. Read-only; every value from
// the station is set as text, never as markup.
'use strict';

const $ = (id) => document.getElementById(id);
let waterfall = null;   // waterfall description of the last status
let spots = [];         // rows shown, newest first
let chosen = 0;         // id of the spot whose position is marked

function text(id, v) { $(id).textContent = v; }
function fixed(v, d) { return v === null || v === undefined ? '–' : Number(v).toFixed(d); }
function utc(t) { return t ? new Date(t * 1000).toISOString().replace('.000Z', 'Z') : '–'; }

async function getJson(url) {
  const r = await fetch(url, { cache: 'no-store' });
  let body = null;
  try { body = await r.json(); } catch (e) { body = null; }
  if (!r.ok) throw new Error(body && body.error ? body.error : 'HTTP ' + r.status);
  return body;
}

function showStatus(s) {
  const st = s.station;
  text('station', [st.callsign, st.locator].filter(Boolean).join(' '));
  text('now', utc(s.now_utc));
  text('cycles', s.cycles);
  text('stored', s.spots_stored);
  text('reporting', st.reporting ? 'on' : 'off');
  text('peak', fixed(s.input.peak_dbfs, 1));
  text('rms', fixed(s.input.rms_dbfs, 1));
  const bar = $('meter-bar');
  const pct = Math.max(0, Math.min(100, (s.input.peak_dbfs + 60) / 60 * 100));
  bar.style.width = pct.toFixed(0) + '%';
  bar.className = s.input.peak_dbfs > -3 ? 'hot' : '';
  text('keyed', s.keyed.present
    ? 'present at ' + fixed(s.keyed.freq_hz, 1) + ' Hz (score ' + fixed(s.keyed.z, 1) + ')'
    : 'none');
  const tx = s.transmitter;
  text('tx-state', tx.state || '–');
  text('ptt', tx.ptt ? 'ON' : 'off');
  text('next-slot', tx.next_slot || '–');
  text('next-beacon', tx.next_beacon || '');
  if (s.waterfall && (!waterfall || s.waterfall.serial !== waterfall.serial)) {
    waterfall = s.waterfall;
    $('wf-img').src = waterfall.url;
    text('wf-caption', utc(waterfall.t0_utc) + ' to ' + utc(waterfall.t1_utc) + ', ' +
      fixed(waterfall.f_lo_hz, 0) + ' to ' + fixed(waterfall.f_hi_hz, 0) + ' Hz');
    markChosen();
  }
}

function cell(tr, v, num) {
  const td = document.createElement('td');
  td.textContent = v;
  if (num) td.className = 'num';
  tr.appendChild(td);
  return td;
}

function showSpots(list) {
  spots = list;
  const body = $('spot-rows');
  body.replaceChildren();
  for (const s of list) {
    const tr = document.createElement('tr');
    tr.id = 'spot-' + s.id;
    if (s.id === chosen) tr.className = 'chosen';
    const td = cell(tr, '');
    const a = document.createElement('a');
    a.href = '#spot-' + s.id;
    a.textContent = s.time;
    a.title = 'show its position in the waterfall';
    td.appendChild(a);
    cell(tr, s.callsign);
    cell(tr, s.protocol);
    cell(tr, s.submode);
    cell(tr, s.locator);
    cell(tr, fixed(s.audio_hz, 1), true);
    cell(tr, fixed(s.rf_hz, 0), true);
    cell(tr, fixed(s.snr_db, 1), true);
    cell(tr, fixed(s.drift_hz_s, 3), true);
    cell(tr, s.deep ? 'yes' : '');
    body.appendChild(tr);
  }
  text('spot-count', list.length + ' spot(s)');
}

// Marks the chosen spot's frame (start to end, around its carrier) on the picture.
function markChosen() {
  const mark = $('wf-mark');
  const s = spots.find((x) => x.id === chosen);
  if (!s || !waterfall) { mark.hidden = true; text('wf-note', ''); return; }
  const w = waterfall;
  if (s.t_end_utc < w.t0_utc || s.t_utc > w.t1_utc || s.audio_hz < w.f_lo_hz || s.audio_hz > w.f_hi_hz) {
    mark.hidden = true;
    text('wf-note', s.callsign + ' at ' + s.time + ' lies outside the current waterfall');
    return;
  }
  const img = $('wf-img');
  const k = img.clientWidth && w.width ? img.clientWidth / w.width : 1;
  const xOf = (t) => w.plot.x + (Math.max(w.t0_utc, Math.min(w.t1_utc, t)) - w.t0_utc) / (w.t1_utc - w.t0_utc) * w.plot.w;
  const yOf = (f) => w.plot.y + (w.f_hi_hz - f) / (w.f_hi_hz - w.f_lo_hz) * w.plot.h;
  const x0 = xOf(s.t_utc), x1 = xOf(s.t_end_utc);
  const y = yOf(s.audio_hz);
  mark.style.left = (x0 * k - 2).toFixed(1) + 'px';
  mark.style.width = Math.max(4, (x1 - x0) * k).toFixed(1) + 'px';
  mark.style.top = (y * k - 8).toFixed(1) + 'px';
  mark.style.height = '16px';
  mark.hidden = false;
  text('wf-note', s.callsign + ' ' + s.protocol + ' at ' + s.time + ', ' + fixed(s.audio_hz, 1) + ' Hz');
}

function choose() {
  const m = /^#spot-(\d+)$/.exec(location.hash);
  chosen = m ? Number(m[1]) : 0;
  for (const tr of $('spot-rows').children) tr.className = tr.id === 'spot-' + chosen ? 'chosen' : '';
  markChosen();
  if (chosen) $('waterfall').scrollIntoView();
}

function query() {
  const p = new URLSearchParams();
  const call = $('f-call').value.trim();
  const proto = $('f-protocol').value;
  const since = $('f-since').value.trim();
  const until = $('f-until').value.trim();
  if (call) p.set('call', call);
  if (proto) p.set('protocol', proto);
  if (since) p.set('since', since);
  if (until) p.set('until', until);
  p.set('limit', '100');
  return '/api/spots?' + p.toString();
}

async function refreshSpots() {
  try {
    const r = await getJson(query());
    text('f-error', '');
    showSpots(r.spots);
    markChosen();
  } catch (e) {
    text('f-error', e.message);
  }
}

async function refreshStatus() {
  try { showStatus(await getJson('/api/status')); } catch (e) { /* the next refresh tries again */ }
}

$('filter').addEventListener('submit', (ev) => { ev.preventDefault(); refreshSpots(); });
window.addEventListener('hashchange', choose);
$('wf-img').addEventListener('load', () => {
  $('wf-img').dataset.shown = String(waterfall ? waterfall.serial : 0);
  markChosen();
});
refreshStatus().then(refreshSpots).then(choose);
setInterval(refreshStatus, 5000);
setInterval(refreshSpots, 10000);
