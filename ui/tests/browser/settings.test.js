// The settings view and its servers pane: every control's command, the speed
// editor, segments, certificates, the release and version lines, moving
// between the panes, and the server form that survives snapshots; in chromium.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, openPage } from '../support/browser.js';
import * as s from '../support/states.js';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

const focused = (page) => page.evaluate(() => document.activeElement.id || document.activeElement.textContent.trim());

async function openSettings(opts = {}, snap = s.snapshot()) {
  const p = await openPage(browser, { ...opts, answers: { snapshot: { value: snap }, ...opts.answers } });
  await p.page.getByRole('button', { name: 'Settings' }).click();
  return p;
}

test('the speed editor: typing, units, errors, off and on, a value on its way, an edit dropped on leaving', async () => {
  const p = await openSettings({ answers: { set_speed_limit: { defer: true } } });
  const { page } = p;
  const limitSwitch = page.getByRole('switch', { name: 'Limit my speed' });
  const field = page.getByRole('textbox', { name: 'Speed limit' });
  const save = page.locator('#limit-save');
  const error = page.locator('#limit-error');
  const unit = (name) => page.getByRole('radio', { name });

  await limitSwitch.click();
  assert.equal(await focused(page), 'limit');
  assert.equal(await error.isVisible(), false, 'nothing is judged before anything is typed');
  await page.locator('h1').click();
  assert.equal(await error.textContent(), 'Enter a speed.', 'an empty field is judged once left');
  for (const [text, gbit, shown, enabled] of [
    ['2.', false, '', false],
    ['2.5', false, 'Enter a whole number of Mbit/s.', false],
    ['2.5', true, '', true],
    ['0', false, 'Enter a speed above 0.', false],
    ['500', false, '', true],
  ]) {
    await field.fill(text);
    await unit(gbit ? 'Gbit/s' : 'Mbit/s').click();
    assert.deepEqual([await error.isVisible() ? await error.textContent() : '', await save.isEnabled()], [shown, enabled], `${text} ${gbit ? 'Gbit/s' : 'Mbit/s'}`);
  }
  await field.fill('2.5');
  await unit('Gbit/s').click();
  await save.click();
  assert.deepEqual(await p.callsOf('set_speed_limit'), [{ mbps: 2500 }]);

  // A snapshot with the old value does not overwrite the field while the value is on its way.
  await p.show(s.snapshot());
  assert.equal(await field.inputValue(), '2.5');
  await page.evaluate(() => window.__fake.settle('set_speed_limit', { value: null }));
  await page.locator('h1').click();
  for (const [mbps, amount, gbit] of [[2500, '2500', false], [2000, '2', true], [1500, '1500', false]]) {
    await p.show(s.snapshot({ settings: { speedLimitMbps: mbps } }));
    assert.deepEqual([await field.inputValue(), await unit('Gbit/s').getAttribute('aria-checked')], [amount, String(gbit)], String(mbps));
  }

  // Off sends 0 at once; on again offers the last number.
  await page.evaluate(() => window.__fake.answer('set_speed_limit', { value: null }));
  await limitSwitch.click();
  assert.deepEqual((await p.callsOf('set_speed_limit')).at(-1), { mbps: 0 });
  await p.show(s.snapshot({ settings: { speedLimitMbps: 0 } }));
  assert.equal(await page.locator('#limit-editor').isVisible(), false);
  await limitSwitch.click();
  assert.equal(await field.inputValue(), '1500');
  await limitSwitch.click();

  // An unsaved edit is thrown away on leaving Settings.
  await page.locator('h1').click();
  await p.show(s.snapshot({ settings: { speedLimitMbps: 300 } }));
  await field.fill('900');
  await page.getByRole('button', { name: 'Done' }).click();
  assert.equal(await focused(page), 'settings-open');
  await page.getByRole('button', { name: 'Settings' }).click();
  assert.equal(await field.inputValue(), '300');
  await p.close();
});

test('segments and radios: click and arrows call the command at once; Transfers at once hides with "now"', async () => {
  const p = await openSettings();
  const { page } = p;
  const lanes = page.getByRole('radiogroup', { name: 'Lanes' });
  await lanes.getByRole('radio', { name: '8' }).click();
  assert.equal(await lanes.getByRole('radio', { name: '8' }).getAttribute('aria-checked'), 'true');
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('ArrowRight');
  assert.equal(await focused(page), '16', 'held at the end');
  assert.deepEqual(await p.callsOf('set_lanes'), [{ lanes: 8 }, { lanes: 16 }, { lanes: 16 }]);
  assert.deepEqual(await lanes.getByRole('radio').evaluateAll((b) => b.map((n) => n.tabIndex)), [-1, -1, -1, -1, 0]);

  const transport = page.getByRole('radiogroup', { name: 'Protocol' });
  await transport.getByRole('radio', { name: 'Automatic' }).focus();
  await page.keyboard.press('ArrowLeft');
  await page.keyboard.press('ArrowDown');
  assert.deepEqual(await p.callsOf('set_transport'), [{ transport: 'auto' }, { transport: 'udp' }]);
  await page.getByRole('radiogroup', { name: 'Transfers at once' }).getByRole('radio', { name: '4' }).click();
  assert.deepEqual(await p.callsOf('set_parallel'), [{ n: 4 }]);

  // The next snapshot is the truth.
  await p.show(s.snapshot({ settings: { lanes: 0 } }));
  assert.equal(await lanes.getByRole('radio', { name: 'Automatic' }).getAttribute('aria-checked'), 'true');
  // The choices and their hint are the core's rule, drawn again when it differs.
  await p.show(s.snapshot({ settings: { lanes: 6, laneRule: { most: 12, newPath: 2, streams: 6, bitsPerLane: 3e9 } } }));
  assert.deepEqual(await lanes.getByRole('radio').allTextContents(), ['Automatic', '1', '2', '6', '12']);
  assert.equal(await lanes.getByRole('radio', { name: '6' }).getAttribute('aria-checked'), 'true');
  assert.match(await page.locator('#lanes-hint').textContent(), /Automatic starts with 2 .* Choose 12 for links/);

  await page.getByRole('radio', { name: 'Check whether it is the same file' }).check();
  assert.deepEqual(await p.callsOf('set_if_exists'), [{ mode: 'compare' }]);
  await page.getByRole('radio', { name: 'Start it at once' }).check();
  assert.deepEqual(await p.callsOf('set_start_mode'), [{ mode: 'now' }]);
  assert.equal(await page.locator('#parallel-card').isVisible(), false);
  await p.show(s.snapshot({ settings: { startMode: 'now' } }));
  assert.equal(await page.locator('#parallel-card').isVisible(), false);
  await p.show(s.snapshot({ settings: { startMode: 'queue' } }));
  assert.equal(await page.locator('#parallel-card').isVisible(), true);

  await page.getByRole('switch', { name: 'Remember the best settings for each server' }).click();
  await page.getByRole('button', { name: 'Change', exact: true }).click();
  assert.deepEqual([await p.callsOf('set_remember_servers'), await p.callsOf('choose_download_dir')], [[{ on: false }], [{}]]);
  await p.close();
});

test('certificates, release line, version and support lines', async () => {
  const cert = {
    subject: 'Example Corp Root CA', issuer: 'Example Corp Root CA', isCa: true, notAfter: 1_893_456_000,
    fingerprint: 'AB:CD:EF',
  };
  const p = await openSettings({
    answers: {
      build_version: { value: '2.16.0 (276674e)' },
      support_status: { value: 'Supported until March 2027.' },
      check_update: { value: { version: '2.17.0', url: 'https://vantoro.example/download/2.17.0' } },
      add_trusted_certificate: { value: 0 },
    },
  }, s.snapshot({ settings: { trusted: [cert] } }));
  const { page } = p;
  const item = page.getByRole('list', { name: 'Trusted certificates' }).getByRole('listitem');
  assert.deepEqual(await item.locator('.label, .hint').allTextContents(), [
    'Example Corp Root CA',
    'Certificate authority, issued by Example Corp Root CA, valid until Dec 31, 2029',
    'SHA-256 AB:CD:EF',
  ]);
  await item.getByRole('button', { name: 'Remove Example Corp Root CA' }).click();
  assert.deepEqual(await p.callsOf('remove_trusted_certificate'), [{ fingerprint: 'AB:CD:EF' }]);
  await p.show(s.snapshot());
  assert.deepEqual(await item.allTextContents(), ['No certificate is added.']);
  await page.getByRole('button', { name: 'Add a certificate file' }).click();
  await page.waitForFunction(() => !document.getElementById('notice').hidden);
  assert.equal(await page.locator('#notice-text').textContent(), 'That certificate is already trusted, or no file was chosen.');

  assert.equal(await page.locator('#version').textContent(), 'Vantoro Desktop 2.16.0 (276674e)');
  assert.equal(await page.locator('#support').textContent(), 'Supported until March 2027.');
  assert.equal(await page.locator('#release-text').textContent(), 'Vantoro Desktop 2.17.0 is available.');
  await page.locator('#release').getByRole('button', { name: 'Download' }).click();
  assert.deepEqual(await p.callsOf('open_update'), [{ url: 'https://vantoro.example/download/2.17.0' }]);

  // A failing check hides the line; the beta switch waits for its command and then checks again.
  await page.evaluate(() => window.__fake.answer('check_update', { error: 'offline' }));
  await page.getByRole('switch', { name: 'Beta updates' }).click();
  await page.waitForFunction(() => document.getElementById('release').hidden);
  const commands = (await p.calls()).map((c) => c.command);
  assert.deepEqual(commands.slice(commands.indexOf('set_beta_updates')), ['set_beta_updates', 'check_update']);
  assert.deepEqual(await p.callsOf('set_beta_updates'), [{ on: true }]);
  await p.close();

  const q = await openSettings({ answers: { build_version: { error: 'no' }, support_status: { value: '' } } });
  assert.equal(await q.page.locator('#version').textContent(), 'Vantoro Desktop');
  assert.equal(await q.page.locator('#support').isVisible(), false);
  assert.equal(await q.page.locator('#release').isVisible(), false);
  await q.close();
});

test('panes: Escape and Back move home and out with the focus where it belongs', async () => {
  const p = await openSettings();
  const { page } = p;
  assert.equal(await focused(page), 'back');
  assert.equal(await page.locator('#paste-bar').isVisible(), false);
  await page.getByRole('button', { name: 'Manage Server Connections' }).click();
  assert.equal(await page.getByRole('heading', { name: 'Server connections' }).isVisible(), true);
  assert.equal(await page.locator('#back').getAttribute('aria-label'), 'Back to Settings');
  await page.keyboard.press('Escape');
  assert.equal(await focused(page), 'servers-manage');
  assert.equal(await page.getByRole('heading', { name: 'Settings' }).isVisible(), true);
  await page.getByRole('button', { name: 'Back to transfers' }).click();
  assert.equal(await focused(page), 'settings-open');
  assert.equal(await page.locator('#paste-bar').isVisible(), true);
  await page.getByRole('button', { name: 'Settings' }).click();
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#main').isVisible(), true);
  await p.close();
});

test('servers pane: the form and its typed host survive snapshots, notes, clear titles, a failed save in the form', async () => {
  const saved = (host, more = {}) => ({ host, transport: 'udp', lanes: 8, autoUpdate: true, bestBps: 2.4e9, lanesUsed: 8, savedAt: 1_767_000_000, ...more });
  const p = await openSettings({ answers: { save_server: { error: 'nas.example.com is not a server name: use a host such as nas.example.com.' } } });
  const { page } = p;
  await page.getByRole('button', { name: 'Manage Server Connections' }).click();
  const servers = page.getByRole('list', { name: 'Saved servers' });
  assert.deepEqual(await servers.allTextContents(), ['No server is saved yet.']);
  assert.equal(await page.getByRole('button', { name: 'Remove all' }).isVisible(), false);

  await page.getByRole('button', { name: 'Add a server' }).click();
  assert.equal(await focused(page), 'server-host');
  const host = page.getByRole('textbox', { name: 'Server' });
  assert.equal(await host.getAttribute('placeholder'), 'nas.example.com');
  await host.fill('files.exa');
  await p.show(s.snapshot());
  assert.equal(await host.inputValue(), 'files.exa', 'same servers: the form is left alone');
  assert.equal(await focused(page), 'server-host');
  await host.pressSequentially('mple.com');
  await p.show(s.snapshot({ settings: { servers: [saved('b.example.com')] } }));
  assert.equal(await host.inputValue(), 'files.example.com', 'drawn again from the draft');
  assert.equal(await page.getByRole('button', { name: 'Add a server' }).isVisible(), false);

  const form = page.getByRole('group', { name: 'Add a server' });
  await form.getByRole('combobox', { name: 'Protocol' }).selectOption('tcp');
  await form.getByRole('combobox', { name: 'Lanes' }).selectOption('4');
  await form.getByRole('button', { name: 'Save' }).click();
  assert.deepEqual(await p.callsOf('save_server'), [{ host: 'files.example.com', transport: 'tcp', lanes: 4, autoUpdate: false }]);
  await form.getByRole('alert').waitFor();
  assert.equal(await form.getByRole('alert').textContent(), 'nas.example.com is not a server name: use a host such as nas.example.com.');
  await form.getByRole('button', { name: 'Cancel' }).click();
  assert.equal(await page.getByRole('group', { name: 'Add a server' }).count(), 0);

  // A server that updates itself stops doing so when its protocol is changed.
  const row = servers.getByRole('listitem').filter({ hasText: 'b.example.com' });
  assert.deepEqual(await row.locator('.hint').allTextContents(), [
    'Vantoro UDP · 8 lanes · 2.4 Gbit/s',
    'Updates after a large transfer that is as fast or finds another route. Every route is still checked each time.',
  ]);
  await row.getByRole('button', { name: 'Change the settings for b.example.com' }).click();
  assert.equal(await focused(page), 'server-save');
  const change = page.getByRole('group', { name: 'Settings for b.example.com' });
  assert.equal(await change.getByRole('checkbox', { name: 'Update automatically' }).isChecked(), true);
  await change.getByRole('combobox', { name: 'Protocol' }).selectOption('https');
  assert.equal(await change.getByRole('checkbox', { name: 'Update automatically' }).isChecked(), false);
  assert.equal(await change.locator('[aria-live]').textContent(),
    'Automatic updates are now off for this server, so your choice stays. Turn them back on to let Vantoro replace it.');
  await page.evaluate(() => window.__fake.answer('save_server', { value: null }));
  await change.getByRole('button', { name: 'Save' }).click();
  await page.waitForFunction(() => !document.querySelector('.server-form'));
  assert.deepEqual((await p.callsOf('save_server')).at(-1), { host: 'b.example.com', transport: 'https', lanes: 8, autoUpdate: false });

  for (const [list, title] of [
    [[saved('a.example.com')], 'Remove the saved server?'],
    [[saved('a.example.com'), saved('b.example.com'), saved('c.example.com')], 'Remove all 3 saved servers?'],
  ]) {
    await p.show(s.snapshot({ settings: { servers: list } }));
    await page.getByRole('button', { name: 'Remove all' }).click();
    const dialog = page.getByRole('alertdialog', { name: title });
    assert.equal(await dialog.getByRole('checkbox').isVisible(), false, "no Don't ask again");
    await page.keyboard.press('Escape');
    assert.equal(await focused(page), 'servers-clear');
  }
  await page.getByRole('button', { name: 'Remove all' }).click();
  await page.getByRole('alertdialog').getByRole('button', { name: 'Remove all' }).click();
  assert.deepEqual(await p.callsOf('clear_servers'), [{}]);
  await servers.getByRole('button', { name: 'Remove a.example.com' }).click();
  assert.deepEqual(await p.callsOf('remove_server'), [{ host: 'a.example.com' }]);
  await p.close();
});
