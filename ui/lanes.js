// The lane control of a running transfer: − and + (applied once the user
// stops pressing), the count and where it came from, back to the default, and
// what a change did to the speed. Also the page's tooltips, which stay open
// although the cards are rebuilt on every snapshot: everything shown here is
// kept by job id and tooltip key, outside the elements.

import { el, btn } from './dom.js';
import * as view from './view.js';

export const LANES_SETTLE_MS = 1500;
const EFFECT_MEASURE_MS = 10000;
const EFFECT_SHOW_MS = 15000;
const SAMPLES_KEPT_MS = 60000;
const START_SKIPPED_MS = 2000;
const NOT_YET = 'You can change the count after Vantoro chooses the protocol.';

let page = null;
const pendingLanes = new Map(); // job id → { n, timer }
const recentRates = new Map(); // job id → [{ t, bps }]
const laneEffects = new Map(); // job id → measurement
let hoverTip = null;
let pinnedTip = null;
// The tip of a − or + just pressed: it would cover the card's progress line
// for the whole change, so it stays closed until the pointer or the focus
// moves on.
let quietTip = null;

const settings = () => page.snap?.settings ?? {};
const shownCount = (job) => view.lanesView(job, settings()).n;

function mean(samples) {
  if (samples.length === 0) return 0;
  return samples.reduce((sum, s) => sum + s.bps, 0) / samples.length;
}

function runningJob(id) {
  const job = (Array.isArray(page.snap?.jobs) ? page.snap.jobs : []).find((j) => j.id === id);
  return job && job.state === 'running' ? job : null;
}

function dropPending(id) {
  const entry = pendingLanes.get(id);
  if (entry) clearTimeout(entry.timer);
  pendingLanes.delete(id);
}

function measureFrom(job, now = Date.now()) {
  const before = (recentRates.get(job.id) ?? []).filter((s) => s.t >= now - EFFECT_MEASURE_MS);
  laneEffects.set(job.id, {
    fromN: shownCount(job), before: mean(before), route: job.route, asked: now,
    seen: false, since: null, text: '', until: null,
  });
}

function applyLanes(id) {
  const entry = pendingLanes.get(id);
  pendingLanes.delete(id);
  const job = runningJob(id);
  if (!entry || !job || entry.n === shownCount(job)) {
    page.redraw();
    return;
  }
  measureFrom(job);
  // Not drawn again here: the card keeps the count asked for until the
  // core's next state shows the change under way, instead of the old count
  // in between.
  page.act('change_lanes', { job: id, lanes: entry.n });
}

function stepLanes(job, by, tip) {
  quietTip = tip;
  hoverTip = null;
  const shown = view.lanesView(job, settings(), pendingLanes.get(job.id)?.n);
  const n = Math.min(shown.most, Math.max(1, shown.n + by));
  dropPending(job.id);
  pendingLanes.set(job.id, { n, timer: setTimeout(() => applyLanes(job.id), LANES_SETTLE_MS) });
  page.redraw();
}

function resetLanes(job) {
  dropPending(job.id);
  measureFrom(job);
  page.redraw();
  page.act('change_lanes', { job: job.id, lanes: 0 });
}

/** Keeps the rates of running jobs and judges lane changes; once per new snapshot. */
export function noteRates(jobs, now) {
  const here = new Set();
  for (const job of jobs) {
    const id = job.id;
    here.add(id);
    if (job.state !== 'running') {
      recentRates.delete(id);
      dropPending(id);
      if (job.state !== 'paused') laneEffects.delete(id);
      continue;
    }
    let samples = recentRates.get(id) ?? [];
    if (job.rateBps > 0 && !job.lanesPending) {
      samples = [...samples, { t: now, bps: job.rateBps }].filter((s) => s.t >= now - SAMPLES_KEPT_MS);
      recentRates.set(id, samples);
    }
    const m = laneEffects.get(id);
    if (!m) continue;
    if (job.lanesPending) {
      m.seen = true;
    } else if (!m.seen && now - m.asked > EFFECT_MEASURE_MS) {
      laneEffects.delete(id);
    } else if (m.seen && m.since === null) {
      m.since = now;
    } else if (m.since !== null && !m.text && now - m.since >= EFFECT_MEASURE_MS) {
      // A route change says nothing about the lanes.
      const after = mean(samples.filter((s) => s.t >= m.since + START_SKIPPED_MS));
      const v = view.lanesView(job, settings());
      m.text = job.route === m.route ? view.lanesEffectText(v.n, v.unit, m.fromN, m.before, after) : '';
      m.until = now + EFFECT_SHOW_MS;
      if (!m.text) laneEffects.delete(id);
    } else if (m.until !== null && now > m.until) {
      laneEffects.delete(id);
    }
  }
  for (const map of [recentRates, laneEffects]) {
    for (const id of [...map.keys()]) if (!here.has(id)) map.delete(id);
  }
  for (const id of [...pendingLanes.keys()]) if (!here.has(id)) dropPending(id);
}

/** The judged effect of the last lane change, while it is shown. */
export function laneEffect(id) {
  return laneEffects.get(id)?.text ?? '';
}

// ---- tooltips ----

/** A trigger with its tooltip; key names it across redraws. */
export function tipped(key, text, trigger, { cls = '', before = [] } = {}) {
  const open = key !== quietTip && (key === hoverTip || key === pinnedTip);
  trigger.setAttribute('aria-describedby', `tip-${key}`);
  // One tooltip per trigger: this one.
  trigger.removeAttribute('data-label');
  trigger.removeAttribute('title');
  const quiet = key === quietTip ? ' quiet' : '';
  return el('span', { class: `tip-wrap${cls ? ` ${cls}` : ''}${open ? ' open' : ''}${quiet}`, 'data-tip': key },
    before, trigger, el('span', { class: 'tip', role: 'tooltip', id: `tip-${key}`, text }));
}

function syncTips() {
  for (const wrap of document.querySelectorAll('[data-tip]')) {
    const key = wrap.dataset.tip;
    wrap.classList.toggle('open', key !== quietTip && (key === hoverTip || key === pinnedTip));
    wrap.classList.toggle('quiet', key === quietTip);
    wrap.querySelector('[aria-expanded]')?.setAttribute('aria-expanded', String(key === pinnedTip));
  }
}

export function wireTips() {
  document.addEventListener('pointermove', (e) => {
    const key = e.target.closest?.('[data-tip]')?.dataset.tip ?? null;
    const quiet = key === quietTip ? quietTip : null;
    if (key === hoverTip && quiet === quietTip) return;
    hoverTip = key;
    quietTip = quiet;
    syncTips();
  });
  // Focus given back after a redraw lands in the same tip; anywhere else,
  // a quiet tip speaks again.
  document.addEventListener('focusin', (e) => {
    if (quietTip === null || e.target.closest?.('[data-tip]')?.dataset.tip === quietTip) return;
    quietTip = null;
    syncTips();
  });
  document.addEventListener('click', (e) => {
    if (pinnedTip === null || e.target.closest?.('[data-tip]')?.dataset.tip === pinnedTip) return;
    pinnedTip = null;
    syncTips();
  });
  document.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape' || (hoverTip === null && pinnedTip === null)) return;
    hoverTip = null;
    pinnedTip = null;
    syncTips();
  });
}

// ---- the control ----

/** The lane control of a running job's card. */
export function lanesControl(job) {
  const id = job.id;
  const key = (part) => `job-${id}-${part}`;
  const v = view.lanesView(job, settings(), pendingLanes.get(id)?.n);
  const Units = v.unit === 'connection' ? 'Connections' : 'Lanes';
  const units = `${v.unit}s`;

  const step = (dir) => {
    const up = dir === '+';
    const blocked = !v.adjustable || (up ? v.n >= v.most : v.n <= 1);
    const tipKey = key(up ? 'tip-up' : 'tip-down');
    const button = btn(up ? '+' : '−', 'ghost', () => {
      if (!blocked) stepLanes(job, up ? 1 : -1, tipKey);
    }, {
      key: key(up ? 'lanes-up' : 'lanes-down'),
      'aria-label': `${up ? 'More' : 'Fewer'} ${units}`,
      'aria-disabled': blocked ? 'true' : null,
    });
    return tipped(tipKey, v.adjustable ? view.lanesStepTip(dir, v.n, v.unit, v.most) : NOT_YET, button);
  };

  const aboutKey = key('tip-about');
  const info = btn(`About ${units}`, 'ghost', () => {
    pinnedTip = pinnedTip === aboutKey ? null : aboutKey;
    syncTips();
  }, { ico: 'info', only: true, key: key('lanes-info'), 'aria-expanded': String(pinnedTip === aboutKey) });

  return el('div', { class: 'lanes-control', role: 'group', 'aria-label': `${Units} for this transfer` },
    step('−'),
    tipped(key('tip-count'), v.tip, el('span', { class: 'lanes-count', text: v.label })),
    step('+'),
    tipped(aboutKey, v.tip, info, {
      cls: 'lanes-about',
      before: [
        v.badge ? el('span', { class: 'lanes-badge', text: v.badge }) : null,
        v.note ? el('span', { class: 'lanes-note', text: v.note }) : null,
      ],
    }),
    v.reset
      ? tipped(key('tip-reset'), v.resetTip, btn(v.reset, 'ghost', () => resetLanes(job), { key: key('lanes-reset') }))
      : null);
}

export function initLanes(p) {
  page = p;
}
