// The page's entry module: start-up, drawing the latest snapshot, focus kept
// across redraws, the notice line and the command calls. The page holds no
// transfer state of its own: it draws what the core sends and calls the core's
// commands through window.vantoro.

import * as view from './view.js';
import { jobCard } from './jobs.js';
import { offerCard } from './offers.js';

const bridge = window.vantoro;
const $ = (id) => document.getElementById(id);
const list = (v) => (Array.isArray(v) ? v : []);

const CONFIRM_REMOVE_KEY = 'vantoro.confirmRemove';
const darkQuery = window.matchMedia('(prefers-color-scheme: dark)');

// Display state: forgotten on reload, never sent except as command arguments.
let snap = null;
const openDetails = new Set();
const openFiles = new Set();
const expanded = new Set();
let selecting = false;
const selected = new Set();
let cursor = null;
let focusAfterRender = null;
let offersDrawn = null;
let offersShown = new Set();
const stepSeen = new Map();
let confirmRemove = true;

/** What the cards may read and call. */
const page = {
  act,
  redraw: () => render(),
  requestRemove,
  openDetails,
  openFiles,
  expanded,
  selected,
  stepSeen,
  get snap() { return snap; },
  get selecting() { return selecting; },
  get asksBeforeRemoving() { return confirmRemove; },
  get dark() { return darkQuery.matches; },
};

function errorText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}

/** Calls a command; a failure shows the core's text in the notice line. */
async function act(command, args = {}) {
  try {
    return await bridge.invoke(command, args);
  } catch (e) {
    showNotice(errorText(e));
    return undefined;
  }
}

function showNotice(text) {
  $('notice-text').textContent = text;
  $('notice').hidden = false;
}

/** Removal of finished or stopped transfers by id. */
function requestRemove(ids) {
  return act('remove_jobs', { jobs: ids });
}

function keepingFocus(draw) {
  const had = document.activeElement;
  const key = had?.dataset?.key;
  draw();
  if (focusAfterRender !== null) {
    const id = focusAfterRender;
    focusAfterRender = null;
    document.querySelector(`[data-key="job-${id}"]`)?.focus();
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

function renderHistory(history) {
  $('history-count').textContent = history.length ? String(history.length) : '';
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
  if (next) snap = next;
  if (!snap) return;
  if (snap.notice) showNotice(snap.notice);
  $('update-text').textContent = snap.update || '';
  $('update').hidden = !snap.update;

  const jobs = list(snap.jobs);
  const offers = list(snap.offers);
  forgetGone(jobs);
  followSteps(jobs, Date.now());

  keepingFocus(() => {
    renderOffers(offers);
    const { active, history } = view.splitJobs(jobs);
    $('active').replaceChildren(...active.map((job) => jobCard(job, page)));
    $('active-section').hidden = active.length === 0;
    $('active-head').hidden = history.length === 0;
    renderHistory(history);
    $('history-section').hidden = history.length === 0;
    $('history-section').classList.toggle('selecting', selecting);
    $('empty').hidden = jobs.length > 0 || offers.length > 0;
    $('main').classList.toggle('composing', offers.length > 0);

    const rows = [...$('main').querySelectorAll('[data-job]')];
    const current = rows.find((row) => row.dataset.job === String(cursor)) ?? rows[0];
    for (const row of rows) row.tabIndex = row === current ? 0 : -1;
  });

  $('welcome').hidden = snap.settings?.welcomed !== false;
}

function showQuit(count) {
  const n = typeof count === 'number' ? count : 1;
  $('quit-text').textContent = n === 1
    ? 'One transfer is still running or waiting its turn. If you quit, it pauses and you can continue it later with a new link.'
    : `${n} transfers are still running or waiting their turn. If you quit, they pause and you can continue them later with new links.`;
  $('quit').hidden = false;
}

function attachHandlers() {
  $('notice-close').addEventListener('click', () => {
    $('notice').hidden = true;
    act('dismiss_notice');
  });
  $('update-open').addEventListener('click', () => act('open_download'));
  $('update-close').addEventListener('click', () => {
    $('update').hidden = true;
    act('dismiss_update');
  });
  $('welcome-ok').addEventListener('click', () => act('welcomed'));
  $('quit-stay').addEventListener('click', () => { $('quit').hidden = true; });
  $('quit-go').addEventListener('click', () => act('quit'));

  // The one display preference kept across restarts: anything but "off" asks.
  try {
    confirmRemove = localStorage.getItem(CONFIRM_REMOVE_KEY) !== 'off';
    localStorage.setItem(CONFIRM_REMOVE_KEY, confirmRemove ? 'on' : 'off');
  } catch {
    confirmRemove = true;
  }
}

function stepTick() {
  // Only while a step runs: its clock moves even when the core sends nothing.
  if (list(snap?.jobs).some((job) => job.state === 'running' && job.step)) render();
}

async function boot() {
  attachHandlers();
  if (!bridge) return;
  // Listening before the first snapshot is fetched loses nothing published in between.
  await bridge.listen('state', (next) => render(next));
  await bridge.listen('confirm-quit', showQuit);
  let first = null;
  try {
    first = await bridge.invoke('snapshot', {});
  } catch {
    // Undrawn until the first state event.
  }
  if (first) render(first);
  setInterval(stepTick, 1000);
}

boot();
