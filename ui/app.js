// The page's entry module: start-up, drawing the latest snapshot, focus kept
// across redraws, the command calls and the one stored preference. The page
// holds no transfer state of its own: it draws what the core sends and calls
// the core's commands through window.vantoro.

import * as view from './view.js';
import { jobCard } from './jobs.js';
import { offerCard } from './offers.js';
import {
  errorText, showNotice, showConfirm, showQuit, dialogShown, renderLines, wireDialogs,
} from './dialogs.js';
import {
  selected, isSelecting, requestRemove, pickBox, focusRow, focusCursor, takeFocusRequest, rovingFocus,
  renderHistory, renderSelection, wireHistory,
} from './history.js';
import { lanesControl, laneEffect, noteRates, wireTips, initLanes } from './lanes.js';
import {
  buildSettings, renderSettings, settingsShown, settingsBack, fillAbout, checkUpdate,
} from './settings.js';

const bridge = window.vantoro;
const $ = (id) => document.getElementById(id);
const list = (v) => (Array.isArray(v) ? v : []);

const CONFIRM_REMOVE_KEY = 'vantoro.confirmRemove';
const darkQuery = window.matchMedia('(prefers-color-scheme: dark)');

// Display state: forgotten on reload, never sent except as command arguments.
// Selection, lanes, settings and servers keep theirs in their own modules.
let snap = null;
const openDetails = new Set();
const openFiles = new Set();
const expanded = new Set();
let offersDrawn = null;
let offersShown = new Set();
const stepSeen = new Map();
const phaseSeen = new Map();
let confirmRemove = true;

/** What the other modules may read and call. */
const page = {
  act,
  call: (command, args = {}) => bridge.invoke(command, args),
  redraw: () => render(),
  requestRemove,
  pickBox,
  lanesControl,
  laneEffect,
  showNotice,
  showConfirm,
  dialogShown,
  focusCursor,
  settingsShown,
  settingsBack,
  setAsksBeforeRemoving,
  openDetails,
  openFiles,
  expanded,
  selected,
  stepSeen,
  phaseSeen,
  get snap() { return snap; },
  get selecting() { return isSelecting(); },
  get asksBeforeRemoving() { return confirmRemove; },
  get dark() { return darkQuery.matches; },
};

/** Calls a command; a failure shows the core's text in the notice line. */
async function act(command, args = {}) {
  try {
    return await bridge.invoke(command, args);
  } catch (e) {
    showNotice(errorText(e));
    return undefined;
  }
}

/** The one display preference kept across restarts: anything but "off" asks. */
function setAsksBeforeRemoving(on) {
  confirmRemove = on;
  try {
    localStorage.setItem(CONFIRM_REMOVE_KEY, on ? 'on' : 'off');
  } catch {
    // Kept for this session only.
  }
  $('confirm-switch')?.setAttribute('aria-checked', String(on));
}

function keepingFocus(draw) {
  const had = document.activeElement;
  const key = had?.dataset?.key;
  draw();
  const asked = takeFocusRequest();
  if (asked !== null) {
    focusRow(asked);
    return;
  }
  if (key && !had.isConnected) {
    document.querySelector(`[data-key="${CSS.escape(key)}"]`)?.focus({ preventScroll: true });
  }
}

function renderOffers(offers) {
  // Rebuilt only when what the cards show changed (the offers, the colour
  // scheme, and the rule for files already there), so a card keeps its focus
  // and scroll while files are being picked.
  const drawn = JSON.stringify([offers, darkQuery.matches, snap.settings?.ifExists ?? null]);
  if (drawn === offersDrawn) return;
  offersDrawn = drawn;
  const cards = offers.map((offer) => {
    const card = offerCard(offer, page);
    if (!offersShown.has(offer.id)) card.classList.add('arriving');
    return card;
  });
  offersShown = new Set(offers.map((offer) => offer.id));
  $('offers').replaceChildren(...cards);
}

function followSteps(jobs, now) {
  const stepping = new Set();
  for (const job of jobs) {
    if (job.state === 'running' && job.step) {
      stepSeen.set(job.id, view.followStep(stepSeen.get(job.id), job.step, now));
      stepping.add(job.id);
    }
  }
  for (const id of [...stepSeen.keys()]) if (!stepping.has(id)) stepSeen.delete(id);
}

// When each running job's phase was first seen, for the waits it counts down.
function followPhases(jobs, now) {
  const phased = new Set();
  for (const job of jobs) {
    if (job.state !== 'running' || !job.phase) continue;
    if (phaseSeen.get(job.id)?.phase !== job.phase) phaseSeen.set(job.id, { phase: job.phase, at: now });
    phased.add(job.id);
  }
  for (const id of [...phaseSeen.keys()]) if (!phased.has(id)) phaseSeen.delete(id);
}

function forgetGone(jobs) {
  const ids = new Map(jobs.map((job) => [job.id, job]));
  for (const set of [openDetails, openFiles, expanded]) {
    for (const id of [...set]) if (!ids.has(id)) set.delete(id);
  }
  for (const id of [...selected]) {
    const job = ids.get(id);
    if (!job || !view.removable(job)) selected.delete(id);
  }
}

/** Draws a snapshot, or the one drawn last when none is given. */
function render(next) {
  const now = Date.now();
  if (next && next !== snap) {
    noteRates(list(next.jobs), now);
    snap = next;
  }
  if (!snap) return;
  renderLines(snap);

  const jobs = list(snap.jobs);
  const offers = list(snap.offers);
  forgetGone(jobs);
  followSteps(jobs, now);
  followPhases(jobs, now);

  keepingFocus(() => {
    renderOffers(offers);
    const { active, history } = view.splitJobs(jobs);
    $('active').replaceChildren(...active.map((job) => jobCard(job, page)));
    $('active-section').hidden = active.length === 0;
    $('active-head').hidden = history.length === 0;
    renderHistory(history, now);
    $('history-section').hidden = history.length === 0;
    $('history-section').classList.toggle('selecting', isSelecting());
    $('empty').hidden = jobs.length > 0 || offers.length > 0;
    $('main').classList.toggle('composing', offers.length > 0);
    rovingFocus();
  });
  renderSelection();
  renderSettings(snap.settings ?? {});
}

function readPreference() {
  let on = true;
  try {
    on = localStorage.getItem(CONFIRM_REMOVE_KEY) !== 'off';
  } catch {
    on = true;
  }
  setAsksBeforeRemoving(on);
}

function stepTick() {
  // Only while a step runs or a retry waits: their clocks move even when the
  // core sends nothing.
  const ticking = (job) => job.state === 'running' && (job.step || view.waitsToRetry(job.phase));
  if (list(snap?.jobs).some(ticking)) render();
}

async function boot() {
  initLanes(page);
  buildSettings(page);
  wireDialogs(page, bridge);
  wireHistory(page);
  wireTips();
  readPreference();
  if (!bridge) return;
  // Listening before the first snapshot is fetched loses nothing published in between.
  await bridge.listen('state', (next) => render(next));
  await bridge.listen('confirm-quit', showQuit);
  let first = null;
  try {
    first = await bridge.invoke('snapshot', {});
  } catch {
    // Undrawn until the first state event; the version and release lines stay empty.
  }
  setInterval(stepTick, 1000);
  if (!first) return;
  render(first);
  fillAbout();
  checkUpdate();
}

boot();
