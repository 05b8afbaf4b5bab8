// The page's start, its drawing rules and focus keeping, in chromium.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, openPage } from '../support/browser.js';
import * as s from '../support/states.js';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

const visible = (page, selector) => page.locator(selector).isVisible();

test('start: listens first, draws a state that arrives before the snapshot answer, then the answer', async () => {
  const p = await openPage(browser, { answers: { snapshot: { defer: true } } });
  const { page } = p;
  const [asked] = (await p.calls()).filter((c) => c.command === 'snapshot');
  assert.deepEqual(asked.listening, ['state', 'confirm-quit'], 'both listeners are in place before the snapshot is asked');

  await p.emit('state', s.snapshot({ jobs: [s.job({ id: 7, ticket: s.ticket({ fileName: 'early.iso' }) })] }));
  await page.getByRole('listitem', { name: 'early.iso' }).waitFor();

  await page.evaluate((snap) => window.__fake.settle('snapshot', { value: snap }),
    s.snapshot({ jobs: [s.job({ id: 8, ticket: s.ticket({ fileName: 'answer.iso' }) })] }));
  await page.getByRole('listitem', { name: 'answer.iso' }).waitFor();
  assert.equal(await page.getByRole('listitem', { name: 'early.iso' }).count(), 0);
  await p.close();
});

test('start: a failing first snapshot leaves the page undrawn until a state arrives', async () => {
  const p = await openPage(browser, { answers: { snapshot: { error: 'The core is not ready.' } } });
  const { page } = p;
  await page.waitForTimeout(50);
  for (const id of ['#empty', '#active-section', '#history-section', '#notice']) {
    assert.equal(await visible(page, id), false, id);
  }
  await p.show(s.snapshot());
  await page.getByRole('heading', { name: 'No transfers yet' }).waitFor();
  await p.close();
});

test('shapes: empty alone; active cards without a heading until there is a history; composing with offers', async () => {
  const p = await openPage(browser);
  const { page } = p;
  await p.show(s.snapshot());
  assert.equal(await visible(page, '#empty'), true);
  assert.equal(await page.getByRole('heading').filter({ visible: true }).count(), 1, 'only the empty state\'s heading');

  const running = s.job({ id: 1 });
  await p.show(s.snapshot({ jobs: [running] }));
  assert.equal(await visible(page, '#empty'), false);
  assert.equal(await visible(page, '#active-section'), true);
  assert.equal(await page.getByRole('heading', { name: 'In progress' }).isVisible(), false);

  await p.show(s.snapshot({ jobs: [running, s.job({ id: 2, state: 'done', verified: true })] }));
  assert.equal(await page.getByRole('heading', { name: 'In progress' }).isVisible(), true);
  assert.equal(await visible(page, '#history-section'), true);

  await p.show(s.snapshot({ jobs: [running], offers: [s.offer()] }));
  assert.equal(await page.locator('main').getAttribute('class'), 'view composing');
  assert.equal(await page.getByRole('article', { name: 'Download big.iso' }).isVisible(), true);
  assert.equal(await visible(page, '#active-section'), false, 'offers fill the window');
  await p.show(s.snapshot({ jobs: [] }));
  assert.equal(await page.locator('main').getAttribute('class'), 'view');

  // A snapshot with lists missing or of the wrong kind draws as empty, without an error.
  await p.show({ jobs: null, offers: 'none', notice: '', update: '' });
  assert.equal(await visible(page, '#empty'), true);
  await p.close();
});

test('notice and update lines follow the snapshot; an empty notice leaves a shown one', async () => {
  const p = await openPage(browser);
  const { page } = p;
  const alert = page.getByRole('alert').filter({ hasText: 'That link has expired.' });
  await p.show(s.snapshot({ notice: 'That link has expired.', update: 'Version 2.17 is ready.' }));
  assert.equal(await alert.isVisible(), true);
  assert.equal(await page.getByRole('status').filter({ hasText: 'Version 2.17 is ready.' }).isVisible(), true);

  await p.show(s.snapshot({ notice: '', update: '' }));
  assert.equal(await alert.isVisible(), true, 'still shown');
  assert.equal(await visible(page, '#update'), false);

  await page.getByRole('button', { name: 'Dismiss' }).first().click();
  assert.equal(await alert.isVisible(), false);
  assert.deepEqual(await p.callsOf('dismiss_notice'), [{}]);
  await p.close();
});

test('offer cards are left alone while the offers are equal and rebuilt when the colour scheme changes', async () => {
  const p = await openPage(browser);
  const { page } = p;
  const offers = [s.offer({ id: 4 })];
  await p.show(s.snapshot({ offers }));
  const card = page.getByRole('article', { name: 'Download big.iso' });
  assert.match(await card.getAttribute('class'), /\barriving\b/);
  await card.evaluate((node) => { node.dataset.marked = 'yes'; });

  await p.show(s.snapshot({ offers: structuredClone(offers), jobs: [s.job({ id: 9 })] }));
  assert.equal(await card.getAttribute('data-marked'), 'yes', 'same offers: same elements');

  await page.emulateMedia({ colorScheme: 'dark' });
  await p.show(s.snapshot({ offers }));
  assert.equal(await card.getAttribute('data-marked'), null, 'dark mode: rebuilt');
  assert.doesNotMatch(await card.getAttribute('class'), /\barriving\b/, 'a card seen before does not arrive again');

  await p.show(s.snapshot({ offers: [...offers, s.offer({ id: 5, ticket: s.ticket({ fileName: 'new.iso' }) })] }));
  assert.match(await page.getByRole('article', { name: 'Download new.iso' }).getAttribute('class'), /\barriving\b/);
  assert.doesNotMatch(await card.getAttribute('class'), /\barriving\b/);
  await p.close();
});

test('texts from links and servers that look like markup are shown as text', async () => {
  const p = await openPage(browser);
  const { page } = p;
  const markup = s.MARKUP;
  await p.show(s.snapshot({
    notice: markup,
    offers: [s.offer({
      id: 2,
      ticket: s.uploadTicket({ host: 'portal.example.com' }),
      receive: s.receive({ send: { name: markup, message: markup, ownerName: markup, limits: markup } }),
      firstTime: true,
    })],
  }));
  const offer = page.getByRole('article', { name: `Send files to ${markup}` });
  assert.equal(await offer.getByRole('heading', { name: markup }).isVisible(), true);
  assert.equal(await offer.locator('.send-message').textContent(), markup);
  assert.equal(await page.locator('#notice-text').textContent(), markup);

  const failed = s.job({ id: 1, state: 'failed', message: markup, details: markup, ticket: s.ticket({ fileName: markup, host: markup }) });
  await p.show(s.snapshot({ jobs: [failed] }));
  const card = page.getByRole('listitem', { name: markup });
  await card.getByRole('button', { name: 'Details' }).click();
  assert.equal(await card.getByRole('alert').textContent(), markup);
  assert.equal(await card.locator('pre').textContent(), markup);
  assert.equal(await card.locator('.job-host .mono').textContent(), markup);
  assert.equal(await page.locator('img').count(), 0, 'no element was made from the text');
  await p.close();
});

test('the preference to ask before removing is stored as on or off from the first start', async () => {
  for (const [stored, kept] of [[null, 'on'], ['off', 'off'], ['maybe', 'on']]) {
    const p = await openPage(browser, { storage: stored === null ? null : { 'vantoro.confirmRemove': stored } });
    assert.equal(await p.page.evaluate(() => localStorage.getItem('vantoro.confirmRemove')), kept, String(stored));
    await p.close();
  }
});

test('focus stays on a button whose card is rebuilt by a new snapshot', async () => {
  const p = await openPage(browser);
  const { page } = p;
  await p.show(s.snapshot({ jobs: [s.job({ id: 3, done: 1e9 }), s.job({ id: 4, state: 'queued' })] }));
  const pause = page.getByRole('listitem', { name: 'big.iso' }).first().getByRole('button', { name: 'Pause' });
  await pause.focus();
  const before = await pause.elementHandle();
  await p.show(s.snapshot({ jobs: [s.job({ id: 3, done: 2e9 }), s.job({ id: 4, state: 'queued' })] }));
  assert.equal(await before.evaluate((node) => node.isConnected), false, 'the card was rebuilt');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.key), 'job-3-pause');
  // The roving focus: the first card is the one reached by Tab.
  assert.deepEqual(await page.locator('[data-job]').evaluateAll((nodes) => nodes.map((n) => n.tabIndex)), [0, -1]);
  await p.close();
});

test('the page redraws by itself once a second only while a step runs', async () => {
  const start = new Date('2026-03-10T14:00:00Z').getTime();
  const p = await openPage(browser, { clock: start });
  const { page } = p;
  // Time moves only when the test says, however slow the machine is.
  await page.clock.pauseAt(start + 60000);
  await p.show(s.snapshot({ jobs: [s.job({ id: 1, step: s.step('server') })] }));
  const status = page.getByRole('status').filter({ hasText: "Checking the server's copy" });
  assert.equal(await status.textContent(), "Checking the server's copy… · 0 s");
  // The timer ticks on its own second, so read the clock between two ticks.
  await page.clock.runFor(1000);
  const first = Number(/· (\d+) s$/.exec(await status.textContent())[1]);
  await page.clock.runFor(3000);
  assert.equal(await status.textContent(), `Checking the server's copy… · ${first + 3} s`);
  await page.clock.runFor(60000);
  assert.equal(await status.textContent(), `Checking the server's copy… · 1 min ${first + 3} s`);

  await p.show(s.snapshot({ jobs: [s.job({ id: 1, done: 5e9, rateBps: 1e9 })] }));
  const card = page.getByRole('listitem', { name: 'big.iso' });
  await card.evaluate((node) => { node.dataset.marked = 'yes'; });
  await page.clock.runFor(5000);
  assert.equal(await card.getAttribute('data-marked'), 'yes', 'no step, no redraw');

  // A new step starts its own clock.
  await p.show(s.snapshot({ jobs: [s.job({ id: 1, step: s.step('verify', 10, 100) })] }));
  await page.clock.runFor(10000);
  await p.show(s.snapshot({ jobs: [s.job({ id: 1, step: s.step('verify', 20, 100) })] }));
  assert.equal(await page.getByRole('status').textContent(), 'Verifying the file · 20% · about 1 min left');
  await p.close();
});

test('a retry wait counts down on the card, by itself and across snapshots, until the next try', async () => {
  const start = new Date('2026-03-10T14:00:00Z').getTime();
  const p = await openPage(browser, { clock: start });
  const { page } = p;
  await page.clock.pauseAt(start + 60000);
  const waiting = (phase) => s.snapshot({ jobs: [s.job({ id: 1, done: 2e9, phase })] });
  const note = (n) => `Try 2 stopped; starting again in ${n}, keeping what is already there`;
  await p.show(waiting(note('52 s')));
  const status = page.locator('#active .status');
  assert.match(await status.textContent(), /starting again in 52 s,/);
  await page.clock.runFor(32000);
  assert.match(await status.textContent(), /starting again in 2\d s,/, 'counted down without a snapshot');
  await p.show(waiting(note('52 s')));
  await page.clock.runFor(1000);
  assert.match(await status.textContent(), /starting again in 1\d s,/, 'the same note again does not start it over');
  await page.clock.runFor(30000);
  assert.match(await status.textContent(), / · Try 2 stopped; starting again now, keeping what is already there$/);
  await p.show(waiting('Connecting to 127.0.0.1:4000 over Vantoro (UDP)'));
  await p.show(waiting(note('4 s')));
  assert.match(await status.textContent(), /starting again in 4 s,/, 'the next try waits its own time');
  await p.close();
});

test('dialogs that follow the core: welcome while not welcomed, the quit question on confirm-quit', async () => {
  const p = await openPage(browser);
  const { page } = p;
  await p.show(s.snapshot({ settings: { welcomed: false } }));
  const welcome = page.getByRole('dialog', { name: 'Welcome to Vantoro Desktop' });
  assert.equal(await welcome.isVisible(), true);
  await welcome.getByRole('button', { name: 'Got it' }).click();
  assert.deepEqual(await p.callsOf('welcomed'), [{}]);
  await p.show(s.snapshot());
  assert.equal(await welcome.isVisible(), false);

  const quit = page.getByRole('dialog', { name: /transfers? (is|are) running/i });
  for (const [count, title, text] of [
    [1, 'A transfer is running', 'One transfer is still running or waiting its turn. If you quit, it pauses and you can continue it later with a new link.'],
    [3, 'Transfers are running', '3 transfers are still running or waiting their turn. If you quit, they pause and you can continue them later with new links.'],
    ['x', 'A transfer is running', 'One transfer is still running or waiting its turn. If you quit, it pauses and you can continue it later with a new link.'],
  ]) {
    await p.emit('confirm-quit', count);
    assert.deepEqual([await quit.locator('#quit-title').textContent(), await quit.locator('#quit-text').textContent()], [title, text]);
  }
  await quit.getByRole('button', { name: 'Keep running' }).click();
  assert.equal(await quit.isVisible(), false);
  assert.deepEqual(await p.callsOf('quit'), []);
  await p.emit('confirm-quit', 2);
  await quit.getByRole('button', { name: 'Pause and quit' }).click();
  assert.deepEqual(await p.callsOf('quit'), [{}]);
  await p.close();
});
