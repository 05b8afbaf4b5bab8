// The history: search, pages of 30, selection by mouse and keyboard, and
// removal with the focus moved on, in chromium.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, openPage } from '../support/browser.js';
import * as s from '../support/states.js';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

const NOW = new Date('2026-03-10T14:00:00Z').getTime();
const DAY = 86400;

/** n finished jobs, newest first: "file-1.iso" ended an hour ago, then one a day earlier each. */
function finishedJobs(n, more = () => ({})) {
  return Array.from({ length: n }, (_, i) => s.job({
    id: 100 + i,
    state: i % 5 === 4 ? 'cancelled' : 'done',
    verified: i % 2 === 0,
    done: 1e9,
    startedAt: NOW / 1000 - 3660 - i * DAY,
    finishedAt: NOW / 1000 - 3600 - i * DAY,
    ticket: s.ticket({ fileName: `file-${i + 1}.iso`, remotePath: `f/file-${i + 1}.iso` }),
    ...more(i),
  }));
}

const focusedKey = (page) => page.evaluate(() => document.activeElement?.dataset?.key ?? document.activeElement?.id);
const names = (page) => page.locator('#main [data-job]').evaluateAll((nodes) => nodes.map((n) => n.getAttribute('aria-label')));
const selectedNames = (page) => page.locator('#main .is-selected').evaluateAll((nodes) => nodes.map((n) => n.getAttribute('aria-label')));

test('search box, groups, pages of 30, no match, key hint', async () => {
  const p = await openPage(browser, { clock: NOW });
  const { page } = p;
  const search = page.getByRole('searchbox', { name: 'Search history' });

  await p.show(s.snapshot({ jobs: finishedJobs(3) }));
  assert.equal(await page.locator('#history-keys').isVisible(), false, 'the key hint from 4 jobs on');
  await p.show(s.snapshot({ jobs: finishedJobs(5) }));
  assert.equal(await search.isVisible(), false, 'hidden at 5');
  assert.equal(await page.locator('#history-keys').isVisible(), true);
  assert.deepEqual(await page.locator('.group-label').allTextContents(), ['Today', 'Yesterday', 'This week']);
  const first = page.getByRole('listitem', { name: 'file-1.iso' });
  assert.equal(await first.locator('.meta').textContent(), 'from files.example.com · 1.0 GB');
  assert.equal(await first.locator('.badge').textContent(), 'Verified');
  assert.equal(await page.getByRole('listitem', { name: 'file-5.iso' }).locator('.badge').textContent(), 'Canceled');
  await p.show(s.snapshot({ jobs: finishedJobs(6) }));
  assert.equal(await search.isVisible(), true, 'shown at 6');

  await p.show(s.snapshot({ jobs: finishedJobs(75) }));
  const more = page.locator('#history-more');
  assert.equal((await names(page)).length, 30);
  assert.equal(await more.textContent(), 'Show 30 more');
  await more.click();
  assert.equal((await names(page)).length, 60);
  assert.equal(await more.textContent(), 'Show 15 more');
  await more.click();
  assert.equal((await names(page)).length, 75);
  assert.equal(await more.isVisible(), false);
  assert.equal(await page.locator('#history-count').textContent(), '75');

  await search.fill('file-7');
  const matching = ['file-7.iso', 'file-70.iso', 'file-71.iso', 'file-72.iso', 'file-73.iso', 'file-74.iso', 'file-75.iso'];
  assert.deepEqual(await names(page), matching);
  // Select all, and Ctrl+A on a row, take what the search shows, nothing it hides.
  const bar = page.getByRole('toolbar', { name: 'Selected transfers' });
  for (const selectAll of [
    async () => {
      await page.getByRole('button', { name: 'Select', exact: true }).click();
      await bar.getByRole('button', { name: 'Select all' }).click();
    },
    async () => {
      await page.locator('#main [data-job]').first().focus();
      await page.keyboard.press('Control+a');
    },
  ]) {
    await selectAll();
    assert.deepEqual(await selectedNames(page), matching);
    assert.equal(await bar.locator('#selection-count').textContent(), '7 selected');
    await bar.getByRole('button', { name: 'Cancel' }).click();
  }
  await search.fill('nothing like it');
  assert.equal(await page.getByText('Nothing in the history matches.').isVisible(), true);
  assert.equal(await page.locator('#history-count').textContent(), '75');
  await p.show(s.snapshot({ jobs: finishedJobs(2) }));
  assert.equal(await search.isVisible(), true, 'a search text keeps the box whatever the count');
  await search.press('Escape');
  assert.equal(await search.isVisible(), false, 'emptied, and 2 jobs need no search');
  assert.deepEqual(await names(page), ['file-1.iso', 'file-2.iso']);
  await p.close();
});

test('row buttons: Show in folder only on a done transfer that is no portal send', async () => {
  const p = await openPage(browser, { clock: NOW });
  const delivered = s.receive({ stage: 'done', receipt: s.receipt({ scanState: 'clean' }) });
  const rows = [
    [s.job({ id: 1, state: 'done', ticket: s.ticket({ fileName: 'fetched.iso' }) }), ['Show in folder', 'More', 'Remove']],
    [s.job({ id: 2, state: 'done', ticket: s.uploadTicket({ fileName: 'sent.pdf' }) }), ['Show in folder', 'More', 'Remove']],
    [s.job({ id: 3, state: 'done', ticket: s.uploadTicket({ fileName: 'portal.pdf' }), receive: delivered }), ['More', 'Remove']],
    [s.job({ id: 4, state: 'cancelled', ticket: s.ticket({ fileName: 'stopped.iso' }) }), ['More', 'Remove']],
  ];
  await p.show(s.snapshot({ jobs: rows.map(([job]) => ({ ...job, finishedAt: NOW / 1000 - 60 })) }));
  for (const [job, want] of rows) {
    const buttons = p.page.locator(`#main [data-job="${job.id}"] .hrow-actions button`);
    assert.deepEqual(await buttons.evaluateAll((b) => b.map((n) => n.getAttribute('aria-label'))), want, job.ticket.fileName);
  }
  await p.close();
});

test('mouse: Shift-click ranges over removable jobs only, Ctrl-click toggles, the toolbar counts and removes', async () => {
  const p = await openPage(browser, { clock: NOW, storage: { 'vantoro.confirmRemove': 'off' } });
  const { page } = p;
  const jobs = [
    s.job({ id: 1, ticket: s.ticket({ fileName: 'running.iso' }) }),
    s.job({ id: 2, state: 'queued', ticket: s.ticket({ fileName: 'queued.iso' }) }),
    s.job({ id: 3, state: 'paused', ticket: s.ticket({ fileName: 'paused.iso' }) }),
    ...finishedJobs(3),
  ];
  await p.show(s.snapshot({ jobs }));
  assert.deepEqual(await names(page), ['running.iso', 'queued.iso', 'paused.iso', 'file-1.iso', 'file-2.iso', 'file-3.iso']);

  await page.getByRole('listitem', { name: 'file-2.iso' }).locator('.name').click();
  await page.getByRole('listitem', { name: 'running.iso' }).locator('.job-host').click({ modifiers: ['Shift'] });
  assert.deepEqual(await selectedNames(page), ['paused.iso', 'file-1.iso', 'file-2.iso']);
  assert.equal(await focusedKey(page), 'job-1');
  const bar = page.getByRole('toolbar', { name: 'Selected transfers' });
  assert.equal(await bar.locator('#selection-count').textContent(), '3 selected');
  assert.equal(await page.locator('#paste-bar').isVisible(), false, 'the toolbar takes the paste bar\'s place');
  assert.equal(await page.getByRole('button', { name: 'Done' }).getAttribute('aria-pressed'), 'true');

  await page.getByRole('listitem', { name: 'file-1.iso' }).locator('.name').click({ modifiers: ['Control'] });
  assert.deepEqual(await selectedNames(page), ['paused.iso', 'file-2.iso']);
  await page.getByRole('checkbox', { name: 'Select file-3.iso' }).check();
  assert.deepEqual(await selectedNames(page), ['paused.iso', 'file-2.iso', 'file-3.iso']);

  await bar.getByRole('button', { name: 'Remove 3' }).click();
  assert.deepEqual(await p.callsOf('remove_jobs'), [{ jobs: [3, 101, 102] }], 'asking is off: no dialog');
  assert.equal(await bar.isVisible(), false, 'nothing left selected ends selection mode');

  await page.getByRole('button', { name: 'Select', exact: true }).click();
  assert.equal(await bar.locator('#selection-count').textContent(), 'Pick transfers to remove');
  assert.equal(await bar.getByRole('button', { name: 'Remove' }).isDisabled(), true);
  await bar.getByRole('button', { name: 'Select all' }).click();
  assert.deepEqual(await selectedNames(page), ['paused.iso', 'file-1.iso', 'file-2.iso', 'file-3.iso']);
  await bar.getByRole('button', { name: 'Cancel' }).click();
  assert.deepEqual(await selectedNames(page), []);
  await p.close();
});

test('keys: arrows with Shift, Space, Home, End, Enter, Escape, Ctrl+A on a row and in the search box', async () => {
  const p = await openPage(browser, { clock: NOW });
  const { page } = p;
  await p.show(s.snapshot({ jobs: [s.job({ id: 1, ticket: s.ticket({ fileName: 'running.iso' }) }), ...finishedJobs(6)] }));
  const key = (k) => page.keyboard.press(k);

  await key('ArrowDown');
  assert.equal(await focusedKey(page), 'job-1', 'without a cursor Down goes to the first row');
  await key('ArrowDown');
  await key('Shift+ArrowDown');
  await key('Shift+ArrowDown');
  assert.deepEqual(await selectedNames(page), ['file-1.iso', 'file-2.iso', 'file-3.iso']);
  assert.equal(await focusedKey(page), 'job-102');
  await key('Shift+ArrowUp');
  assert.deepEqual(await selectedNames(page), ['file-1.iso', 'file-2.iso']);
  await key('Escape');
  assert.deepEqual(await selectedNames(page), []);
  assert.equal(await focusedKey(page), 'job-101', 'the cursor keeps the focus');

  await key('End');
  assert.equal(await focusedKey(page), 'job-105');
  await key('Space');
  assert.deepEqual(await selectedNames(page), ['file-6.iso']);
  await key('Home');
  await key('Space');
  assert.deepEqual(await selectedNames(page), ['file-6.iso'], 'a running job cannot be selected');
  await key('Control+a');
  assert.deepEqual(await selectedNames(page), ['file-1.iso', 'file-2.iso', 'file-3.iso', 'file-4.iso', 'file-5.iso', 'file-6.iso']);
  await key('Escape');

  await key('ArrowDown');
  await key('Enter');
  const card = page.locator('#history li.card[data-job="100"]');
  assert.equal(await card.isVisible(), true, 'Enter opens the row into its card');
  assert.equal(await focusedKey(page), 'job-100');
  await key('Enter');
  assert.equal(await card.count(), 0);

  const search = page.getByRole('searchbox', { name: 'Search history' });
  await search.fill('file');
  await search.press('Control+a');
  assert.deepEqual(await selectedNames(page), [], 'Ctrl+A in the search box selects its text');
  assert.equal(await search.evaluate((n) => n.selectionEnd - n.selectionStart), 4);
  await p.close();
});

test('removal: the question and its texts, Delete without asking, the focus moves to the row above the last', async () => {
  const p = await openPage(browser, { clock: NOW });
  const { page } = p;
  const jobs = [s.job({ id: 9, state: 'failed', ticket: s.ticket({ fileName: 'failed.iso' }) }), ...finishedJobs(3)];
  await p.show(s.snapshot({ jobs }));
  const dialog = page.getByRole('alertdialog');

  await page.getByRole('listitem', { name: 'failed.iso' }).locator('.name').click();
  await page.keyboard.press('Shift+ArrowDown');
  await page.keyboard.press('Delete');
  assert.equal(await dialog.locator('#confirm-title').textContent(), 'Remove 2 transfers?');
  assert.equal(await dialog.locator('#confirm-text').textContent(),
    'This clears them from the list. Files that arrived stay where they are. What an unfinished download already wrote stays too, and a new link continues it.');
  await page.keyboard.press('Escape');

  await page.getByRole('button', { name: 'Clear history' }).click();
  assert.equal(await dialog.locator('#confirm-title').textContent(), 'Clear all 3 transfers from the history?');
  assert.equal(await dialog.locator('#confirm-text').textContent(), 'This clears them from the list. Files that arrived stay where they are.');
  await dialog.getByRole('button', { name: 'Cancel' }).click();

  // Asking off (the Settings switch): Delete removes at once, and the focus goes to the row above.
  await page.getByRole('button', { name: 'Settings' }).click();
  await page.getByRole('switch', { name: 'Ask before removing transfers' }).click();
  assert.equal(await page.evaluate(() => localStorage.getItem('vantoro.confirmRemove')), 'off');
  await page.getByRole('button', { name: 'Done' }).click();
  await page.keyboard.press('Escape');
  await page.locator('#main [data-job="102"]').focus();
  await page.keyboard.press('Delete');
  assert.equal(await dialog.isVisible(), false);
  assert.deepEqual(await p.callsOf('remove_jobs'), [{ jobs: [102] }]);
  await p.show(s.snapshot({ jobs: jobs.filter((j) => j.id !== 102) }));
  assert.equal(await focusedKey(page), 'job-101');

  // A history row's own Remove button.
  await page.getByRole('listitem', { name: 'file-1.iso' }).hover();
  await page.getByRole('listitem', { name: 'file-1.iso' }).getByRole('button', { name: 'Remove' }).click();
  assert.deepEqual(await p.callsOf('remove_jobs'), [{ jobs: [102] }, { jobs: [100] }]);
  await p.close();
});
