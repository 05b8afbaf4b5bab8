// What the window decides from a snapshot before anything is drawn: names,
// order and groups, the lines under a transfer, the step of a stopped one,
// which branding may be used, the lane control's words and the summary of a
// saved server. Pure functions of snapshot records; the current time is
// passed in wherever a rule depends on it.

import { bytes, rate, grouped, baseName, limitText } from './format.js';

const STATE_ORDER = { running: 0, queued: 1, paused: 2, failed: 2, done: 3, cancelled: 3 };

const ROUTE_NAMES = { udp: 'Vantoro (UDP)', tcp: 'Vantoro (TCP)', https: 'HTTPS' };
const PROTOCOL_NAMES = { udp: 'Vantoro UDP', tcp: 'Vantoro TCP', https: 'HTTPS' };

const DAY_MS = 86400000;

const list = (v) => (Array.isArray(v) ? v : []);
const positive = (v) => typeof v === 'number' && v > 0;

/** "{n} {word}" with an "s" unless n is 1: "1 lane", "0 lanes", "4 connections". */
export function counted(n, word) {
  return `${grouped(n)} ${word}${n === 1 ? '' : 's'}`;
}

// ---- names and counts ----

export function countText(files) {
  return counted(Number.isFinite(files) ? files : 0, 'file');
}

export function joinPath(dir, name) {
  if (!dir) return name;
  const sep = dir.includes('\\') && !dir.includes('/') ? '\\' : '/';
  return dir.endsWith(sep) ? dir + name : dir + sep + name;
}

/** Where a folder upload lands: "root › a › b", or "the top folder". */
export function destination(ticket) {
  const parts = [ticket?.rootName, ...String(ticket?.remotePath ?? '').split('/')]
    .filter((part) => typeof part === 'string' && part !== '');
  return parts.length ? parts.join(' › ') : 'the top folder';
}

/** Whether a ticket names the file on the server: a last part after its slashes. */
export function namesFile(ticket) {
  return /[^/]/.test(String(ticket?.remotePath ?? ''));
}

/**
 * The name of one file's transfer: the ticket's, else, for an upload whose
 * ticket names no file, the chosen file's (shown only: the upload sends no
 * name, and the server files it under one of its own).
 */
export function fileName(ticket, local) {
  if (ticket?.fileName) return ticket.fileName;
  if (ticket?.direction === 'upload' && !namesFile(ticket)) return baseName(local ?? '');
  return ticket?.remotePath || '';
}

export function jobName(job) {
  if (job.receive) return job.receive.send?.name || 'Files';
  if (job.ticket?.folder) return destination(job.ticket);
  return fileName(job.ticket, job.local);
}

export function sendTo(receive, host) {
  const send = receive?.send;
  return send?.ownerName || send?.branding?.companyName || host;
}

// ---- order, groups and search ----

const stateRank = (job) => STATE_ORDER[job.state] ?? 3;
const num = (v) => (typeof v === 'number' ? v : 0);
const queueOrder = (a, b) => num(a.startedAt) - num(b.startedAt) || num(a.id) - num(b.id);

export function sortJobs(jobs) {
  return [...list(jobs)].sort((a, b) => {
    const byState = stateRank(a) - stateRank(b);
    if (byState) return byState;
    if (a.state === 'queued' && b.state === 'queued') return queueOrder(a, b);
    return queueOrder(b, a);
  });
}

export function finished(job) {
  return job.state === 'done' || job.state === 'cancelled';
}

export function removable(job) {
  return job.state !== 'running' && job.state !== 'queued';
}

export function splitJobs(jobs) {
  const sorted = sortJobs(jobs);
  return {
    active: sorted.filter((job) => !finished(job)),
    history: sorted.filter(finished),
  };
}

export function queuePosition(job, jobs) {
  if (job.state !== 'queued') return 0;
  const queue = list(jobs).filter((j) => j.state === 'queued').sort(queueOrder);
  return queue.findIndex((j) => j.id === job.id) + 1;
}

export function queuedText(position, mode, parallel = 1) {
  if (mode === 'now') return 'Starting…';
  if (position <= 1) {
    const running = parallel > 1 ? 'one of the transfers running now' : 'the transfer running now';
    return `Next in line. Starts by itself when ${running} finishes.`;
  }
  return `Number ${grouped(position)} in line. Starts by itself when the ones before it finish.`;
}

export function resumeQueues(jobs, mode, parallel = 1) {
  const running = list(jobs).filter((j) => j.state === 'running').length;
  return mode !== 'now' && running >= (parallel || 1);
}

export function endedAt(job) {
  return job.finishedAt || job.startedAt || 0;
}

function localMidnight(ms) {
  const d = new Date(ms);
  d.setHours(0, 0, 0, 0);
  return d.getTime();
}

export function dayGroup(unix, now) {
  // Rounded, so a day with a clock change still counts as one.
  const days = Math.round((localMidnight(now) - localMidnight(unix * 1000)) / DAY_MS);
  if (days <= 0) return 'Today';
  if (days === 1) return 'Yesterday';
  if (days <= 6) return 'This week';
  return 'Earlier';
}

const timeFmt = new Intl.DateTimeFormat(undefined, { hour: 'numeric', minute: '2-digit' });
const weekdayFmt = new Intl.DateTimeFormat(undefined, { weekday: 'short' });
const dayFmt = new Intl.DateTimeFormat(undefined, { month: 'short', day: 'numeric' });
const dayYearFmt = new Intl.DateTimeFormat(undefined, { month: 'short', day: 'numeric', year: 'numeric' });
const stampFmt = new Intl.DateTimeFormat(undefined, {
  year: 'numeric', month: 'short', day: 'numeric', hour: 'numeric', minute: '2-digit',
});

/** The local time of day of a Unix-seconds value: "2:14 PM". */
export function timeOfDay(unix) {
  return positive(unix) ? timeFmt.format(unix * 1000) : '';
}

export function whenText(unix, now) {
  if (!positive(unix)) return '';
  switch (dayGroup(unix, now)) {
    case 'Today': return timeOfDay(unix);
    case 'Yesterday': return 'Yesterday';
    case 'This week': return weekdayFmt.format(unix * 1000);
    default: {
      const sameYear = new Date(unix * 1000).getFullYear() === new Date(now).getFullYear();
      return (sameYear ? dayFmt : dayYearFmt).format(unix * 1000);
    }
  }
}

export function matches(job, query) {
  const q = String(query ?? '').trim().toLowerCase();
  if (!q) return true;
  const t = job.ticket ?? {};
  return [jobName(job), t.host, t.remotePath, t.fileName, job.local, job.receive?.send?.ownerName]
    .some((field) => typeof field === 'string' && field.toLowerCase().includes(q));
}

export function rangeOf(ids, anchor, target) {
  const to = ids.indexOf(target);
  if (to < 0) return [];
  const from = ids.indexOf(anchor);
  if (from < 0) return [target];
  return ids.slice(Math.min(from, to), Math.max(from, to) + 1);
}

export function dropTarget(offers) {
  const folders = list(offers).filter((offer) => offer.ticket?.folder);
  return folders.length ? folders[folders.length - 1] : null;
}

// ---- folder uploads and clashes ----

/** Per planned file its share of what moved: { path, size, pct }. */
export function fileShares(job) {
  const done = num(job.done);
  const over = job.state === 'done';
  let offset = num(job.leadBytes);
  return list(job.files).map((file) => {
    const size = num(file.size);
    let pct;
    if (size > 0) {
      const got = over ? size : Math.min(Math.max(done - offset, 0), size);
      pct = Math.floor((got * 100) / size);
    } else {
      pct = over || done >= offset ? 100 : 0;
    }
    offset += size;
    return { path: file.path, size, pct };
  });
}

function sideText(size, sizeText, ms, raw) {
  const parts = [];
  if (typeof size === 'number') parts.push(sizeText(size));
  if (ms !== null) parts.push(`changed ${stampFmt.format(ms)}`);
  else if (raw) parts.push(`changed ${raw}`);
  return parts.length ? parts.join(' · ') : 'Not shown';
}

/** Both sides of a file already there: { mine, theirs, newer }. */
export function clashSides(clash, size = bytes) {
  const mineMs = typeof clash.localModified === 'number' ? clash.localModified * 1000 : null;
  const parsed = clash.remoteModified ? Date.parse(clash.remoteModified) : NaN;
  const theirsMs = Number.isNaN(parsed) ? null : parsed;
  // A server date that cannot be read is still shown, as the server wrote it.
  const rawTheirs = theirsMs === null && typeof clash.remoteModified === 'string' ? clash.remoteModified : '';
  let newer = null;
  if (mineMs !== null && theirsMs !== null && mineMs !== theirsMs) newer = mineMs > theirsMs ? 'mine' : 'theirs';
  return {
    mine: sideText(clash.localBytes, size, mineMs, ''),
    theirs: sideText(clash.remoteBytes, size, theirsMs, rawTheirs),
    newer,
  };
}

const isDownload = (job) => job.ticket?.direction === 'download';

export function sameText(job) {
  const n = list(job.same).length;
  if (n === 0) return '';
  const t = job.ticket ?? {};
  if (isDownload(job)) {
    if (t.set) {
      return n === 1
        ? '1 file was already in that folder and identical, so it was not replaced.'
        : `${grouped(n)} files were already in that folder and identical, so they were not replaced.`;
    }
    return 'Already in that folder and identical, so it was not downloaded again.';
  }
  if (t.folder) {
    return n === 1
      ? '1 file was already on the server and identical, so it was not sent again.'
      : `${grouped(n)} files were already on the server and identical, so they were not sent again.`;
  }
  return 'Already on the server and identical, so it was not sent again.';
}

export function laterQuestion(job) {
  const clashes = list(job.clashes);
  if (!clashes.length || !list(job.later).length || job.firstDone) return '';
  if (job.state !== 'running' && job.state !== 'paused') return '';
  const what = clashes.length === 1
    ? 'a different file with this name'
    : `different files with ${grouped(clashes.length)} of these names`;
  const rest = job.state === 'running' ? 'Everything else is being sent now' : 'The rest is paused';
  return `The server already has ${what}. ${rest}; choose whenever you like.`;
}

export function laterText(job) {
  const later = list(job.later);
  if (job.state !== 'running' || !later.length || list(job.clashes).length) return '';
  if (job.comparing) {
    return `Comparing ${countText(later.length)} already on the server with yours while the rest is sent.`;
  }
  const replace = new Set(list(job.replace));
  const n = later.filter((p) => replace.has(p)).length;
  if (n === 0) return '';
  return n === 1
    ? '1 file already on the server is replaced once the rest is across.'
    : `${grouped(n)} files already on the server are replaced once the rest is across.`;
}

export function keptText(job) {
  const refused = list(job.notAllowed);
  if (refused.length === 1) return `You may not replace ${refused[0]} on the server, so it was kept as it is.`;
  if (refused.length > 1) {
    return `You may not replace ${grouped(refused.length)} of these files on the server, so they were kept as they are.`;
  }
  const t = job.ticket ?? {};
  const several = isDownload(job) ? t.set : t.folder;
  const keep = list(job.keep).length;
  if (!several || keep === 0) return '';
  const where = isDownload(job) ? 'in that folder' : 'on the server';
  return keep === 1
    ? `1 file already ${where} was kept as it is.`
    : `${grouped(keep)} files already ${where} were kept as they are.`;
}

// ---- the button of a stopped transfer ----

export function resumeText(word, hours) {
  const h = positive(hours) ? hours : 24;
  let span;
  if (h === 1) span = 'an hour';
  else if (h === 24) span = 'a day';
  else if (h % 24 === 0) span = `${grouped(h / 24)} days`;
  else span = `${grouped(h)} hours`;
  return `${word} continues with the same link, for up to ${span} after the transfer first started.`;
}

/** What the main button of a paused or failed transfer does: { action, label, hint }. */
export function nextStep(job) {
  const word = job.state === 'paused' ? 'Resume' : 'Retry';
  const folderUpload = Boolean(job.ticket?.folder);
  const choose = folderUpload ? 'Vantoro Desktop' : 'Open in Vantoro Desktop';
  if (job.resumableHere) {
    return { action: 'here', label: word, hint: resumeText(word, job.ticket?.resumeHours) };
  }
  if (job.receive) {
    return {
      action: null,
      label: word,
      hint: 'To send the rest, open the link again from the email or page you got it from, and choose Send with Vantoro Desktop.',
    };
  }
  if (job.retryAt && job.waitingForLink) {
    return {
      action: 'page',
      label: 'Open the page again',
      hint: `Waiting for the new link. On ${job.retryAt} in your browser, choose ${choose}, and this continues here by itself.`,
    };
  }
  if (job.retryAt) {
    const where = folderUpload
      ? 'the folder, with Upload ready'
      : 'the page this link came from, with the same files chosen';
    return {
      action: 'page',
      label: 'Get a new link',
      hint: `This link cannot be used again. Get a new link opens ${where}, on ${job.retryAt}. Choose ${choose} there, and this continues here by itself.`,
    };
  }
  // Without the link in hand: either the server no longer takes it, or
  // Vantoro was closed since, which keeps no link; the link may still work.
  const why = job.needsNewLink
    ? `This link cannot be used again. Paste a new link for ${jobName(job)} below`
    : `Vantoro does not keep links once it is closed. Paste the link for ${jobName(job)} below again, or a new one`;
  return { action: null, label: word, hint: `${why}, and it continues here from what already arrived.` };
}

/**
 * The sentence of a failed transfer. Where no Retry is offered (the link is
 * not in hand), its advice to choose Retry goes: the hint below it says how
 * to continue instead.
 */
export function failedText(job, next) {
  const text = job.message || 'The transfer stopped.';
  if (next?.action) return text;
  return text
    .replace(/,? then choose Retry( to continue)?\./g, '.')
    .replace(/ before you choose Retry\./g, '.')
    .replace(/ ?(Choose )?Retry [^.]*\./g, '')
    .trim();
}

// ---- lines of a running transfer ----

export function routeText(route, checking, httpsBeside) {
  const name = ROUTE_NAMES[route];
  if (!name) return '';
  if (route === 'udp' && positive(httpsBeside)) return `${name} · HTTPS assist`;
  if (route === 'https' && checking) return `${name} · choosing the fastest protocol`;
  return name;
}

export function stepPercent(step) {
  if (!step || !positive(step.total)) return null;
  return Math.min(100, Math.floor((num(step.done) * 100) / step.total));
}

function stepName(step, direction) {
  const download = direction === 'download';
  const there = download ? 'in the folder' : 'on the server';
  switch (step.kind) {
    case 'server': return "Checking the server's copy";
    case 'compare': return 'Comparing with your copy';
    case 'reuse':
      return positive(step.total) ? `Reusing ${bytes(step.total)} already ${there}` : `Reusing what is already ${there}`;
    case 'settle': return download ? 'Saving the file' : 'All sent. The server is saving the file';
    case 'verify': return download ? 'Verifying the file' : 'All sent. The server is verifying the file';
    default: return '';
  }
}

export function stepText(step, direction) {
  const name = stepName(step, direction);
  const pct = stepPercent(step);
  if (pct === null) return `${name}…`;
  return name ? `${name} · ${pct}%` : `${pct}%`;
}

/** The page's memory of a step: when it began and the first percent it gave. */
/**
 * A retry's wait, counted down from when the page first saw its note
 * (`seenAt`): the note names the whole wait and is not sent again while it
 * runs out.
 */
export function retryWait(phase, seenAt, now) {
  return String(phase ?? '').replace(RETRY_WAIT, (_, secs) => {
    const left = Number(secs) - Math.floor(Math.max(0, now - seenAt) / 1000);
    return left > 0 ? `starting again in ${grouped(left)} s` : 'starting again now';
  });
}

/** Whether a phase holds a retry's wait that the page counts down. */
export const waitsToRetry = (phase) => RETRY_WAIT.test(String(phase ?? ''));

const RETRY_WAIT = /starting again in (\d+) s\b/;

export function followStep(memory, step, now) {
  if (!step) return null;
  let mem = memory && memory.kind === step.kind ? memory : { kind: step.kind, since: now, first: null };
  const pct = stepPercent(step);
  if (pct !== null && !mem.first) mem = { ...mem, first: { at: now, pct } };
  return mem;
}

export function stepClock(memory, step, now) {
  const pct = stepPercent(step);
  const first = memory?.first;
  if (pct !== null && first && pct > first.pct && pct < 100) {
    const left = ((now - first.at) / (pct - first.pct)) * (100 - pct) / 1000;
    if (left < 60) return 'less than a minute left';
    const m = Math.round(left / 60);
    if (m < 60) return `about ${m} min left`;
    return `about ${grouped(Math.floor(m / 60))} h ${m % 60} min left`;
  }
  const s = Math.max(0, Math.floor((now - (memory?.since ?? now)) / 1000));
  if (s < 60) return `${s} s`;
  if (s < 3600) return `${Math.floor(s / 60)} min ${s % 60} s`;
  return `${grouped(Math.floor(s / 3600))} h ${Math.floor(s / 60) % 60} min`;
}

// ---- receive-portal sends ----

export function deliveryStatus(receive, message) {
  if (receive?.stage === 'finishing') return { text: 'Delivering: the server is taking the files in…', tone: '' };
  if (receive?.stage === 'scanning') return { text: 'Delivered. Checking for viruses…', tone: '' };
  const receipt = receive?.receipt;
  if (message && !receipt) return { text: message, tone: 'error' };
  if (!receipt) return { text: 'Delivered', tone: 'ok' };
  const files = countText(list(receipt.files).length);
  switch (receipt.scanState) {
    case 'blocked':
      return { text: 'The virus scan stopped a file, so it was not delivered. The others were.', tone: 'error' };
    case 'clean': return { text: `Delivered and checked · ${files}`, tone: 'ok' };
    case 'pending':
    case 'scanning':
      return { text: `Delivered · ${files}. The virus check is still running.`, tone: 'ok' };
    default: return { text: `Delivered · ${files}`, tone: 'ok' };
  }
}

export function scanWord(result) {
  switch (result) {
    case 'clean': return 'Checked';
    case 'blocked':
    case 'infected': return 'Not accepted';
    case 'pending':
    case 'scanning': return 'Checking';
    default: return '';
  }
}

const IMAGE_DATA = /^data:image\/(png|jpeg|gif|webp|svg\+xml);base64,/i;

/** A portal's logo, only ever as a data address of an image. */
export function logoFor(branding, dark) {
  const logo = dark && branding?.logoDark ? branding.logoDark : branding?.logo;
  return typeof logo === 'string' && IMAGE_DATA.test(logo) ? logo : '';
}

export function accentOf(branding) {
  const accent = branding?.accent;
  return typeof accent === 'string' && /^#[0-9a-f]{6}$/i.test(accent) ? accent : '';
}

// ---- the lane control ----
// The most lanes, the automatic counts and what one lane is counted on
// carrying are the core's: the settings record carries them as "laneRule".

const perLane = (rule) => limitText((rule?.bitsPerLane ?? 0) / 1e6);

/** The settings' lane choices: automatic, one, the automatic counts and the most. */
export function laneChoices(rule) {
  const counts = [1, rule?.newPath, rule?.streams, rule?.most].filter(positive);
  return [[0, 'Automatic'], ...[...new Set(counts)].sort((a, b) => a - b).map((n) => [n, String(n)])];
}

/** Every count a saved server may fix, after "As in Settings". */
export function serverLaneChoices(rule) {
  const most = positive(rule?.most) ? rule.most : 0;
  return [[0, 'As in Settings'], ...Array.from({ length: most }, (_, i) => [i + 1, String(i + 1)])];
}

/** The hint under the settings' lane choices. */
export function lanesHint(rule) {
  if (!positive(rule?.most)) return '';
  return `Parallel streams each transfer uses. Automatic starts with ${rule?.newPath} and uses more only on a connection that has carried more than about ${perLane(rule)}; below that, more lanes don't make a transfer faster. Vantoro TCP uses ${rule?.streams}, and HTTPS uses ${rule?.streams} connections. Choose ${rule?.most} for links faster than 25 Gbit/s. A change applies to transfers that start or continue after it; use − and + on a running transfer's card to change just that one.`;
}

const LANES_WHAT = 'Lanes are parallel streams that carry this transfer.';
const BADGES = { auto: 'Auto', settings: 'Settings', server: 'This server', card: 'This transfer' };

function lanesTip(job, ctx) {
  const { n, unit, https, choosing, from, reset, back, settingsLanes, rule } = ctx;
  if (choosing) {
    return `Vantoro is choosing the fastest protocol. It is using ${counted(n, unit)} now; you can change the count after the protocol is chosen.`;
  }
  if (https) {
    const kept = positive(job.lanes) ? ` You set ${n} for this transfer, and the count is kept if it moves.` : '';
    return `HTTPS carries this transfer over ${counted(n, 'parallel connection')}. Small transfers, and networks that block Vantoro’s faster route, stay on HTTPS.${kept}`;
  }
  if (from === 'card') {
    // With a change pending there is no reset to name, so its sentence goes.
    return reset
      ? `${LANES_WHAT} You set ${n} for this transfer. ${reset} goes back to ${back}.`
      : `${LANES_WHAT} You set ${n} for this transfer.`;
  }
  if (from === 'settings') {
    return `${LANES_WHAT} Settings uses ${settingsLanes} for every transfer. − and + change this transfer only.`;
  }
  if (from === 'server') {
    return `${LANES_WHAT} The settings saved for this server use ${n}. − and + change this transfer only.`;
  }
  const why = typeof job.lanesWhy === 'string' ? job.lanesWhy : '';
  if (why === 'tcp') {
    return `${LANES_WHAT} Vantoro (TCP) uses ${n}, because TCP needs several streams to fill a long-distance link.`;
  }
  if (why === 'new') {
    return `${LANES_WHAT} Vantoro chose ${n} because it hasn’t carried a transfer over this connection yet. It uses more only on a connection that has carried more than about ${perLane(rule)}; below that, more lanes don’t make it faster.`;
  }
  if (why.startsWith('history:')) {
    const last = rate(Number(why.slice('history:'.length)));
    const speed = last ? ` (${last})` : '';
    return `${LANES_WHAT} Vantoro chose ${n} from this connection’s last speed${speed}. More lanes help only above about ${perLane(rule)} per lane.`;
  }
  return `${LANES_WHAT} Vantoro chose ${n} for this connection. More lanes help only above about ${perLane(rule)} per lane.`;
}

/** What the lane control of a running transfer shows, given the snapshot's settings. */
export function lanesView(job, settings, pending) {
  const rule = settings?.laneRule;
  const setLanes = positive(settings?.lanes) ? settings.lanes : 0;
  const https = job.route === 'https' || job.lanesWhy === 'https';
  const unit = https ? 'connection' : 'lane';
  const choosing = !job.step && (!job.route || Boolean(job.checking));
  // Where the count comes from is the core's answer: card, server, settings or auto.
  const from = job.lanesFrom;
  const hasPending = pending !== undefined && pending !== null;
  const target = positive(job.lanes) ? job.lanes : setLanes;
  // While a change is on its way the count is the one asked for, never the
  // one it leaves; before the run reports its count, the count it starts with.
  const asked = job.lanesPending && positive(target) ? target : null;
  const n = hasPending ? pending : asked ?? [job.lanesRunning, job.lanes, setLanes, rule?.newPath].find(positive) ?? 0;
  let note = '';
  if (hasPending) note = 'applies in a moment';
  else if (job.lanesPending) note = target ? `Changing to ${counted(target, unit)}…` : 'Changing to automatic…';
  else if (choosing) note = 'Choosing protocol…';
  const badge = note && !choosing ? '' : BADGES[from] ?? '';
  const reset = positive(job.lanes) && !note && !choosing ? (setLanes ? `Reset to ${setLanes}` : 'Auto') : '';
  const back = setLanes ? `the ${counted(setLanes, 'lane')} Settings uses` : 'automatic lanes';
  let tip = lanesTip(job, { n, unit, https, choosing, from, reset, back, settingsLanes: setLanes, rule });
  if (!https && positive(job.httpsBeside)) {
    tip += ' HTTPS is also fetching the end of the file while these lanes send the start.';
  }
  return {
    n,
    most: positive(rule?.most) ? rule.most : n,
    unit,
    label: counted(n, unit),
    badge,
    note,
    reset,
    tip,
    adjustable: !choosing && !job.step,
    resetTip: `Go back to ${back} for this transfer. It restarts in a few seconds and keeps everything already received.`,
  };
}

/** The tooltip of the − ("-") or + ("+") button at n lanes, with the most a transfer may use. */
export function lanesStepTip(dir, n, unit, most) {
  if (dir === '+' && n >= most) return `${most} ${unit}s is the most a transfer can use.`;
  if (dir !== '+' && n <= 1) return `A transfer needs at least 1 ${unit}.`;
  const more = dir === '+' ? 'More' : 'Fewer';
  return `${more} ${unit}s for this transfer only. It restarts in a few seconds with the new count and keeps everything already received.`;
}

export function lanesEffectText(n, unit, fromN, before, after) {
  if (!positive(before) || !positive(after)) return '';
  if (Math.abs(after - before) < before * 0.05) {
    return `${counted(n, unit)}: about the same speed as with ${fromN}`;
  }
  return `${counted(n, unit)}: ${rate(after)} (was ${rate(before)} with ${fromN})`;
}

// ---- saved servers ----

export function serverSummary(server) {
  const parts = [PROTOCOL_NAMES[server.transport] ?? 'Protocol as in Settings'];
  if (positive(server.lanes)) parts.push(counted(server.lanes, 'lane'));
  else parts.push(`Lanes as in Settings${positive(server.lanesUsed) ? ` (${server.lanesUsed} last time)` : ''}`);
  if (positive(server.bestBps)) parts.push(rate(server.bestBps));
  return parts.join(' · ');
}

export function serverUpdates(server) {
  if (server.autoUpdate) {
    return 'Updates after a large transfer that is as fast or finds another route. Every route is still checked each time.';
  }
  const name = PROTOCOL_NAMES[server.transport];
  return name ? `Kept as set. Only ${name} is tried.` : 'Kept as set.';
}
