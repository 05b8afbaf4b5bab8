// Transfer cards: one per job that still wants attention, rebuilt on every
// snapshot. Name, server, progress, the status line of its state, the buttons
// that act on it, and the questions, hints and lists that belong to it.

import { el, icon, btn } from './dom.js';
import * as view from './view.js';
import { bytes, rate, timeLeft, took, percent, amount } from './format.js';

const list = (v) => (Array.isArray(v) ? v : []);
const joinDot = (parts) => parts.filter(Boolean).join(' · ');

/** The files already there, each with both sides; names: [first side, second side]. */
export function clashList(clashes, names = ['Yours', 'On the server']) {
  return el('ul', { class: 'clashes', 'aria-label': 'Files already there' },
    clashes.map((clash) => {
      const sides = view.clashSides(clash, bytes);
      const side = (who, text, newer) => el('div', { class: 'clash-side' },
        el('span', { class: 'who', text: who }),
        el('span', { class: 'meta', text }),
        newer ? el('span', { class: 'badge', text: 'Newer' }) : null);
      return el('li', { class: 'clash-row' },
        el('div', { class: 'name mono', title: clash.path, text: clash.path }),
        side(names[0], sides.mine, sides.newer === 'mine'),
        side(names[1], sides.theirs, sides.newer === 'theirs'));
    }));
}

/** The direction badge of a card or history row. */
export function dirBadge(download) {
  return el('span', { class: `dir ${download ? 'down' : 'up'}`, role: 'img', 'aria-label': download ? 'Download' : 'Upload' },
    icon(download ? 'down' : 'up', 13));
}

function barPercent(job) {
  const size = job.ticket?.size;
  if (job.state === 'running' && job.step) {
    const pct = view.stepPercent(job.step);
    if (pct !== null) return { pct, indeterminate: false };
    // A step without a total: verifying and saving follow the data, the others cannot say.
    const data = ['verify', 'settle'].includes(job.step.kind) ? percent(size, job.done, false) : 0;
    return { pct: data, indeterminate: data === 0 };
  }
  return { pct: percent(size, job.done, job.state === 'done'), indeterminate: false };
}

function progressBar(job, name) {
  const { pct, indeterminate } = barPercent(job);
  const fill = el('div', { class: 'bar-fill' });
  fill.style.width = `${pct}%`;
  return el('div', {
    class: `bar-track ${job.state}${indeterminate ? ' indeterminate' : ''}`,
    role: 'progressbar',
    'aria-valuemin': 0,
    'aria-valuemax': 100,
    'aria-valuenow': indeterminate ? null : pct,
    'aria-label': `${name} progress`,
  }, fill);
}

function decisionButtons(job, page, key) {
  const clashes = list(job.clashes);
  const download = job.ticket?.direction === 'download';
  let yes;
  if (clashes.some((c) => c.checksumUnavailable)) yes = download ? 'Download and replace' : 'Send and replace';
  else yes = clashes.length === 1 ? 'Replace' : 'Replace all';
  const answer = (replace) => () => page.act('resolve_clashes', { job: job.id, replace });
  return [
    btn(yes, 'primary', answer(true), { key: key('replace'), small: false }),
    btn(download ? 'Keep yours' : "Keep the server's", 'secondary', answer(false), { key: key('keep'), small: false }),
  ];
}

function toggle(page, set, id, label, key) {
  const open = set.has(id);
  return btn(open ? `Hide ${label}` : `Show ${label}`, 'ghost link', () => {
    if (set.has(id)) set.delete(id);
    else set.add(id);
    page.redraw();
  }, { ico: open ? 'chevronUp' : 'chevronDown', key, 'aria-expanded': String(open) });
}

function receiptLines(job, page, key) {
  const receipt = job.receive?.receipt;
  const files = list(receipt?.files);
  const open = page.openFiles.has(job.id);
  const lines = [toggle(page, page.openFiles, job.id, 'receipt', key('files'))];
  if (open) {
    lines.push(el('ul', { class: 'receipt', 'aria-label': 'Receipt' }, files.map((f) => {
      const word = view.scanWord(f.scanResult);
      const sum = `BLAKE3 ${f.checksum ?? ''}`;
      return el('li', { class: 'receipt-row' },
        el('span', { class: 'name mono', title: f.path, text: f.path }),
        el('span', { class: `meta${word === 'Not accepted' ? ' bad' : ''}`, text: joinDot([bytes(f.bytes ?? 0), word]) }),
        el('span', { class: 'sum mono', title: sum, text: sum }));
    })));
    if (receipt.emailedTo) {
      lines.push(el('p', { class: 'hint', text: `A copy of this receipt was emailed to ${receipt.emailedTo}.` }));
    }
  }
  return lines;
}

function fileLines(job, page, key) {
  const lines = [toggle(page, page.openFiles, job.id, 'files', key('files'))];
  if (!page.openFiles.has(job.id)) return lines;
  const shares = view.fileShares(job);
  const rows = shares.map((share) => {
    const fill = el('div', { class: 'bar-fill' });
    fill.style.width = `${share.pct}%`;
    return el('li', { class: 'file-row' },
      el('span', { class: 'name mono', title: share.path, text: share.path }),
      el('span', { class: 'meta', text: share.pct >= 100 ? bytes(share.size) : `${share.pct}%` }),
      el('div', { class: `bar-track thin ${job.state}` }, fill));
  });
  const more = (job.fileCount ?? 0) - shares.length;
  if (more > 0) rows.push(el('li', { class: 'file-row more-files', text: `And ${view.countText(more)} more.` }));
  lines.push(el('ul', { class: 'file-rows', 'aria-label': 'Files' }, rows));
  return lines;
}

function runningStatus(job, page) {
  const t = job.ticket ?? {};
  if (job.step) {
    const clock = view.stepClock(page.stepSeen.get(job.id), job.step, Date.now());
    return el('div', { class: 'status', role: 'status' },
      el('span', { class: 'spinner' }),
      el('span', {}, view.stepText(job.step, t.direction), el('span', { 'aria-hidden': 'true', text: ` · ${clock}` })));
  }
  const done = job.done ?? 0;
  const reused = job.reused ?? 0;
  const parts = [amount(t.size, done)];
  if (reused > 0) parts.push(`${bytes(reused)} reused`);
  const effect = page.laneEffect(job.id);
  if (job.phase) {
    const now = Date.now();
    parts.push(view.retryWait(job.phase, page.phaseSeen?.get(job.id)?.at ?? now, now));
  }
  else if (effect) parts.push(effect);
  else {
    if (job.rateBps > 0) parts.push(rate(job.rateBps));
    parts.push(timeLeft(t.size, done, job.rateBps));
    if (done <= reused && !(job.rateBps > 0)) parts.push('Connecting');
  }
  // One text, so a long line wraps between its words, never after the percentage alone.
  return el('div', { class: 'status' }, el('span', {},
    el('span', { class: 'pct', text: `${percent(t.size, done, false)}%` }),
    ` · ${joinDot(parts)}`));
}

function doneBytes(job) {
  return bytes(job.done || job.ticket?.size || 0);
}

/** The transfer card of a job. */
export function jobCard(job, page) {
  const snap = page.snap ?? {};
  const jobs = list(snap.jobs);
  const settings = snap.settings ?? {};
  const t = job.ticket ?? {};
  const id = job.id;
  const key = (action) => `job-${id}-${action}`;
  const name = view.jobName(job);
  const download = t.direction === 'download';
  const clashes = list(job.clashes);
  const question = view.laterQuestion(job);
  const asking = job.state === 'paused' && clashes.length > 0 && !question;
  const next = ['paused', 'failed'].includes(job.state) ? view.nextStep(job) : null;
  const requeue = job.state === 'paused' && !asking && next?.action === 'here'
    && view.resumeQueues(jobs, settings.startMode, settings.parallel);
  const portal = Boolean(job.receive);

  const act = (command, extra = {}) => () => page.act(command, { job: id, ...extra });
  const pauseBtn = () => btn('Pause', 'secondary', act('pause'), { ico: 'pause', key: key('pause'), small: false });
  const cancelBtn = () => btn('Cancel', 'ghost', act('cancel'), { key: key('cancel'), small: false });
  const removeBtn = () => btn('Remove', 'ghost', () => page.requestRemove([id]), { key: key('remove'), small: false });

  // 1. Title line and 2. server line.
  let count = '';
  if (t.folder && job.fileCount) count = view.countText(job.fileCount);
  else if (download && t.set && t.fileCount) count = view.countText(t.fileCount);
  const title = el('div', { class: 'job-title' },
    page.pickBox(job),
    dirBadge(download),
    el('span', { class: 'name', title: t.remotePath, text: name }),
    count ? el('span', { class: 'count', text: count }) : null);
  const route = job.state === 'running' ? view.routeText(job.route, job.checking, job.httpsBeside) : '';
  const host = el('div', { class: 'job-host' },
    portal ? `to ${view.sendTo(job.receive, t.host)} · ` : download ? 'from ' : 'to ',
    el('span', { class: 'mono', text: t.host }),
    route ? el('span', { class: 'job-route', text: ` · ${route}` }) : null);

  // 3. Progress, 4. status and buttons by state.
  const bar = job.state === 'failed' || job.state === 'cancelled' ? null : progressBar(job, name);
  let status;
  let buttons = [];
  if (job.state === 'running') {
    status = runningStatus(job, page);
    // Pause and Cancel keep together: a narrow card moves both under the lane control.
    buttons = [page.lanesControl(job), el('div', { class: 'actions-group' }, pauseBtn(), cancelBtn())];
  } else if (job.state === 'queued') {
    status = el('div', { class: 'status waiting', 'aria-live': 'polite' }, icon('clock', 14),
      el('span', { text: view.queuedText(view.queuePosition(job, jobs), settings.startMode, settings.parallel) }));
    buttons = [
      btn('Start now', 'primary', act('start_now'), { ico: 'play', key: key('start-now'), small: false }),
      pauseBtn(), cancelBtn(),
    ];
  } else if (job.state === 'done' && portal) {
    const delivery = view.deliveryStatus(job.receive, job.message);
    const delivering = ['finishing', 'scanning'].includes(job.receive.stage);
    status = el('div', { class: `status${delivery.tone ? ` ${delivery.tone}` : ''}`, 'aria-live': 'polite' },
      delivering ? el('span', { class: 'spinner' }) : null,
      delivery.tone === 'ok' ? icon('check', 14, 'tick') : null,
      el('span', { text: joinDot([delivery.text, doneBytes(job), took(job.movedSecs, job.movedBytes)]) }));
    buttons = delivering ? [] : [removeBtn()];
  } else if (job.state === 'done') {
    const parts = [job.verified ? 'Verified' : 'Done', doneBytes(job)];
    const reused = job.reused ?? 0;
    if (reused > 0) {
      const whole = job.done || t.size || 0;
      parts.push(`${bytes(reused)} reused, ${bytes(Math.max(0, whole - reused))} ${download ? 'downloaded' : 'sent'}`);
    }
    parts.push(took(job.movedSecs, job.movedBytes));
    status = el('div', { class: `status${job.verified ? ' ok' : ''}` }, icon('check', 14, 'tick'),
      el('span', { text: joinDot(parts) }));
    buttons = [
      btn('Show in folder', 'secondary', act('show_in_folder'), { ico: 'open', key: key('show'), small: false }),
      removeBtn(),
    ];
  } else if (asking) {
    status = el('div', { class: 'callout warn', role: 'alert' }, icon('alert'),
      el('span', { text: job.message || 'The server already has a different file with this name.' }));
    buttons = [...decisionButtons(job, page, key), cancelBtn()];
  } else if (job.state === 'paused') {
    status = el('div', { class: 'status', text: `Paused at ${amount(t.size, job.done ?? 0)}.` });
    if (next.action) {
      buttons.push(btn(next.label, 'primary', act('resume'),
        { ico: next.action === 'here' ? 'play' : 'open', key: key('resume'), small: false }));
    }
    if (requeue) buttons.push(btn('Start now', 'secondary', act('start_now'), { key: key('start-now'), small: false }));
    buttons.push(cancelBtn(), removeBtn());
  } else if (job.state === 'failed') {
    status = el('div', { class: 'callout error', role: 'alert' }, icon('alert'),
      el('span', { text: view.failedText(job, next) }));
    if (job.blockedBy) {
      buttons.push(btn(job.blockedBy === 'server' ? 'Use Automatic for this server' : 'Use Automatic', 'primary',
        act('use_automatic'), { ico: 'retry', key: key('automatic'), small: false }));
    }
    if (next.action) {
      buttons.push(btn(next.label, job.blockedBy ? 'secondary' : 'primary', act('resume'),
        { ico: next.action === 'here' ? 'retry' : 'open', key: key('retry'), small: false }));
    }
    if (job.details) {
      const open = page.openDetails.has(id);
      buttons.push(btn(open ? 'Hide details' : 'Details', 'ghost', () => {
        if (open) page.openDetails.delete(id);
        else page.openDetails.add(id);
        page.redraw();
      }, { key: key('details'), small: false, 'aria-expanded': String(open) }));
    }
    buttons.push(removeBtn());
  } else {
    status = el('div', { class: 'status muted', text: job.message || 'Canceled' });
    buttons = [removeBtn()];
  }

  // 5. Extra lines.
  const extras = [];
  if (question) {
    extras.push(el('div', { class: 'later', role: 'group', 'aria-label': 'Files already on the server' },
      el('p', { class: 'later-text', 'aria-live': 'polite', text: question }),
      clashList(clashes),
      el('div', { class: 'later-actions actions' }, decisionButtons(job, page, key))));
  }
  if (asking) extras.push(clashList(clashes, download ? ['In this folder', 'New'] : ['Yours', 'On the server']));
  const later = view.laterText(job);
  if (later) extras.push(el('p', { class: 'hint', 'aria-live': 'polite', text: later }));
  if (job.state === 'done') {
    for (const text of [view.sameText(job), view.keptText(job)]) {
      if (text) extras.push(el('p', { class: 'hint', text }));
    }
    if (job.message && !portal) extras.push(el('p', { class: 'hint warn', text: job.message }));
  }
  if (job.state === 'paused' && !asking && job.message) extras.push(el('p', { class: 'hint', text: job.message }));
  if (requeue) {
    extras.push(el('p', {
      class: 'hint',
      'aria-live': 'polite',
      text: 'Resume puts it back in line, in its place. Start now starts it beside the transfer that is running.',
    }));
  } else if ((job.state === 'paused' && !asking) || job.state === 'failed') {
    extras.push(el('p', { class: 'hint', 'aria-live': 'polite', text: next.hint }));
  }
  if (list(job.receive?.receipt?.files).length > 0) extras.push(...receiptLines(job, page, key));
  else if (t.folder && list(job.files).length > 0 && job.state !== 'cancelled') extras.push(...fileLines(job, page, key));
  if (job.state === 'failed' && job.details && page.openDetails.has(id)) {
    extras.push(el('pre', { class: 'details mono', text: job.details }));
  }

  // 6. The buttons; a history row opened up can be closed again.
  if (page.expanded.has(id)) {
    buttons.push(btn('Collapse', 'ghost', () => {
      page.expanded.delete(id);
      page.redraw();
    }, { ico: 'chevronUp', only: true, key: key('expand'), small: false }));
  }

  return el('li', {
    class: `card job ${job.state}${page.selected.has(id) ? ' is-selected' : ''}`,
    'data-job': id,
    'data-key': `job-${id}`,
    tabindex: -1,
    'aria-label': name,
  }, title, host, bar, status, extras, buttons.length ? el('div', { class: 'actions' }, buttons) : null);
}
