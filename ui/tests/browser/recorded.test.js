// The page over states the real core published while it ran transfers
// against the loopback test server (see support/recorded.js): the records
// carry the keys the page's other tests build, and every recorded card,
// offer, history and settings state draws as it should.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, openPage } from '../support/browser.js';
import * as s from '../support/states.js';
import { snapshots, findJob, findOffer, findSnapshot, answers } from '../support/recorded.js';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

const keys = (o) => Object.keys(o).sort();

test('recorded records have exactly the keys of the builders the other tests use', () => {
  const all = snapshots();
  assert.ok(all.length > 20, `only ${all.length} snapshots were recorded`);
  const shapes = [
    ['snapshot', all, s.snapshot()],
    ['settings', all.map((x) => x.settings), s.settings()],
    ['job', all.flatMap((x) => x.jobs), s.job()],
    ['offer', all.flatMap((x) => x.offers), s.offer()],
    ['ticket', all.flatMap((x) => [...x.jobs, ...x.offers].map((j) => j.ticket)), s.ticket()],
    ['item', all.flatMap((x) => x.offers.flatMap((o) => o.items)), s.item()],
    ['receive', all.flatMap((x) => [...x.jobs, ...x.offers].map((j) => j.receive).filter(Boolean)), s.receive()],
    ['send', all.flatMap((x) => [...x.jobs, ...x.offers].map((j) => j.receive?.send).filter(Boolean)), s.sendInfo()],
    ['clash', all.flatMap((x) => x.jobs.flatMap((j) => j.clashes)), s.clash()],
    ['step', all.flatMap((x) => x.jobs.map((j) => j.step).filter(Boolean)), s.step('verify')],
  ];
  for (const [name, records, builder] of shapes) {
    assert.ok(records.length > 0, `no ${name} was recorded`);
    // Keys the core leaves out when they have no value.
    const optional = (k) => (name === 'ticket' && k === 'webPort') || (name === 'job' && k === 'again');
    const want = keys(builder).filter((k) => !optional(k));
    for (const r of records) {
      const got = keys(r).filter((k) => !optional(k));
      assert.deepEqual(got, want, `${name} keys`);
    }
  }
});

/** The page with one recorded snapshot drawn. */
async function showRecorded(snap, opts = {}) {
  const p = await openPage(browser, { answers: { snapshot: { value: snap } }, ...opts });
  await p.page.locator('#main [data-job], #offers article, #empty').first().waitFor();
  return p;
}

async function cardSummary(card) {
  const bar = card.getByRole('progressbar');
  return {
    status: (await card.locator(':scope > .status, :scope > .callout').textContent()).trim(),
    buttons: await card.locator(':scope > .actions > button, :scope > .actions > .actions-group > button').evaluateAll(
      (nodes) => nodes.map((b) => b.getAttribute('aria-label') || b.textContent.trim())),
    bar: await bar.count() === 0 ? null : Number(await bar.getAttribute('aria-valuenow')),
  };
}

// Recorded jobs by state: what the card of each must show. The recording
// is picked by content; the figures come from the record itself.
const JOBS = [
  ['a download moving partway',
    (j) => j.state === 'running' && j.done > 0 && j.done < j.ticket.size && j.rateBps > 0 && !j.step,
    (j) => ({
      status: new RegExp(`^${Math.floor((100 * j.done) / j.ticket.size)}% · [\\d.]+ [kMG]?B of [\\d.]+ MB · `),
      buttons: ['Pause', 'Cancel'],
      bar: Math.floor((100 * j.done) / j.ticket.size),
    })],
  ['second in a queue of one at a time',
    (j) => j.state === 'queued',
    () => ({
      status: /^Next in line\. Starts by itself when the transfer running now finishes\.$|^Next in line\./,
      buttons: ['Start now', 'Pause', 'Cancel'],
      bar: null,
    })],
  ['a worker killed halfway: failed with its last lines',
    (j) => j.state === 'failed' && j.details,
    () => ({ status: /^The transfer stopped unexpectedly/, buttons: ['Retry', 'Details', 'Remove'], bar: null })],
  ['a folder download paused over files already there',
    (j) => j.state === 'paused' && j.clashes.length > 0,
    () => ({ status: /.+/, buttons: ['Replace all', 'Keep yours', 'Cancel'], bar: 99 })],
];

test('transfer cards over recorded jobs: status line, buttons and bar', async () => {
  for (const [name, pick, want] of JOBS) {
    // Open offers hide the list, so a state without any.
    const snap = findSnapshot((x) => x.offers.length === 0 && x.jobs.some(pick), name);
    const job = snap.jobs.find(pick);
    const p = await showRecorded(snap);
    const card = p.page.locator(`li[data-job="${job.id}"]`);
    const got = await cardSummary(card);
    const w = want(job);
    assert.match(got.status, w.status, name);
    assert.deepEqual(got.buttons.filter((b) => !/lanes/i.test(b)), w.buttons, name);
    if (w.bar !== null) assert.equal(got.bar, w.bar, name);
    if (job.details) {
      await card.getByRole('button', { name: 'Details' }).click();
      assert.equal(await card.locator('pre').textContent(), job.details);
    }
    if (job.clashes.length) {
      const list = card.getByRole('list', { name: 'Files already there' });
      assert.equal(await list.getByRole('listitem').count(), job.clashes.length, name);
    }
    await p.close();
  }
});

test('a recorded download from its offer to verified', async () => {
  const name = 'Quarterly report.pdf';
  const { snap: offered, offer } = findOffer((o) => o.ticket.fileName === name, 'the download offer');
  let p = await showRecorded(offered);
  const card = p.page.getByRole('article', { name: `Download ${name}` });
  assert.deepEqual(await card.locator(':scope > .actions').getByRole('button').allTextContents(), ['Cancel', 'Download']);
  await card.getByRole('button', { name: 'Download' }).click();
  assert.deepEqual(await p.callsOf('start'), [{ offer: offer.id }]);
  await p.close();

  // Finished, it is a history row; opened up, its card.
  const finished = (j) => j.ticket.fileName === name && j.state === 'done';
  // Open offers hide the history, so a state without any.
  const done = findSnapshot((x) => x.offers.length === 0 && x.jobs.some(finished), 'the finished download, no offer open');
  const job = done.jobs.find(finished);
  assert.equal(job.verified, true);
  p = await showRecorded(done);
  const row = p.page.getByRole('listitem', { name });
  assert.equal(await row.locator('.badge').textContent(), 'Verified');
  await row.focus();
  await row.press('Enter');
  const got = await cardSummary(p.page.locator(`li[data-job="${job.id}"]`));
  assert.match(got.status, /^Verified · 6\.3 MB( · Took .+)?$/);
  assert.deepEqual(got.buttons, ['Show in folder', 'Remove', 'Collapse']);
  await p.close();
});

test('a recorded receive-portal send: no Remove while it is being delivered, then its receipt', async () => {
  const sent = (stage) => (j) => j.receive?.stage === stage && j.state === 'done';
  const table = [
    // How long it took shows when the worker's run was timed.
    ['scanning', /^Delivered\. Checking for viruses… · 2\.1 MB( · Took .+)?$/, ['Collapse']],
    ['done', /^Delivered and checked · 1 file · 2\.1 MB( · Took .+)?$/, ['Remove', 'Collapse']],
  ];
  for (const [stage, status, buttons] of table) {
    const snap = findSnapshot((x) => x.offers.length === 0 && x.jobs.some(sent(stage)), `a portal send at ${stage}`);
    const job = snap.jobs.find(sent(stage));
    const p = await showRecorded(snap);
    const row = p.page.locator(`li[data-job="${job.id}"]`);
    await row.focus();
    await row.press('Enter');
    const got = await cardSummary(row);
    assert.match(got.status, status, stage);
    assert.deepEqual(got.buttons, buttons, stage);
    assert.equal(await row.locator('.job-host').textContent(), 'to Studio Nord · 127.0.0.1');
    if (stage === 'done') {
      await row.getByRole('button', { name: 'Show receipt' }).click();
      const receipt = row.getByRole('list', { name: 'Receipt' });
      assert.deepEqual(await receipt.getByRole('listitem').count(), 1);
      assert.match(await receipt.getByRole('listitem').textContent(), /^final cut\.mov2\.1 MB/);
    }
    await p.close();
  }
});

test('recorded offers: a file to send, a folder upload with its items, a receive portal', async () => {
  const chosenFile = (o) => o.ticket.direction === 'upload' && !o.ticket.folder && o.local;
  const snap = findSnapshot((x) => x.offers.some(chosenFile) && x.offers.some((o) => o.ticket.folder && o.items.length > 1),
    'a chosen file to send beside a folder upload with items');
  const file = snap.offers.find(chosenFile);
  const folder = snap.offers.find((o) => o.ticket.folder);
  const p = await showRecorded(snap);
  const one = p.page.getByRole('article', { name: `Upload ${file.ticket.fileName}` });
  assert.deepEqual(await one.locator(':scope > .actions').getByRole('button').allTextContents(), ['Cancel', 'Upload']);
  assert.equal(await one.getByText('Your file is named final cut.mov; the server keeps the name above.').count(), 1);
  const many = p.page.locator('article').filter({ hasText: folder.items[0].name }).first();
  for (const item of folder.items) assert.equal(await many.getByText(item.name, { exact: true }).count(), 1, item.name);
  // Beside another offer the window scrolls; the chosen items are all in
  // view, not squeezed to one row of a list that scrolls by itself.
  const picked = await many.locator('.picked').evaluate((e) => [e.scrollHeight, e.clientHeight]);
  assert.ok(picked[0] <= picked[1], `chosen items cut to ${picked[1]} of ${picked[0]} px`);
  await many.getByRole('button', { name: 'Upload' }).click();
  assert.deepEqual(await p.callsOf('start'), [{ offer: folder.id }]);
  await p.shot('recorded-offers-light');
  await p.close();

  const { snap: portal } = findOffer((o) => o.receive && o.receive.stage === 'ready', 'a ready portal offer');
  const q = await showRecorded(portal, { colorScheme: 'dark' });
  await q.shot('recorded-portal-dark');
  await q.close();
});

test('texts that look like markup, from a served file name and a portal, stay text', async () => {
  const MARKUP = s.MARKUP;
  const cases = [
    // The served name is made safe for the disk; what is left must still be text.
    [findJob((j) => j.ticket.remotePath === MARKUP && j.state === 'running', 'the markup-named download').snap,
      (x) => x.jobs.find((j) => j.ticket.remotePath === MARKUP).ticket.fileName],
    [findOffer((o) => o.receive?.send.name === MARKUP, 'the markup-named portal').snap, () => MARKUP],
  ];
  for (const [state, shown] of cases) {
    const p = await showRecorded(state);
    assert.equal(await p.page.locator('img:not([src^="data:"])').count(), 0);
    assert.ok(await p.page.getByText(shown(state), { exact: false }).count() > 0, shown(state));
    await p.close();
  }
});

test('a long history, saved servers and added certificates from the files the core loads', async () => {
  const snap = findSnapshot((x) => x.jobs.length === 75, 'the seeded history');
  const p = await showRecorded(snap);
  const { page } = p;
  const rows = page.locator('#main [data-job]');
  assert.equal(await rows.count(), 30);
  const more = page.locator('#history-more');
  assert.equal(await more.textContent(), 'Show 30 more');
  await more.click();
  assert.equal(await more.textContent(), 'Show 15 more');
  await more.click();
  assert.equal(await rows.count(), 75);
  assert.deepEqual(new Set(await page.locator('.group-label').allTextContents()).size > 2, true);
  await p.shot('recorded-history-light');

  await page.getByRole('button', { name: 'Settings' }).click();
  const certs = page.getByRole('list', { name: 'Trusted certificates' }).getByRole('listitem');
  assert.deepEqual(await certs.locator('.label').allTextContents(), ['Office NAS', 'Studio Server']);
  await page.getByRole('button', { name: 'Manage Server Connections' }).click();
  const servers = page.getByRole('list', { name: 'Saved servers' }).getByRole('listitem');
  assert.equal(await servers.count(), 2);
  assert.ok((await servers.allTextContents()).some((t) => t.includes('nas.example.com') && t.includes('Vantoro TCP · 4 lanes')));
  await p.close();
});

test('recorded answers: the first start asks for the welcome, commands answered as the page expects', async () => {
  const first = answers('snapshot').find((a) => a.scene === 'first-start');
  assert.equal(first.value.settings.welcomed, false);
  const p = await showRecorded(first.value);
  await p.page.getByRole('dialog').getByRole('button', { name: 'Got it' }).waitFor();
  await p.close();
  for (const a of answers('start')) assert.equal(a.value, null, `start: ${a.error}`);
  for (const a of answers('open_link')) assert.equal(a.value, null, `open_link: ${a.error}`);
});
