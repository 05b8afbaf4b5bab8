// Transfer cards by state: status line, buttons, bar, the lines below, and
// the one command each button calls.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { sharedPage } from '../support/browser.js';
import * as s from '../support/states.js';

const shared = sharedPage();
let p;
beforeEach(() => { p = shared.p; });

const GB = 1e9;

/**
 * Draws one job's card. Active jobs come through a snapshot as the core sends
 * it; a finished job is a card only when its history row is opened up, so its
 * card is built directly with the card module.
 */
async function drawCard(job, { jobs = [job], settings = {} } = {}) {
  const snap = s.snapshot({ jobs, settings });
  if (job.state === 'done' || job.state === 'cancelled') {
    await p.page.evaluate(async ({ snap, id }) => {
      const { jobCard } = await import('./jobs.js');
      const ctx = {
        snap,
        act: (command, args) => window.vantoro.invoke(command, args),
        requestRemove: (ids) => window.vantoro.invoke('remove_jobs', { jobs: ids }),
        pickBox: () => null,
        lanesControl: () => null,
        laneEffect: () => '',
        redraw: () => draw(),
        openDetails: new Set(),
        openFiles: new Set(),
        expanded: new Set([id]),
        selected: new Set(),
        stepSeen: new Map(),
        selecting: false,
        dark: false,
      };
      function draw() {
        document.getElementById('active').replaceChildren(jobCard(snap.jobs.find((j) => j.id === id), ctx));
      }
      draw();
      document.getElementById('active-section').hidden = false;
      document.getElementById('empty').hidden = true;
    }, { snap, id: job.id });
  } else {
    await p.show(snap);
  }
  return p.page.locator(`li[data-job="${job.id}"]`);
}

async function summary(card) {
  const bar = card.getByRole('progressbar');
  return {
    status: (await card.locator(':scope > .status, :scope > .callout').textContent()).trim(),
    buttons: await card.locator(':scope > .actions > button, :scope > .actions > .actions-group > button').evaluateAll(
      (nodes) => nodes.map((b) => b.getAttribute('aria-label') || b.textContent.trim())),
    bar: await bar.count() === 0 ? null : {
      now: await bar.getAttribute('aria-valuenow'),
      indeterminate: (await bar.getAttribute('class')).includes('indeterminate'),
    },
    hints: await card.locator(':scope > .hint').allTextContents(),
  };
}

const run = (more) => s.job({ id: 1, ...more });
const bar = (now, indeterminate = false) => ({ now: now === null ? null : String(now), indeterminate });

const CASES = [
  ['running, size unknown: 0 % and bytes without "of"',
    run({ ticket: s.ticket({ size: 0 }), done: 5e6, rateBps: 8e6 }),
    { status: '0% · 5.0 MB · 8 Mbit/s', buttons: ['Pause', 'Cancel'], bar: bar(0) }],
  ['running with a rate',
    run({ done: 12.3 * GB, rateBps: 940e6, route: 'udp', httpsBeside: 2 }),
    { status: '25% · 12.3 GB of 48.2 GB · 940 Mbit/s · 5 min left', buttons: ['Pause', 'Cancel'], bar: bar(25) }],
  ['running, nothing moved yet',
    run({ reused: 2 * GB, done: 2 * GB }),
    { status: '4% · 2.0 GB of 48.2 GB · 2.0 GB reused · Connecting', buttons: ['Pause', 'Cancel'], bar: bar(4) }],
  ['running with a phase instead of rate and time',
    run({ done: 1 * GB, rateBps: 1e9, phase: 'Finding the path' }),
    { status: '2% · 1.0 GB of 48.2 GB · Finding the path', buttons: ['Pause', 'Cancel'], bar: bar(2) }],
  ['a step without a total before the data moves: indeterminate',
    run({ step: s.step('server') }),
    { status: "Checking the server's copy… · 0 s", buttons: ['Pause', 'Cancel'], bar: bar(null, true) }],
  ['verify without a total shows the data\'s percent',
    run({ done: 24.1 * GB, step: s.step('verify') }),
    { status: 'Verifying the file… · 0 s', buttons: ['Pause', 'Cancel'], bar: bar(50) }],
  ['settle without a total and no data: indeterminate',
    run({ step: s.step('settle') }),
    { status: 'Saving the file… · 0 s', buttons: ['Pause', 'Cancel'], bar: bar(null, true) }],
  ['a step with a total',
    run({ ticket: s.uploadTicket(), step: s.step('reuse', 1, 4) }),
    { status: 'Reusing 4 B already on the server · 25% · 0 s', buttons: ['Pause', 'Cancel'], bar: bar(25) }],
  ['paused, resumable with this link',
    run({ state: 'paused', done: 12.3 * GB, resumableHere: true, message: 'Paused by you.' }),
    {
      status: 'Paused at 12.3 GB of 48.2 GB.', buttons: ['Resume', 'Cancel', 'Remove'], bar: bar(25),
      hints: ['Paused by you.', 'Resume continues with the same link, for up to a day after the transfer first started.'],
    }],
  ['paused, needs a new link',
    run({ state: 'paused', done: 0, needsNewLink: true }),
    {
      status: 'Paused at 0 B of 48.2 GB.', buttons: ['Cancel', 'Remove'], bar: bar(0),
      hints: ['This link cannot be used again. Paste a new link for big.iso below, and it continues here from what already arrived.'],
    }],
  ['paused, waiting for the page to give a new link',
    run({ state: 'paused', retryAt: 'files.example.com/t/abc', waitingForLink: true }),
    {
      status: 'Paused at 0 B of 48.2 GB.', buttons: ['Open the page again', 'Cancel', 'Remove'], bar: bar(0),
      hints: ['Waiting for the new link. On files.example.com/t/abc in your browser, choose Open in Vantoro Desktop, and this continues here by itself.'],
    }],
  ['failed with details and a protocol fixed for the server',
    run({ state: 'failed', message: 'UDP is blocked.', details: 'lane 0: no answer', blockedBy: 'server', resumableHere: true }),
    {
      status: 'UDP is blocked.', buttons: ['Use Automatic for this server', 'Retry', 'Details', 'Remove'], bar: null,
      hints: ['Retry continues with the same link, for up to a day after the transfer first started.'],
    }],
  ['failed, a new link from the page',
    run({ state: 'failed', retryAt: 'files.example.com/t/abc' }),
    {
      status: 'The transfer stopped.', buttons: ['Get a new link', 'Remove'], bar: null,
      hints: ['This link cannot be used again. Get a new link opens the page this link came from, with the same files chosen, on files.example.com/t/abc. Choose Open in Vantoro Desktop there, and this continues here by itself.'],
    }],
  ['failed and restored without its link: no Retry, and none named',
    run({ state: 'failed', message: 'Vantoro could not reach files.example.com. Check that the server is running and that this computer can reach it, then choose Retry.' }),
    {
      status: 'Vantoro could not reach files.example.com. Check that the server is running and that this computer can reach it.', buttons: ['Remove'], bar: null,
      hints: ['Vantoro does not keep links once it is closed. Paste the link for big.iso below again, or a new one, and it continues here from what already arrived.'],
    }],
  ['done and verified, with reused bytes and the time it took',
    run({ state: 'done', verified: true, done: 48.2 * GB, reused: 8.2 * GB, movedSecs: 400, movedBytes: 40 * GB }),
    {
      status: 'Verified · 48.2 GB · 8.2 GB reused, 40.0 GB downloaded · Took 6 min 40 s · 800 Mbit/s average',
      buttons: ['Show in folder', 'Remove', 'Collapse'], bar: bar(100),
    }],
  ['done, not verified, an upload with what was identical or kept',
    run({
      state: 'done', ticket: s.folderTicket(), done: 0, same: ['a', 'b'], keep: ['c'], message: 'The server kept one file.',
      files: [{ path: 'a', size: 0 }], fileCount: 3,
    }),
    {
      status: 'Done · 0 B', buttons: ['Show in folder', 'Remove', 'Collapse'], bar: bar(100),
      hints: [
        '2 files were already on the server and identical, so they were not sent again.',
        '1 file already on the server was kept as it is.',
        'The server kept one file.',
      ],
    }],
  ['a receive-portal send still delivering offers no Remove',
    run({ state: 'done', ticket: s.uploadTicket(), done: 2.4e6, receive: s.receive({ stage: 'scanning', send: { ownerName: 'Ada' } }) }),
    { status: 'Delivered. Checking for viruses… · 2.4 MB', buttons: ['Collapse'], bar: bar(100) }],
  ['a delivered receive-portal send',
    run({
      state: 'done', ticket: s.uploadTicket(), done: 2.4e6, movedSecs: 2, movedBytes: 2.4e6,
      receive: s.receive({ stage: 'done', receipt: s.receipt({ scanState: 'clean', files: [s.receiptFile({ path: 'a.pdf' })] }) }),
    }),
    { status: 'Delivered and checked · 1 file · 2.4 MB · Took 2 s · 10 Mbit/s average', buttons: ['Remove', 'Collapse'], bar: bar(100) }],
  ['cancelled',
    run({ state: 'cancelled', done: 3 * GB }),
    { status: 'Canceled', buttons: ['Remove', 'Collapse'], bar: null }],
];

test('cards by state: status line, buttons and bar', async () => {
  for (const [name, job, want] of CASES) {
    const card = await drawCard(job);
    const got = await summary(card);
    assert.deepEqual(got, { hints: [], ...want }, name);
  }
});

test('a queued card says its place in line; Start now appears on a paused card when Resume only queues', async () => {
  const running = s.job({ id: 1, startedAt: 100 });
  const first = s.job({ id: 2, state: 'queued', startedAt: 300 });
  const second = s.job({ id: 3, state: 'queued', startedAt: 200 });
  let card = await drawCard(first, { jobs: [running, first, second] });
  assert.deepEqual((await summary(card)).status, 'Number 2 in line. Starts by itself when the ones before it finish.');
  assert.deepEqual((await summary(card)).buttons, ['Start now', 'Pause', 'Cancel']);
  card = await drawCard(second, { jobs: [running, first, second], settings: { parallel: 2 } });
  assert.equal((await summary(card)).status, 'Next in line. Starts by itself when one of the transfers running now finishes.');

  const paused = s.job({ id: 4, state: 'paused', resumableHere: true });
  card = await drawCard(paused, { jobs: [running, paused] });
  const want = {
    status: 'Paused at 0 B of 48.2 GB.',
    buttons: ['Resume', 'Start now', 'Cancel', 'Remove'],
    bar: bar(0),
    hints: ['Resume puts it back in line, in its place. Start now starts it beside the transfer that is running.'],
  };
  assert.deepEqual(await summary(card), want);
  card = await drawCard(paused, { jobs: [running, paused], settings: { startMode: 'now' } });
  assert.deepEqual((await summary(card)).buttons, ['Resume', 'Cancel', 'Remove'], 'starts at once: Resume is enough');
});

test('files already there: the question, the two sides and the decision buttons', async () => {
  const clash = s.clash({ path: 'big.iso', localBytes: 1000, localModified: 1767225600, remoteBytes: 2000, remoteModified: '2026-01-02T00:00:00Z' });
  let card = await drawCard(s.job({ id: 1, state: 'paused', clashes: [clash], resumableHere: true }));
  assert.deepEqual(await summary(card), {
    status: 'The server already has a different file with this name.',
    buttons: ['Replace', 'Keep yours', 'Cancel'],
    bar: bar(0),
    hints: [],
  });
  const list = card.getByRole('list', { name: 'Files already there' });
  assert.deepEqual(await list.locator('.clash-side').allTextContents(), [
    'In this folder1.0 kB · changed Dec 31, 2025, 7:00 PM',
    'New2.0 kB · changed Jan 1, 2026, 7:00 PMNewer',
  ]);

  card = await drawCard(s.job({
    id: 1, state: 'paused', ticket: s.uploadTicket(), message: 'Two files differ.',
    clashes: [s.clash({ path: 'a' }), s.clash({ path: 'b', checksumUnavailable: 'no checksum' })],
  }));
  assert.deepEqual((await summary(card)).buttons, ['Send and replace', "Keep the server's", 'Cancel']);
  assert.equal((await summary(card)).status, 'Two files differ.');
  assert.deepEqual(await card.locator('.who').allTextContents(), ['Yours', 'On the server', 'Yours', 'On the server']);

  // A folder upload that goes on while asking: the question sits in its own group.
  card = await drawCard(s.job({
    id: 1, state: 'running', ticket: s.folderTicket(), done: 0, clashes: [s.clash({ path: 'q/a.mov' })], later: ['q/a.mov'],
  }));
  const group = card.getByRole('group', { name: 'Files already on the server' });
  assert.equal(await group.locator('.later-text').textContent(),
    'The server already has a different file with this name. Everything else is being sent now; choose whenever you like.');
  assert.deepEqual(await group.getByRole('button').allTextContents(), ['Replace', "Keep the server's"]);
  assert.deepEqual((await summary(card)).buttons, ['Pause', 'Cancel']);
});

test('each button calls its one command with its arguments', async () => {
  const running = s.job({ id: 11 });
  const table = [
    [running, 'Pause', 'pause', { job: 11 }],
    [running, 'Cancel', 'cancel', { job: 11 }],
    [s.job({ id: 12, state: 'queued' }), 'Start now', 'start_now', { job: 12 }],
    [s.job({ id: 13, state: 'paused', resumableHere: true }), 'Resume', 'resume', { job: 13 }],
    [s.job({ id: 14, state: 'failed', retryAt: 'x.example/t', blockedBy: 'settings' }), 'Use Automatic', 'use_automatic', { job: 14 }],
    [s.job({ id: 14, state: 'failed', retryAt: 'x.example/t', blockedBy: 'settings' }), 'Get a new link', 'resume', { job: 14 }],
    [s.job({ id: 15, state: 'paused', clashes: [s.clash()] }), 'Replace', 'resolve_clashes', { job: 15, replace: true }],
    [s.job({ id: 15, state: 'paused', clashes: [s.clash()] }), 'Keep yours', 'resolve_clashes', { job: 15, replace: false }],
    [s.job({ id: 16, state: 'done' }), 'Show in folder', 'show_in_folder', { job: 16 }],
    [s.job({ id: 16, state: 'done' }), 'Remove', 'remove_jobs', { jobs: [16] }],
    [s.job({ id: 17, state: 'failed' }), 'Remove', 'remove_jobs', { jobs: [17] }, true],
  ];
  for (const [job, name, command, args, asks] of table) {
    const card = await drawCard(job);
    await p.clearCalls();
    await card.getByRole('button', { name, exact: true }).click();
    if (asks) await p.page.getByRole('alertdialog').getByRole('button', { name: 'Remove' }).click();
    assert.deepEqual((await p.calls()).map((c) => [c.command, c.args]), [[command, args]], `${name} on ${job.state}`);
  }
});

test('a failing command shows the core\'s text in the notice line', async () => {
  await p.page.evaluate(() => window.__fake.answer('pause', { error: 'That transfer has already ended.' }));
  const card = await drawCard(s.job({ id: 21 }));
  await card.getByRole('button', { name: 'Pause' }).click();
  const notice = p.page.getByRole('alert').filter({ hasText: 'That transfer has already ended.' });
  await notice.waitFor();
  await p.page.evaluate(() => window.__fake.answer('pause', { value: null }));
});

test('details, planned files and the receipt open and close without a command', async () => {
  let card = await drawCard(s.job({ id: 31, state: 'failed', details: 'lane 0: timed out\nlane 1: timed out' }));
  await p.clearCalls();
  await card.getByRole('button', { name: 'Details' }).click();
  assert.equal(await card.locator('pre').textContent(), 'lane 0: timed out\nlane 1: timed out');
  await card.getByRole('button', { name: 'Hide details' }).click();
  assert.equal(await card.locator('pre').count(), 0);

  card = await drawCard(s.job({
    id: 32, ticket: s.folderTicket(), done: 150, leadBytes: 50, fileCount: 1206,
    files: [{ path: 'Reel 2/a.mov', size: 100 }, { path: 'Reel 2/b.mov', size: 200 }],
  }));
  await card.getByRole('button', { name: 'Show files' }).click();
  const rows = card.getByRole('list', { name: 'Files' }).getByRole('listitem');
  assert.deepEqual(await rows.allTextContents(), ['Reel 2/a.mov100 B', 'Reel 2/b.mov0%', 'And 1,204 files more.']);
  assert.equal(await card.locator('.job-title .count').textContent(), '1,206 files');
  await card.getByRole('button', { name: 'Hide files' }).click();
  assert.equal(await card.getByRole('list', { name: 'Files' }).count(), 0);

  card = await drawCard(s.job({
    id: 33, state: 'done', ticket: s.uploadTicket(), done: 3000,
    receive: s.receive({
      stage: 'done',
      send: { ownerName: 'Ada' },
      receipt: s.receipt({
        scanState: 'blocked',
        emailedTo: 'me@example.com',
        files: [
          s.receiptFile({ path: 'a.pdf', bytes: 1000, checksum: 'ab12', scanResult: 'clean' }),
          s.receiptFile({ path: 'b.exe', bytes: 2000, checksum: 'cd34', scanResult: 'infected' }),
        ],
      }),
    }),
  }));
  assert.equal(await card.locator('.job-host').textContent(), 'to Ada · files.example.com');
  assert.equal((await summary(card)).status,
    'The virus scan stopped a file, so it was not delivered. The others were. · 3.0 kB');
  await card.getByRole('button', { name: 'Show receipt' }).click();
  const receipt = card.getByRole('list', { name: 'Receipt' });
  assert.deepEqual(await receipt.locator('.meta').allTextContents(), ['1.0 kB · Checked', '2.0 kB · Not accepted']);
  assert.deepEqual(await receipt.locator('.bad').allTextContents(), ['2.0 kB · Not accepted']);
  assert.deepEqual(await receipt.locator('.sum').allTextContents(), ['BLAKE3 ab12', 'BLAKE3 cd34']);
  assert.equal(await card.getByText('A copy of this receipt was emailed to me@example.com.').isVisible(), true);
  assert.deepEqual(await p.calls(), [], 'opening and closing is display only');
});
