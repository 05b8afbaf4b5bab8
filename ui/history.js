// The history (finished and cancelled transfers, one line each, newest first,
// by day, searchable, 30 at a time), the selection of removable transfers by
// mouse and keyboard, the keys of the transfers view, and removal with its
// question.

import { el, icon, btn } from './dom.js';
import * as view from './view.js';
import { bytes } from './format.js';
import { jobCard, dirBadge } from './jobs.js';

const $ = (id) => document.getElementById(id);
const list = (v) => (Array.isArray(v) ? v : []);

const HISTORY_PAGE = 30;
// Clicks on these inside a row act on themselves, not on the row.
const NOT_THE_ROW = 'button, input, select, textarea, a, pre, .receipt, .file-rows';

let page = null;
export const selected = new Set();
let selecting = false;
let anchor = null;
let cursor = null;
let focusAfterRender = null;
let historyLimit = HISTORY_PAGE;
let historyQuery = '';

export const isSelecting = () => selecting;

export function jobById(id) {
  return list(page.snap?.jobs).find((job) => job.id === id) ?? null;
}

const rows = () => [...$('main').querySelectorAll('[data-job]')];
const idOf = (row) => Number(row.dataset.job);

/** The job ids of all rows and cards, in document order. */
export function rowIds() {
  return rows().map(idOf);
}

const canRemove = (id) => {
  const job = jobById(id);
  return Boolean(job) && view.removable(job);
};

/** Focuses a row: the list's one tab stop, scrolled into view as little as needed. */
export function focusRow(id, scroll = true) {
  const all = rows();
  const row = all.find((r) => idOf(r) === id);
  if (!row) return;
  for (const r of all) r.tabIndex = r === row ? 0 : -1;
  row.focus({ preventScroll: true });
  if (scroll) row.scrollIntoView({ block: 'nearest' });
  cursor = id;
}

export function focusCursor() {
  if (cursor !== null) focusRow(cursor);
}

/** A row asked to take the focus after this redraw, once. */
export function takeFocusRequest() {
  const id = focusAfterRender;
  focusAfterRender = null;
  return id;
}

/** After a redraw: the cursor's row is the list's tab stop, else the first. */
export function rovingFocus() {
  const all = rows();
  const current = all.find((row) => idOf(row) === cursor) ?? all[0];
  for (const row of all) row.tabIndex = row === current ? 0 : -1;
}

function toggle(id) {
  if (selected.has(id)) selected.delete(id);
  else selected.add(id);
}

function leaveSelection() {
  selecting = false;
  selected.clear();
}

function selectRange(ids, target) {
  selected.clear();
  for (const id of view.rangeOf(ids, anchor, target)) if (canRemove(id)) selected.add(id);
}

function selectAll() {
  selecting = true;
  const { active, history } = view.splitJobs(list(page.snap?.jobs));
  for (const job of [...active, ...history.filter((j) => view.matches(j, historyQuery))]) {
    if (view.removable(job)) selected.add(job.id);
  }
  page.redraw();
}

/** The selection box of a row or card, while selecting. */
export function pickBox(job) {
  if (!selecting || !view.removable(job)) return null;
  const id = job.id;
  return el('input', {
    type: 'checkbox',
    class: 'pick',
    'aria-label': `Select ${view.jobName(job)}`,
    'data-key': `pick-${id}`,
    checked: selected.has(id),
    onchange: () => {
      anchor = id;
      cursor = id;
      toggle(id);
      page.redraw();
    },
  });
}

// ---- removal ----

/** Removes jobs by id, asking first unless the user turned that off. */
export function requestRemove(ids, title) {
  const jobs = ids.map(jobById).filter((job) => job && view.removable(job));
  if (jobs.length === 0) return;
  const keep = jobs.map((job) => job.id);
  if (!page.asksBeforeRemoving) {
    removeJobs(keep);
    return;
  }
  const one = jobs.length === 1;
  let text = one
    ? 'This clears it from the list. Files that arrived stay where they are.'
    : 'This clears them from the list. Files that arrived stay where they are.';
  if (jobs.some((job) => job.state === 'paused' || job.state === 'failed')) {
    text += ' What an unfinished download already wrote stays too, and a new link continues it.';
  }
  const asked = title ?? (one ? `Remove “${view.jobName(jobs[0])}”?` : `Remove ${jobs.length} transfers?`);
  page.showConfirm(asked, text, () => removeJobs(keep));
}

function removeJobs(ids) {
  const order = rowIds();
  const gone = new Set(ids);
  let last = -1;
  order.forEach((id, i) => { if (gone.has(id)) last = i; });
  const target = order.slice(last + 1).find((id) => !gone.has(id))
    ?? order.filter((id) => !gone.has(id)).pop()
    ?? null;
  for (const id of ids) {
    selected.delete(id);
    page.expanded.delete(id);
  }
  if (selected.size === 0) selecting = false;
  cursor = target;
  focusAfterRender = target;
  page.redraw();
  page.act('remove_jobs', { jobs: ids });
}

function clearHistory() {
  const { history } = view.splitJobs(list(page.snap?.jobs));
  const n = history.length;
  requestRemove(history.map((job) => job.id),
    n === 1 ? 'Clear the history?' : `Clear all ${n} transfers from the history?`);
}

// ---- drawing ----

function badgeOf(job) {
  if (job.state === 'cancelled') return el('span', { class: 'badge', text: 'Canceled' });
  if (job.receive) {
    const delivery = view.deliveryStatus(job.receive, job.message);
    if (delivery.tone === 'error') return el('span', { class: 'badge bad', text: 'Needs a look' });
    if (['finishing', 'scanning'].includes(job.receive.stage)) return el('span', { class: 'badge', text: 'Delivering' });
    return el('span', { class: 'badge ok' }, icon('check', 12), 'Delivered');
  }
  if (job.verified) return el('span', { class: 'badge ok' }, icon('check', 12), 'Verified');
  return el('span', { class: 'badge ok', text: 'Done' });
}

function historyRow(job, now) {
  const t = job.ticket ?? {};
  const id = job.id;
  const key = (action) => `job-${id}-${action}`;
  const name = view.jobName(job);
  const where = job.receive
    ? `to ${view.sendTo(job.receive, t.host)}`
    : `${t.direction === 'download' ? 'from' : 'to'} ${t.host ?? ''}`;
  const meta = [where, job.state === 'done' ? bytes(job.done || t.size || 0) : ''].filter(Boolean).join(' · ');
  const showable = job.state === 'done' && !job.receive;
  return el('li', {
    class: `hrow ${job.state}${selected.has(id) ? ' is-selected' : ''}`,
    'data-job': id,
    'data-key': `job-${id}`,
    tabindex: -1,
    'aria-label': name,
  },
  pickBox(job),
  dirBadge(t.direction === 'download'),
  el('div', { class: 'hrow-main' },
    el('span', { class: 'name', title: t.remotePath, text: name }),
    el('span', { class: 'meta', text: meta })),
  badgeOf(job),
  el('span', { class: 'when', text: view.whenText(view.endedAt(job), now) }),
  el('div', { class: 'hrow-actions' },
    showable ? btn('Show in folder', 'ghost', () => page.act('show_in_folder', { job: id }), { ico: 'open', only: true, key: key('show') }) : null,
    btn('More', 'ghost', () => {
      page.expanded.add(id);
      page.redraw();
    }, { ico: 'chevronDown', only: true, key: key('expand') }),
    btn('Remove', 'ghost', () => requestRemove([id]), { ico: 'x', only: true, key: key('remove') })));
}

/** The history section, from the finished jobs in display order. */
export function renderHistory(history, now) {
  const matching = history.filter((job) => view.matches(job, historyQuery));
  const shown = matching.slice(0, historyLimit);
  const items = [];
  let group = null;
  for (const job of shown) {
    const day = view.dayGroup(view.endedAt(job), now);
    if (day !== group) {
      items.push(el('li', { class: 'group-label', role: 'presentation', text: day }));
      group = day;
    }
    items.push(page.expanded.has(job.id) ? jobCard(job, page) : historyRow(job, now));
  }
  $('history').replaceChildren(...items);
  $('history-count').textContent = history.length ? String(history.length) : '';
  $('history-search-wrap').hidden = history.length < 6 && historyQuery === '';
  $('history-none').hidden = !(matching.length === 0 && history.length > 0);
  const left = matching.length - shown.length;
  $('history-more').hidden = left <= 0;
  $('history-more').textContent = `Show ${Math.min(left, HISTORY_PAGE)} more`;
  $('history-keys').hidden = history.length < 4;
}

/** The selection toolbar and the Select button. */
export function renderSelection() {
  $('selection-bar').hidden = !selecting || page.settingsShown();
  const n = selected.size;
  $('selection-count').textContent = n ? `${n} selected` : 'Pick transfers to remove';
  $('selection-remove').disabled = n === 0;
  $('selection-remove-text').textContent = n ? ` Remove ${n}` : ' Remove';
  $('select-toggle').textContent = selecting ? 'Done' : 'Select';
  $('select-toggle').setAttribute('aria-pressed', String(selecting));
}

// ---- mouse and keys ----

function onRowClick(e) {
  const row = e.target.closest('[data-job]');
  if (!row || e.target.closest(NOT_THE_ROW)) return;
  const id = idOf(row);
  const removable = canRemove(id);
  // A range may end on a running card: only the removable jobs in it count.
  if (e.shiftKey) {
    selecting = true;
    if (anchor === null) anchor = cursor ?? id;
    selectRange(rowIds(), id);
    cursor = id;
    focusAfterRender = id;
    page.redraw();
  } else if ((e.ctrlKey || e.metaKey || selecting) && removable) {
    selecting = true;
    anchor = id;
    cursor = id;
    toggle(id);
    page.redraw();
  } else {
    anchor = id;
    focusRow(id, false);
  }
}

function moveCursor(step, extend) {
  const ids = rowIds();
  if (ids.length === 0) return;
  const at = ids.indexOf(cursor);
  const to = at < 0 ? (step > 0 ? 0 : ids.length - 1) : Math.min(ids.length - 1, Math.max(0, at + step));
  const target = ids[to];
  if (!extend) {
    focusRow(target);
    if (!selecting) anchor = target;
    return;
  }
  if (anchor === null || !ids.includes(anchor)) anchor = at >= 0 ? ids[at] : ids[0];
  selecting = true;
  selectRange(ids, target);
  cursor = target;
  focusAfterRender = target;
  page.redraw();
}

function onKey(e) {
  const dialog = page.dialogShown();
  if (dialog === 'confirm') {
    if (e.key === 'Escape') {
      e.preventDefault();
      $('confirm-no').click();
    }
    return;
  }
  if (dialog) return;
  if (page.settingsShown()) {
    if (e.key === 'Escape') {
      e.preventDefault();
      page.settingsBack();
    }
    return;
  }
  const t = e.target instanceof Element ? e.target : document.body;
  const typing = (t.tagName === 'INPUT' && t.type !== 'checkbox') || t.tagName === 'TEXTAREA';
  if (typing) {
    if (e.key === 'Escape' && t.id === 'history-search' && t.value) {
      e.preventDefault();
      t.value = '';
      historyQuery = '';
      historyLimit = HISTORY_PAGE;
      page.redraw();
    }
    return;
  }
  const row = $('main').contains(t) ? t.closest('[data-job]') : null;
  const onRow = row ? idOf(row) : null;
  const itself = row !== null && t === row;
  const mod = e.ctrlKey || e.metaKey;
  let handled = true;
  if ((e.key === 'ArrowDown' || e.key === 'ArrowUp') && !(t.tagName === 'BUTTON' && !row)) {
    moveCursor(e.key === 'ArrowDown' ? 1 : -1, e.shiftKey);
  } else if ((e.key === 'Home' || e.key === 'End') && row) {
    const ids = rowIds();
    focusRow(e.key === 'Home' ? ids[0] : ids[ids.length - 1]);
  } else if (e.key === ' ' && itself && canRemove(onRow)) {
    selecting = true;
    anchor = onRow;
    cursor = onRow;
    toggle(onRow);
    page.redraw();
  } else if (e.key === 'Enter' && itself && view.finished(jobById(onRow) ?? {})) {
    if (page.expanded.has(onRow)) page.expanded.delete(onRow);
    else page.expanded.add(onRow);
    page.redraw();
  } else if (e.key === 'Delete' || (e.key === 'Backspace' && t.tagName !== 'BUTTON')) {
    if (selected.size) requestRemove([...selected]);
    else if (row) requestRemove([onRow]);
    else handled = false;
  } else if (mod && (e.key === 'a' || e.key === 'A') && (row || selecting)) {
    selectAll();
  } else if (e.key === 'Escape' && (selecting || selected.size)) {
    leaveSelection();
    focusAfterRender = cursor;
    page.redraw();
  } else {
    handled = false;
  }
  if (handled) e.preventDefault();
}

export function wireHistory(p) {
  page = p;
  $('main').addEventListener('click', onRowClick);
  $('main').addEventListener('focusin', (e) => {
    const row = e.target.closest?.('[data-job]');
    if (row) cursor = idOf(row);
  });
  document.addEventListener('keydown', onKey);
  $('history-search').addEventListener('input', (e) => {
    historyQuery = e.target.value;
    historyLimit = HISTORY_PAGE;
    page.redraw();
  });
  $('history-more').addEventListener('click', () => {
    historyLimit += HISTORY_PAGE;
    page.redraw();
  });
  $('history-clear').addEventListener('click', clearHistory);
  $('select-toggle').addEventListener('click', () => {
    if (selecting) leaveSelection();
    else selecting = true;
    page.redraw();
  });
  $('selection-all').addEventListener('click', selectAll);
  $('selection-cancel').addEventListener('click', () => {
    leaveSelection();
    page.redraw();
  });
  $('selection-remove').addEventListener('click', () => requestRemove([...selected]));
}
