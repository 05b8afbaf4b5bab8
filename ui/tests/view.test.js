import { test } from 'node:test';
import assert from 'node:assert/strict';
import './support/locale.js';
import * as v from '../view.js';
import { bytes } from '../format.js';
import { settings } from './support/states.js';

const RULE = settings().laneRule;

function table(fn, rows) {
  for (const [args, want] of rows) {
    assert.deepEqual(fn(...args), want, `${fn.name}(${args.map((a) => JSON.stringify(a)).join(', ')})`);
  }
}

const down = (more = {}) => ({ direction: 'download', host: 'files.example', remotePath: 'a/big.iso', fileName: 'big.iso', ...more });
const up = (more = {}) => ({ direction: 'upload', host: 'files.example', remotePath: 'in/report.pdf', fileName: 'report.pdf', ...more });
const folderUp = (more = {}) => up({ folder: true, rootName: 'Team', remotePath: 'q3/raw', fileName: '', ...more });

test('names and counts', () => {
  table(v.countText, [[[0], '0 files'], [[1], '1 file'], [[2], '2 files'], [[1204], '1,204 files']]);
  table(v.counted, [[[1, 'lane'], '1 lane'], [[0, 'lane'], '0 lanes'], [[4, 'connection'], '4 connections']]);
  table(v.joinPath, [
    [['C:\\Users\\me\\', 'a.txt'], 'C:\\Users\\me\\a.txt'],
    [['C:\\Users\\me', 'a.txt'], 'C:\\Users\\me\\a.txt'],
    [['/home/me', 'a.txt'], '/home/me/a.txt'],
    [['/home/me/', 'a.txt'], '/home/me/a.txt'],
    [['C:\\mixed/dir', 'a.txt'], 'C:\\mixed/dir/a.txt'],
    [['', 'a.txt'], 'a.txt'],
  ]);
  table(v.destination, [
    [[{ rootName: '', remotePath: '/' }], 'the top folder'],
    [[{}], 'the top folder'],
    [[{ rootName: 'Team', remotePath: '/q3//raw/' }], 'Team › q3 › raw'],
    [[{ remotePath: 'only' }], 'only'],
  ]);
  table(v.jobName, [
    [[{ ticket: up(), receive: { send: { name: 'Invoices' } } }], 'Invoices'],
    [[{ ticket: up(), receive: { send: {} } }], 'Files'],
    [[{ ticket: folderUp(), receive: null }], 'Team › q3 › raw'],
    [[{ ticket: down() }], 'big.iso'],
    [[{ ticket: down({ fileName: '' }) }], 'a/big.iso'],
    // A one-file upload whose link names no file goes by the chosen file.
    [[{ ticket: up({ remotePath: '', fileName: '' }), local: '/home/me/holiday.zip' }], 'holiday.zip'],
    [[{ ticket: up({ remotePath: '/', fileName: '' }), local: 'C:\\me\\holiday.zip' }], 'holiday.zip'],
    [[{ ticket: up({ remotePath: '', fileName: 'kept.zip' }), local: '/home/me/holiday.zip' }], 'kept.zip'],
    [[{ ticket: up({ remotePath: '', fileName: '' }), local: null }], ''],
    [[{ ticket: up({ fileName: '' }), local: '/home/me/holiday.zip' }], 'in/report.pdf'],
  ]);
  const branding = { companyName: 'Acme' };
  table(v.sendTo, [
    [[{ send: { ownerName: 'Ada', branding } }, 'h'], 'Ada'],
    [[{ send: { ownerName: '', branding } }, 'h'], 'Acme'],
    [[{ send: { branding: {} } }, 'h'], 'h'],
    [[null, 'h'], 'h'],
  ]);
});

test('sortJobs: running, the queue in starting order, then newest first', () => {
  const jobs = [
    { id: 1, state: 'done', startedAt: 50 },
    { id: 2, state: 'queued', startedAt: 10 },
    { id: 3, state: 'paused', startedAt: 20 },
    { id: 4, state: 'running', startedAt: 1 },
    { id: 5, state: 'queued', startedAt: 5 },
    { id: 6, state: 'failed', startedAt: 30 },
    { id: 7, state: 'cancelled', startedAt: 50 },
    { id: 8, state: 'queued', startedAt: 5 },
  ];
  const before = JSON.stringify(jobs);
  assert.deepEqual(v.sortJobs(jobs).map((j) => j.id), [4, 5, 8, 2, 6, 3, 7, 1]);
  assert.equal(JSON.stringify(jobs), before, 'the list given is left alone');
  const { active, history } = v.splitJobs(jobs);
  assert.deepEqual(active.map((j) => j.id), [4, 5, 8, 2, 6, 3]);
  assert.deepEqual(history.map((j) => j.id), [7, 1]);
  assert.deepEqual(v.splitJobs(undefined), { active: [], history: [] });
  assert.deepEqual(jobs.map((j) => v.queuePosition(j, jobs)), [0, 3, 0, 0, 1, 0, 0, 2]);
  assert.deepEqual(jobs.map((j) => [v.finished(j), v.removable(j)]), [
    [true, true], [false, false], [false, true], [false, false],
    [false, false], [false, true], [true, true], [false, false],
  ]);
});

test('queue lines and whether Resume only queues', () => {
  table(v.queuedText, [
    [[1, 'now', 1], 'Starting…'],
    [[7, 'now', 3], 'Starting…'],
    [[1, 'queue', 1], 'Next in line. Starts by itself when the transfer running now finishes.'],
    [[1, 'queue'], 'Next in line. Starts by itself when the transfer running now finishes.'],
    [[0, 'queue', 2], 'Next in line. Starts by itself when one of the transfers running now finishes.'],
    [[3, 'queue', 2], 'Number 3 in line. Starts by itself when the ones before it finish.'],
  ]);
  const running = [{ state: 'running' }, { state: 'running' }, { state: 'paused' }];
  table(v.resumeQueues, [
    [[running, 'queue', 2], true], [[running, 'queue', 3], false], [[running, 'now', 1], false],
    [[running, 'queue'], true], [[running, 'queue', 0], true], [[[], 'queue', 1], false],
  ]);
  table(v.endedAt, [[[{ finishedAt: 9, startedAt: 3 }], 9], [[{ startedAt: 3 }], 3], [[{}], 0]]);
});

test('day groups and short times in local time', () => {
  // Tuesday 2026-03-10 14:30 in New York, two days after the clocks moved forward.
  const now = new Date(2026, 2, 10, 14, 30).getTime();
  const at = (y, mo, d, h = 12, mi = 0) => new Date(y, mo, d, h, mi).getTime() / 1000;
  table(v.dayGroup, [
    [[at(2026, 2, 10, 0, 0), now], 'Today'],
    [[at(2026, 2, 11, 9), now], 'Today'],
    [[at(2026, 2, 9, 23, 59), now], 'Yesterday'],
    [[at(2026, 2, 8, 0, 30), now], 'This week'],
    [[at(2026, 2, 4), now], 'This week'],
    [[at(2026, 2, 3, 23, 59), now], 'Earlier'],
    [[at(2026, 2, 3, 0, 0), now], 'Earlier'],
  ]);
  table(v.whenText, [
    [[0, now], ''], [[undefined, now], ''],
    [[at(2026, 2, 10, 14, 5), now], '2:05 PM'],
    [[at(2026, 2, 9), now], 'Yesterday'],
    [[at(2026, 2, 5), now], 'Thu'],
    [[at(2026, 0, 3), now], 'Jan 3'],
    [[at(2025, 9, 3), now], 'Oct 3, 2025'],
  ]);
  assert.equal(v.timeOfDay(at(2026, 2, 10, 9, 7)), '9:07 AM');
});

test('search, Shift-click ranges and the drop target', () => {
  const job = {
    ticket: down({ host: 'Files.Example', remotePath: 'Video/Big.ISO' }),
    local: '/home/me/Downloads',
    receive: null,
  };
  const portal = { ticket: up(), receive: { send: { name: 'Drop', ownerName: 'Ada Lovelace' } } };
  table(v.matches, [
    [[job, ''], true], [[job, '   '], true], [[job, undefined], true],
    [[job, ' big.iso '], true], [[job, 'files.ex'], true], [[job, 'video/'], true],
    [[job, 'downloads'], true], [[job, 'nothing'], false],
    [[portal, 'lovelace'], true], [[portal, 'drop'], true],
  ]);
  const ids = [5, 3, 9, 1];
  table(v.rangeOf, [
    [[ids, 3, 1], [3, 9, 1]], [[ids, 1, 3], [3, 9, 1]], [[ids, 9, 9], [9]],
    [[ids, 42, 9], [9]], [[ids, 3, 42], []],
  ]);
  const offers = [{ id: 1, ticket: folderUp() }, { id: 2, ticket: down() }, { id: 3, ticket: folderUp() }, { id: 4, ticket: up() }];
  assert.equal(v.dropTarget(offers).id, 3);
  assert.equal(v.dropTarget([{ id: 2, ticket: down() }]), null);
  assert.equal(v.dropTarget([]), null);
});

test('fileShares: running offset from the lead bytes', () => {
  const files = [{ path: 'a', size: 100 }, { path: 'empty', size: 0 }, { path: 'b', size: 200 }];
  const shares = (done, state = 'running', leadBytes = 50) =>
    v.fileShares({ files, done, state, leadBytes }).map((s) => s.pct);
  assert.deepEqual(shares(0), [0, 0, 0]);
  assert.deepEqual(shares(49), [0, 0, 0], 'nothing counts before the lead bytes are passed');
  assert.deepEqual(shares(100), [50, 0, 0]);
  assert.deepEqual(shares(150), [100, 100, 0]);
  assert.deepEqual(shares(250), [100, 100, 50]);
  assert.deepEqual(shares(10000), [100, 100, 100]);
  assert.deepEqual(shares(0, 'done'), [100, 100, 100]);
  assert.deepEqual(v.fileShares({ files, done: 150, leadBytes: 50 })[2], { path: 'b', size: 200, pct: 0 });
  assert.deepEqual(v.fileShares({ done: 5 }), []);
});

test('clashSides: sizes, times of change and which is newer', () => {
  const size = (n) => `${n} bytes`;
  table(v.clashSides, [
    [[{ path: 'a', localBytes: 10, localModified: 1767225600 }, size],
      { mine: '10 bytes · changed Dec 31, 2025, 7:00 PM', theirs: 'Not shown', newer: null }],
    [[{ path: 'a', localBytes: 0, remoteBytes: 0 }, size],
      { mine: '0 bytes', theirs: '0 bytes', newer: null }],
    [[{ path: 'a' }, size], { mine: 'Not shown', theirs: 'Not shown', newer: null }],
    [[{ path: 'a', localModified: 1767225600, remoteBytes: 5, remoteModified: '2026-01-02T00:00:00Z' }, size],
      { mine: 'changed Dec 31, 2025, 7:00 PM', theirs: '5 bytes · changed Jan 1, 2026, 7:00 PM', newer: 'theirs' }],
    [[{ path: 'a', localModified: 1767400000, remoteModified: '2026-01-02T00:00:00Z' }, size],
      { mine: 'changed Jan 2, 2026, 7:26 PM', theirs: 'changed Jan 1, 2026, 7:00 PM', newer: 'mine' }],
    [[{ path: 'a', localModified: 1767312000, remoteModified: '2026-01-02T00:00:00Z' }, size],
      { mine: 'changed Jan 1, 2026, 7:00 PM', theirs: 'changed Jan 1, 2026, 7:00 PM', newer: null }],
    [[{ path: 'a', localModified: 1767312000, remoteModified: 'sometime' }, size],
      { mine: 'changed Jan 1, 2026, 7:00 PM', theirs: 'changed sometime', newer: null }],
  ]);
  assert.equal(v.clashSides({ localBytes: 1500 }).mine, bytes(1500), 'sizes default to the size format');
});

test('sentences after a transfer: identical, kept and refused files', () => {
  table(v.sameText, [
    [[{ ticket: down(), same: [] }], ''],
    [[{ ticket: down() }], ''],
    [[{ ticket: down({ set: true }), same: ['a'] }], '1 file was already in that folder and identical, so it was not replaced.'],
    [[{ ticket: down({ set: true }), same: ['a', 'b'] }], '2 files were already in that folder and identical, so they were not replaced.'],
    [[{ ticket: down(), same: ['big.iso'] }], 'Already in that folder and identical, so it was not downloaded again.'],
    [[{ ticket: up(), same: ['x'] }], 'Already on the server and identical, so it was not sent again.'],
    [[{ ticket: folderUp(), same: ['a'] }], '1 file was already on the server and identical, so it was not sent again.'],
    [[{ ticket: folderUp(), same: Array(1204).fill('a') }], '1,204 files were already on the server and identical, so they were not sent again.'],
  ]);
  table(v.keptText, [
    [[{ ticket: folderUp(), notAllowed: ['q3/<b>x</b>.txt'], keep: ['a'] }], 'You may not replace q3/<b>x</b>.txt on the server, so it was kept as it is.'],
    [[{ ticket: folderUp(), notAllowed: ['a', 'b'] }], 'You may not replace 2 of these files on the server, so they were kept as they are.'],
    [[{ ticket: folderUp(), keep: ['a'] }], '1 file already on the server was kept as it is.'],
    [[{ ticket: down({ set: true }), keep: ['a', 'b', 'c'] }], '3 files already in that folder were kept as they are.'],
    [[{ ticket: down(), keep: ['big.iso'] }], ''],
    [[{ ticket: up(), keep: ['report.pdf'] }], ''],
    [[{ ticket: folderUp(), keep: [] }], ''],
  ]);
});

test('the question and hint of a folder upload that goes on while asking', () => {
  const clash = { path: 'a' };
  const base = { ticket: folderUp(), clashes: [clash], later: ['a'], firstDone: false };
  table(v.laterQuestion, [
    [[{ ...base, state: 'running' }], 'The server already has a different file with this name. Everything else is being sent now; choose whenever you like.'],
    [[{ ...base, state: 'paused', clashes: [clash, clash, clash] }], 'The server already has different files with 3 of these names. The rest is paused; choose whenever you like.'],
    [[{ ...base, state: 'paused', firstDone: true }], ''],
    [[{ ...base, state: 'failed' }], ''],
    [[{ ...base, state: 'running', later: [] }], ''],
    [[{ ...base, state: 'running', clashes: [] }], ''],
  ]);
  const going = { ticket: folderUp(), state: 'running', clashes: [], later: ['a', 'b'], replace: [] };
  table(v.laterText, [
    [[{ ...going, comparing: true }], 'Comparing 2 files already on the server with yours while the rest is sent.'],
    [[{ ...going, comparing: true, later: ['a'] }], 'Comparing 1 file already on the server with yours while the rest is sent.'],
    [[{ ...going, replace: ['b', 'zz'] }], '1 file already on the server is replaced once the rest is across.'],
    [[{ ...going, replace: ['a', 'b'] }], '2 files already on the server are replaced once the rest is across.'],
    [[going], ''],
    [[{ ...going, state: 'paused', comparing: true }], ''],
    [[{ ...going, clashes: [clash], comparing: true }], ''],
  ]);
});

test('resumeText and the step of a stopped transfer', () => {
  table(v.resumeText, [
    [['Resume', 0], 'Resume continues with the same link, for up to a day after the transfer first started.'],
    [['Retry', undefined], 'Retry continues with the same link, for up to a day after the transfer first started.'],
    [['Resume', 1], 'Resume continues with the same link, for up to an hour after the transfer first started.'],
    [['Resume', 48], 'Resume continues with the same link, for up to 2 days after the transfer first started.'],
    [['Resume', 36], 'Resume continues with the same link, for up to 36 hours after the transfer first started.'],
  ]);
  const page = 'files.example/t/abc';
  table(v.nextStep, [
    [[{ state: 'paused', resumableHere: true, ticket: down({ resumeHours: 0 }) }],
      { action: 'here', label: 'Resume', hint: 'Resume continues with the same link, for up to a day after the transfer first started.' }],
    [[{ state: 'failed', resumableHere: true, ticket: down({ resumeHours: 72 }) }],
      { action: 'here', label: 'Retry', hint: 'Retry continues with the same link, for up to 3 days after the transfer first started.' }],
    [[{ state: 'paused', ticket: up(), receive: { send: {} }, retryAt: page }],
      { action: null, label: 'Resume', hint: 'To send the rest, open the link again from the email or page you got it from, and choose Send with Vantoro Desktop.' }],
    [[{ state: 'failed', ticket: down(), retryAt: page, waitingForLink: true }],
      { action: 'page', label: 'Open the page again', hint: `Waiting for the new link. On ${page} in your browser, choose Open in Vantoro Desktop, and this continues here by itself.` }],
    [[{ state: 'failed', ticket: folderUp(), retryAt: page, waitingForLink: true }],
      { action: 'page', label: 'Open the page again', hint: `Waiting for the new link. On ${page} in your browser, choose Vantoro Desktop, and this continues here by itself.` }],
    [[{ state: 'failed', ticket: down(), retryAt: page }],
      { action: 'page', label: 'Get a new link', hint: `This link cannot be used again. Get a new link opens the page this link came from, with the same files chosen, on ${page}. Choose Open in Vantoro Desktop there, and this continues here by itself.` }],
    [[{ state: 'paused', ticket: folderUp(), retryAt: page }],
      { action: 'page', label: 'Get a new link', hint: `This link cannot be used again. Get a new link opens the folder, with Upload ready, on ${page}. Choose Vantoro Desktop there, and this continues here by itself.` }],
    [[{ state: 'paused', ticket: down(), needsNewLink: true }],
      { action: null, label: 'Resume', hint: 'This link cannot be used again. Paste a new link for big.iso below, and it continues here from what already arrived.' }],
    // Restored after a restart: the link is gone from memory, not from the server.
    [[{ state: 'failed', ticket: down() }],
      { action: null, label: 'Retry', hint: 'Vantoro does not keep links once it is closed. Paste the link for big.iso below again, or a new one, and it continues here from what already arrived.' }],
  ]);
});

test('a failed card names Retry only where it offers it', () => {
  const here = { action: 'here' };
  const none = { action: null };
  const reach = 'Vantoro could not reach files.example. Check that the server is running and that this computer can reach it, then choose Retry.';
  table(v.failedText, [
    [[{ message: reach }, here], reach],
    [[{ message: reach }, none], 'Vantoro could not reach files.example. Check that the server is running and that this computer can reach it.'],
    [[{ message: 'The disk is full. Free some space, then choose Retry to continue.' }, none], 'The disk is full. Free some space.'],
    [[{ message: 'An administrator of h stopped this transfer. What arrived is kept; ask them before you choose Retry.' }, none],
      'An administrator of h stopped this transfer. What arrived is kept; ask them.'],
    [[{ message: 'h is busy, and this transfer waited too long for its turn. Choose Retry later to try again.' }, none],
      'h is busy, and this transfer waited too long for its turn.'],
    [[{ message: 'The file did not arrive intact, so it was not kept. Retry copies it again.' }, none],
      'The file did not arrive intact, so it was not kept.'],
    [[{ message: 'The server already has something with this name in that folder. Retry compares them: the same file counts as sent, and a different one asks whether to replace it.' }, none],
      'The server already has something with this name in that folder.'],
    [[{ message: "h's security certificate could not be verified. If your company uses its own certificate authority, add it in Settings, then choose Retry. What arrived is kept." }, none],
      "h's security certificate could not be verified. If your company uses its own certificate authority, add it in Settings. What arrived is kept."],
    [[{}, none], 'The transfer stopped.'],
    [[{}, null], 'The transfer stopped.'],
  ]);
});

test('route names and step lines', () => {
  table(v.routeText, [
    [['udp', false, 0], 'Vantoro (UDP)'], [['udp', false, 2], 'Vantoro (UDP) · HTTPS assist'],
    [['tcp', true, 3], 'Vantoro (TCP)'], [['https', false, 0], 'HTTPS'],
    [['https', true, 0], 'HTTPS · choosing the fastest protocol'],
    [['', true, 0], ''], [[undefined, false, 0], ''], [['quic', false, 0], ''],
  ]);
  table(v.stepPercent, [
    [[{ kind: 'verify', done: 1, total: 3 }], 33], [[{ kind: 'verify', done: 5, total: 3 }], 100],
    [[{ kind: 'verify', done: 5, total: 0 }], null], [[{ kind: 'server' }], null], [[null], null],
  ]);
  table(v.stepText, [
    [[{ kind: 'server', done: 0, total: 0 }, 'download'], "Checking the server's copy…"],
    [[{ kind: 'compare', done: 1, total: 4 }, 'upload'], 'Comparing with your copy · 25%'],
    [[{ kind: 'reuse', done: 0, total: 2.5e9 }, 'download'], 'Reusing 2.5 GB already in the folder · 0%'],
    [[{ kind: 'reuse', done: 0, total: 0 }, 'upload'], 'Reusing what is already on the server…'],
    [[{ kind: 'settle', done: 0, total: 0 }, 'download'], 'Saving the file…'],
    [[{ kind: 'settle', done: 0, total: 0 }, 'upload'], 'All sent. The server is saving the file…'],
    [[{ kind: 'verify', done: 9, total: 10 }, 'download'], 'Verifying the file · 90%'],
    [[{ kind: 'verify', done: 0, total: 0 }, 'upload'], 'All sent. The server is verifying the file…'],
  ]);
});

test('step memory and the clock beside a step', () => {
  const server = { kind: 'server', done: 0, total: 0 };
  let mem = v.followStep(null, server, 1000);
  assert.deepEqual(mem, { kind: 'server', since: 1000, first: null });
  assert.equal(v.followStep(mem, server, 5000), mem, 'an unchanged step keeps its memory');
  assert.equal(v.stepClock(mem, server, 1000), '0 s');
  assert.equal(v.stepClock(mem, server, 500), '0 s', 'never below 0');
  assert.equal(v.stepClock(mem, server, 60999), '59 s');
  assert.equal(v.stepClock(mem, server, 1000 + 3599999), '59 min 59 s');
  assert.equal(v.stepClock(mem, server, 1000 + 3723000), '1 h 2 min');
  assert.equal(v.stepClock(null, server, 9000), '0 s');

  const verify = (done) => ({ kind: 'verify', done, total: 100 });
  mem = v.followStep(mem, verify(10), 10000);
  assert.deepEqual(mem, { kind: 'verify', since: 10000, first: { at: 10000, pct: 10 } }, 'a new kind starts anew');
  assert.equal(v.followStep(mem, verify(20), 20000).first.pct, 10, 'the first percent is kept');
  // 10 % per 10 s from the first percent.
  assert.equal(v.stepClock(mem, verify(10), 15000), '5 s', 'no movement yet: time since the start');
  assert.equal(v.stepClock(mem, verify(20), 20000), 'about 1 min left');
  assert.equal(v.stepClock(mem, verify(95), 95000), 'less than a minute left');
  assert.equal(v.stepClock(mem, verify(100), 100000), '1 min 30 s', 'at 100 % the time since the start');
  const slow = { kind: 'verify', since: 0, first: { at: 0, pct: 0 } };
  assert.equal(v.stepClock(slow, verify(1), 30000), 'about 50 min left');
  assert.equal(v.stepClock(slow, verify(1), 60000), 'about 1 h 39 min left');
  assert.equal(v.stepClock(slow, verify(1), 120000), 'about 3 h 18 min left');
  assert.equal(v.followStep(mem, null, 1), null);
  const noTotal = v.followStep(null, { kind: 'settle', done: 0, total: 0 }, 7);
  assert.equal(noTotal.first, null);
});

test('receive-portal delivery status and scan words', () => {
  const receipt = (scanState, n = 2) => ({ scanState, files: Array(n).fill({ path: 'x' }) });
  table(v.deliveryStatus, [
    [[{ stage: 'finishing', receipt: receipt('clean') }, 'm'], { text: 'Delivering: the server is taking the files in…', tone: '' }],
    [[{ stage: 'scanning' }, ''], { text: 'Delivered. Checking for viruses…', tone: '' }],
    [[{ stage: 'done' }, 'The files are across, but the server did not confirm them: gone'],
      { text: 'The files are across, but the server did not confirm them: gone', tone: 'error' }],
    [[{ stage: 'done' }, ''], { text: 'Delivered', tone: 'ok' }],
    [[{ stage: 'done', receipt: receipt('blocked') }, 'm'], { text: 'The virus scan stopped a file, so it was not delivered. The others were.', tone: 'error' }],
    [[{ stage: 'done', receipt: receipt('clean', 1) }, ''], { text: 'Delivered and checked · 1 file', tone: 'ok' }],
    [[{ stage: 'done', receipt: receipt('pending') }, ''], { text: 'Delivered · 2 files. The virus check is still running.', tone: 'ok' }],
    [[{ stage: 'done', receipt: receipt('scanning') }, ''], { text: 'Delivered · 2 files. The virus check is still running.', tone: 'ok' }],
    [[{ stage: 'done', receipt: receipt('skipped', 0) }, ''], { text: 'Delivered · 0 files', tone: 'ok' }],
  ]);
  table(v.scanWord, [
    [['clean'], 'Checked'], [['blocked'], 'Not accepted'], [['infected'], 'Not accepted'],
    [['pending'], 'Checking'], [['scanning'], 'Checking'], [['odd'], ''], [[undefined], ''],
  ]);
});

test('branding: only data images and plain six-digit colours', () => {
  const png = 'data:image/png;base64,iVBORw0KGgo=';
  const dark = 'DATA:IMAGE/SVG+XML;BASE64,PHN2Zy8+';
  table(v.logoFor, [
    [[{ logo: png }, false], png],
    [[{ logo: png, logoDark: dark }, true], dark],
    [[{ logo: png, logoDark: dark }, false], png],
    [[{ logo: png, logoDark: '' }, true], png],
    [[{ logo: 'https://evil.example/logo.png' }, false], ''],
    [[{ logo: 'data:text/html;base64,PHNjcmlwdD4=' }, false], ''],
    [[{ logo: 'data:image/png,rawbytes' }, false], ''],
    [[{ logo: 'data:image/bmp;base64,Qk0=' }, false], ''],
    [[{ logo: png, logoDark: 'https://evil.example/d.png' }, true], ''],
    [[{}, true], ''], [[undefined, false], ''],
  ]);
  table(v.accentOf, [
    [[{ accent: '#1a2b3c' }], '#1a2b3c'], [[{ accent: '#ABCDEF' }], '#ABCDEF'],
    [[{ accent: '#abc' }], ''], [[{ accent: 'red' }], ''], [[{ accent: '#1a2b3c; color: red' }], ''],
    [[{ accent: ' #1a2b3c' }], ''], [[{}], ''], [[null], ''],
  ]);
});

test('lanesView: count, badge, note, reset and tooltip', () => {
  const udp = { step: null, route: 'udp', checking: false, lanes: 0, lanesRunning: 4, lanesFrom: '', lanesWhy: 'new' };
  const what = 'Lanes are parallel streams that carry this transfer.';
  const view = (job, settingsLanes, pending) => v.lanesView({ ...udp, ...job }, { lanes: settingsLanes, laneRule: RULE }, pending);

  let lv = view({ lanes: 6, lanesRunning: 6, lanesFrom: 'card' }, 0);
  assert.deepEqual([lv.badge, lv.reset, lv.note, lv.label, lv.adjustable], ['This transfer', 'Auto', '', '6 lanes', true]);
  assert.equal(lv.tip, `${what} You set 6 for this transfer. Auto goes back to automatic lanes.`);
  assert.equal(lv.resetTip, 'Go back to automatic lanes for this transfer. It restarts in a few seconds and keeps everything already received.');

  lv = view({ lanes: 6, lanesRunning: 6, lanesFrom: 'card' }, 0, 7);
  assert.deepEqual([lv.n, lv.badge, lv.reset, lv.note], [7, '', '', 'applies in a moment']);
  assert.equal(lv.tip, `${what} You set 7 for this transfer.`);

  lv = view({ lanes: 6, lanesRunning: 6, lanesFrom: 'card' }, 8);
  assert.equal(lv.reset, 'Reset to 8');
  assert.equal(lv.tip, `${what} You set 6 for this transfer. Reset to 8 goes back to the 8 lanes Settings uses.`);

  lv = view({ lanes: 3, lanesPending: true }, 0);
  assert.deepEqual([lv.note, lv.badge, lv.reset], ['Changing to 3 lanes…', '', '']);
  // On the way the count is the one asked for, not the one it leaves.
  assert.deepEqual([lv.n, lv.label], [3, '3 lanes']);
  lv = view({ lanes: 0, lanesPending: true, lanesRunning: 6 }, 0);
  assert.equal(lv.label, '6 lanes', 'back to automatic: the count is not known until the run says');
  lv = view({ lanes: 0, lanesPending: true }, 1);
  assert.equal(lv.note, 'Changing to 1 lane…');
  lv = view({ lanes: 0, lanesPending: true }, 0);
  assert.equal(lv.note, 'Changing to automatic…');

  lv = view({ lanesFrom: 'settings', lanesRunning: 8 }, 8);
  assert.deepEqual([lv.badge, lv.reset], ['Settings', '']);
  assert.equal(lv.tip, `${what} Settings uses 8 for every transfer. − and + change this transfer only.`);
  lv = view({ lanes: 0, lanesRunning: 0, lanesFrom: 'settings' }, 5);
  assert.deepEqual([lv.badge, lv.n], ['Settings', 5], 'from the settings when nothing else says');
  lv = view({ lanesFrom: 'server', lanesRunning: 2 }, 0);
  assert.equal(lv.tip, `${what} The settings saved for this server use 2. − and + change this transfer only.`);
  assert.equal(lv.badge, 'This server');

  const tips = [
    ['tcp', `${what} Vantoro (TCP) uses 4, because TCP needs several streams to fill a long-distance link.`],
    ['new', `${what} Vantoro chose 4 because it hasn’t carried a transfer over this connection yet. It uses more only on a connection that has carried more than about 3 Gbit/s; below that, more lanes don’t make it faster.`],
    ['history:9200000000', `${what} Vantoro chose 4 from this connection’s last speed (9.2 Gbit/s). More lanes help only above about 3 Gbit/s per lane.`],
    ['history:', `${what} Vantoro chose 4 from this connection’s last speed. More lanes help only above about 3 Gbit/s per lane.`],
    ['', `${what} Vantoro chose 4 for this connection. More lanes help only above about 3 Gbit/s per lane.`],
  ];
  for (const [why, tip] of tips) {
    lv = view({ lanesWhy: why, lanesFrom: 'auto' }, 0);
    assert.equal(lv.tip, tip, why);
    assert.equal(lv.badge, 'Auto');
  }
  assert.match(view({ httpsBeside: 2 }, 0).tip, / HTTPS is also fetching the end of the file while these lanes send the start\.$/);

  lv = view({ route: 'https', lanesWhy: '', lanesRunning: 1 }, 0);
  assert.deepEqual([lv.unit, lv.label], ['connection', '1 connection']);
  assert.equal(lv.tip, 'HTTPS carries this transfer over 1 parallel connection. Small transfers, and networks that block Vantoro’s faster route, stay on HTTPS.');
  lv = view({ route: 'https', lanes: 3, lanesRunning: 3, httpsBeside: 1 }, 0);
  assert.equal(lv.tip, 'HTTPS carries this transfer over 3 parallel connections. Small transfers, and networks that block Vantoro’s faster route, stay on HTTPS. You set 3 for this transfer, and the count is kept if it moves.');

  lv = view({ route: 'https', checking: true, lanesRunning: 0, lanesWhy: 'https', lanesFrom: 'auto' }, 0);
  assert.deepEqual([lv.note, lv.badge, lv.adjustable, lv.n, lv.unit], ['Choosing protocol…', 'Auto', false, 4, 'connection']);
  assert.equal(lv.tip, 'Vantoro is choosing the fastest protocol. It is using 4 connections now; you can change the count after the protocol is chosen.');
  lv = view({ route: '', lanes: 2, lanesFrom: 'card' }, 0);
  assert.deepEqual([lv.note, lv.badge, lv.reset], ['Choosing protocol…', 'This transfer', '']);
  lv = view({ route: '', step: { kind: 'server', done: 0, total: 0 } }, 0);
  assert.deepEqual([lv.note, lv.adjustable], ['', false], 'a step is not a protocol choice, but it cannot be changed');
});

test('lane step tips and the measured effect', () => {
  table(function lanesStepTip(dir, n, unit) { return v.lanesStepTip(dir, n, unit, RULE.most); }, [
    [['+', 16, 'lane'], '16 lanes is the most a transfer can use.'],
    [['+', 20, 'connection'], '16 connections is the most a transfer can use.'],
    [['-', 1, 'lane'], 'A transfer needs at least 1 lane.'],
    [['+', 4, 'lane'], 'More lanes for this transfer only. It restarts in a few seconds with the new count and keeps everything already received.'],
    [['-', 4, 'connection'], 'Fewer connections for this transfer only. It restarts in a few seconds with the new count and keeps everything already received.'],
  ]);
  table(v.lanesEffectText, [
    [[8, 'lane', 4, 100e6, 104e6], '8 lanes: about the same speed as with 4'],
    [[8, 'lane', 4, 100e6, 96e6], '8 lanes: about the same speed as with 4'],
    [[8, 'lane', 4, 100e6, 106e6], '8 lanes: 106 Mbit/s (was 100 Mbit/s with 4)'],
    [[1, 'connection', 2, 100e6, 50e6], '1 connection: 50 Mbit/s (was 100 Mbit/s with 2)'],
    [[8, 'lane', 4, 0, 106e6], ''], [[8, 'lane', 4, 100e6, 0], ''],
  ]);
});

test('lane choices and words come from the core\'s rule', () => {
  const other = { most: 12, newPath: 2, streams: 6, bitsPerLane: 5e9 };
  const cases = [
    [RULE, [0, 1, 4, 8, 16], 'Automatic starts with 4 and uses more only on a connection that has carried more than about 3 Gbit/s; below that, more lanes don\'t make a transfer faster. Vantoro TCP uses 8, and HTTPS uses 8 connections. Choose 16 for links'],
    [other, [0, 1, 2, 6, 12], 'Automatic starts with 2 and uses more only on a connection that has carried more than about 5 Gbit/s; below that, more lanes don\'t make a transfer faster. Vantoro TCP uses 6, and HTTPS uses 6 connections. Choose 12 for links'],
    [{ most: 8, newPath: 8, streams: 8, bitsPerLane: 3e9 }, [0, 1, 8], 'Automatic starts with 8'],
  ];
  for (const [rule, choices, hint] of cases) {
    const name = JSON.stringify(rule);
    assert.deepEqual(v.laneChoices(rule).map(([n]) => n), choices, name);
    assert.deepEqual(v.laneChoices(rule)[0], [0, 'Automatic']);
    const server = v.serverLaneChoices(rule);
    assert.deepEqual([server[0], server.length, server.at(-1)], [[0, 'As in Settings'], rule.most + 1, [rule.most, String(rule.most)]], name);
    assert.ok(v.lanesHint(rule).includes(hint), v.lanesHint(rule));
    const lv = v.lanesView({ step: null, route: 'udp', lanes: 0, lanesRunning: 0, lanesFrom: 'auto', lanesWhy: 'new' }, { lanes: 0, laneRule: rule });
    assert.deepEqual([lv.n, lv.most], [rule.newPath, rule.most], `${name}: before the run reports its count`);
    assert.match(lv.tip, new RegExp(`Vantoro chose ${rule.newPath} .* more than about ${rule.bitsPerLane / 1e9} Gbit/s;`));
  }
  assert.equal(v.lanesHint(undefined), '', 'no rule, no numbers');
  assert.deepEqual(v.serverLaneChoices(undefined), [[0, 'As in Settings']]);
});

test('saved server summaries', () => {
  table(v.serverSummary, [
    [[{ transport: 'auto', lanes: 0, lanesUsed: 8, bestBps: 0 }], 'Protocol as in Settings · Lanes as in Settings (8 last time)'],
    [[{ transport: 'auto', lanes: 0, lanesUsed: 0 }], 'Protocol as in Settings · Lanes as in Settings'],
    [[{ transport: 'udp', lanes: 1, bestBps: 9.2e9 }], 'Vantoro UDP · 1 lane · 9.2 Gbit/s'],
    [[{ transport: 'https', lanes: 12, lanesUsed: 3 }], 'HTTPS · 12 lanes'],
  ]);
  table(v.serverUpdates, [
    [[{ autoUpdate: true, transport: 'tcp' }], 'Updates after a large transfer that is as fast or finds another route. Every route is still checked each time.'],
    [[{ autoUpdate: false, transport: 'tcp' }], 'Kept as set. Only Vantoro TCP is tried.'],
    [[{ autoUpdate: false, transport: 'auto' }], 'Kept as set.'],
  ]);
});

test('retryWait: a retry wait counts down from when it was first seen', () => {
  const phase = 'Try 2 stopped; starting again in 52 s, keeping what is already there';
  const at = 1_000_000;
  const cases = [
    [0, 'Try 2 stopped; starting again in 52 s, keeping what is already there'],
    [999, 'Try 2 stopped; starting again in 52 s, keeping what is already there'],
    [32_000, 'Try 2 stopped; starting again in 20 s, keeping what is already there'],
    [51_999, 'Try 2 stopped; starting again in 1 s, keeping what is already there'],
    [52_000, 'Try 2 stopped; starting again now, keeping what is already there'],
    [600_000, 'Try 2 stopped; starting again now, keeping what is already there'],
    [-5_000, 'Try 2 stopped; starting again in 52 s, keeping what is already there'],
  ];
  for (const [after, text] of cases) assert.equal(v.retryWait(phase, at, at + after), text, String(after));
  assert.equal(v.retryWait('Connecting to 127.0.0.1:4000', at, at + 9000), 'Connecting to 127.0.0.1:4000');
  assert.equal(v.waitsToRetry(phase), true);
  assert.equal(v.waitsToRetry('Finishing'), false);
});
