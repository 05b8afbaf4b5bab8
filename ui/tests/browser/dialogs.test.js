// The notice line, the update banner, the paste bar, dropped files and the
// confirmation and quit dialogs, in chromium.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, openPage } from '../support/browser.js';
import * as s from '../support/states.js';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

const visible = (page, selector) => page.locator(selector).isVisible();
const focused = (page) => page.evaluate(() => document.activeElement.id || document.activeElement.dataset.key || document.activeElement.tagName);

test('paste bar: blanks do nothing; success empties the field and hides the notice; failure keeps the text', async () => {
  const p = await openPage(browser, { answers: { open_link: { defer: true } } });
  const { page } = p;
  await p.show(s.snapshot({ notice: 'That link has expired.' }));
  const field = page.getByRole('textbox', { name: 'Vantoro link or ticket' });

  await field.fill('   ');
  await field.press('Enter');
  await page.getByRole('button', { name: 'Open' }).click();
  assert.deepEqual(await p.callsOf('open_link'), [], 'only spaces: nothing is sent');

  await field.fill('  vantoro://ticket/abc  ');
  await field.press('Enter');
  assert.deepEqual(await p.callsOf('open_link'), [{ text: 'vantoro://ticket/abc' }]);
  assert.equal(await visible(page, '#notice'), true, 'nothing changes before the answer');
  await page.evaluate(() => window.__fake.settle('open_link', { value: null }));
  await page.waitForFunction(() => document.getElementById('paste').value === '');
  assert.equal(await visible(page, '#notice'), false);
  assert.equal(page.url().endsWith('/index.html'), true, 'the form does not reload the page');

  await field.fill('not a link');
  await page.getByRole('button', { name: 'Open' }).click();
  await page.evaluate(() => window.__fake.settle('open_link', { error: 'This is not a Vantoro link.' }));
  await page.getByRole('alert').filter({ hasText: 'This is not a Vantoro link.' }).waitFor();
  assert.equal(await field.inputValue(), 'not a link');
  await p.close();
});

test('update banner: Download asks the core; Dismiss hides it before the next snapshot', async () => {
  const p = await openPage(browser);
  const { page } = p;
  await p.show(s.snapshot({ update: 'Vantoro Desktop 2.17 is out.' }));
  const banner = page.getByRole('status').filter({ hasText: 'Vantoro Desktop 2.17 is out.' });
  await banner.getByRole('button', { name: 'Download' }).click();
  await banner.getByRole('button', { name: 'Dismiss' }).click();
  assert.equal(await banner.isVisible(), false);
  assert.deepEqual([await p.callsOf('open_download'), await p.callsOf('dismiss_update')], [[{}], [{}]]);
  await p.close();
});

test('drops go to the newest folder upload; without one there is no overlay and the drop gets the notice', async () => {
  const p = await openPage(browser);
  const { page } = p;
  const drop = (event) => page.evaluate((e) => window.__fake.drop(e), event);
  const dragging = () => page.evaluate(() => document.body.classList.contains('dragging'));

  await p.show(s.snapshot({ offers: [s.offer({ id: 1 })] }));
  await drop({ type: 'enter', paths: ['/home/me/a.mov'] });
  await drop({ type: 'over' });
  assert.equal(await visible(page, '#drop-overlay'), false, 'a download offer takes no files');
  assert.equal(await dragging(), false);
  await drop({ type: 'drop', paths: ['/home/me/a.mov'] });
  assert.equal(await page.locator('#notice-text').textContent(),
    'To upload, open an upload link from your server first, then drop files here.');
  assert.deepEqual(await p.callsOf('add_items'), []);

  const older = s.offer({ id: 2, ticket: s.folderTicket({ rootName: 'Projects', remotePath: 'Old' }), local: null });
  const newer = s.offer({ id: 3, ticket: s.folderTicket({ rootName: 'Projects', remotePath: 'Reel 2' }), local: null });
  await p.show(s.snapshot({ offers: [older, newer] }));
  await drop({ type: 'enter' });
  assert.equal(await visible(page, '#drop-overlay'), true, 'enter without paths still shows where files go');
  assert.equal(await page.locator('#drop-dest').textContent(), 'Projects › Reel 2');
  assert.equal(await dragging(), true);
  await drop({ type: 'leave' });
  assert.equal(await visible(page, '#drop-overlay'), false);
  await drop({ type: 'over' });
  await drop({ type: 'drop', paths: ['/home/me/a.mov', '/home/me/footage'] });
  assert.equal(await visible(page, '#drop-overlay'), false);
  assert.equal(await dragging(), false);
  assert.deepEqual(await p.callsOf('add_items'), [{ offer: 3, paths: ['/home/me/a.mov', '/home/me/footage'] }]);

  const portal = s.offer({
    id: 4,
    ticket: s.folderTicket(),
    receive: s.receive({ send: { ownerName: 'Ada Lovelace' } }),
  });
  await p.show(s.snapshot({ offers: [newer, portal] }));
  await drop({ type: 'enter', paths: [] });
  assert.equal(await page.locator('#drop-dest').textContent(), 'Sending to Ada Lovelace');
  await p.close();
});

test('confirmation: focus on its button, Escape presses Cancel, each showing acts once, list keys off', async () => {
  const p = await openPage(browser);
  const { page } = p;
  const jobs = [s.job({ id: 1, state: 'done', finishedAt: 1_767_000_300 }), s.job({ id: 2, state: 'done', ticket: s.ticket({ fileName: 'b.iso' }), finishedAt: 1_767_000_200 })];
  await p.show(s.snapshot({ jobs }));
  const row = page.getByRole('listitem', { name: 'big.iso' });
  await row.click();
  await page.keyboard.press('Delete');
  const dialog = page.getByRole('alertdialog', { name: 'Remove “big.iso”?' });
  assert.equal(await dialog.isVisible(), true);
  assert.equal(await dialog.getByRole('checkbox', { name: "Don't ask again" }).isVisible(), true);
  assert.equal(await focused(page), 'confirm-yes');

  // Under the dialog the list's keys do nothing.
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Delete');
  assert.equal(await focused(page), 'confirm-yes');

  await page.keyboard.press('Escape');
  assert.equal(await dialog.isVisible(), false);
  assert.equal(await focused(page), 'job-1', 'back on the row');
  assert.deepEqual(await p.callsOf('remove_jobs'), []);

  await page.keyboard.press('Delete');
  await dialog.getByRole('checkbox', { name: "Don't ask again" }).check();
  await dialog.getByRole('button', { name: 'Remove' }).click();
  assert.deepEqual(await p.callsOf('remove_jobs'), [{ jobs: [1] }]);
  assert.equal(await page.evaluate(() => localStorage.getItem('vantoro.confirmRemove')), 'off');
  await page.evaluate(() => document.getElementById('confirm-yes').click());
  assert.deepEqual(await p.callsOf('remove_jobs'), [{ jobs: [1] }], 'a hidden dialog acts no more');
  await p.close();
});

test('welcome follows the core and takes the focus; quit focuses the choice that changes nothing', async () => {
  const p = await openPage(browser);
  const { page } = p;
  // Until it is answered it shows at every redraw, whatever else is listed:
  // a link, a running, queued or failed transfer.
  for (const [what, more] of [
    ['an offer', { offers: [s.offer({ id: 5 })] }],
    ['a running transfer', { jobs: [s.job({ id: 2, state: 'running' })] }],
    ['a queued transfer', { jobs: [s.job({ id: 2, state: 'queued' })] }],
    ['a failed transfer', { jobs: [s.job({ id: 2, state: 'failed' })] }],
  ]) {
    await p.show(s.snapshot({ settings: { welcomed: true } }));
    assert.equal(await visible(page, '#welcome'), false, `answered, before ${what}`);
    for (const redraw of [1, 2]) {
      await p.show(s.snapshot({ settings: { welcomed: false }, ...more }));
      assert.equal(await visible(page, '#welcome'), true, `redraw ${redraw} with ${what}`);
    }
  }
  await p.show(s.snapshot({ settings: { welcomed: false }, jobs: [s.job({ id: 1, state: 'done' })] }));
  assert.equal(await focused(page), 'welcome-ok');
  await page.keyboard.press('Delete');
  assert.deepEqual(await p.callsOf('remove_jobs'), [], 'no list keys under the welcome');
  await page.keyboard.press('Enter');
  assert.deepEqual(await p.callsOf('welcomed'), [{}]);
  assert.equal(await visible(page, '#welcome'), true, 'closes with the snapshot that follows');
  await p.show(s.snapshot({ jobs: [s.job({ id: 1, state: 'done' })] }));
  assert.equal(await visible(page, '#welcome'), false);

  for (const [n, title] of [[1, 'A transfer is running'], [3, 'Transfers are running'], [1, 'A transfer is running']]) {
    await p.emit('confirm-quit', n);
    assert.equal(await page.locator('#quit-title').textContent(), title, String(n));
  }
  assert.equal(await focused(page), 'quit-stay');
  await page.keyboard.press('Escape');
  assert.equal(await visible(page, '#quit'), true, 'Escape does not close the quit question');
  await page.keyboard.press('Enter');
  assert.equal(await visible(page, '#quit'), false);
  assert.deepEqual(await p.callsOf('quit'), []);
  await p.close();
});
