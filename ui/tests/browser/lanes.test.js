// The lane control on a running card: presses applied once they stop, the
// limits, the measured effect, and tooltips that outlive redraws; in chromium
// on playwright's clock.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, openPage } from '../support/browser.js';
import * as s from '../support/states.js';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

const START = new Date('2026-03-10T14:00:00Z').getTime();
const udp = (more = {}) => s.job({ id: 5, route: 'udp', lanesRunning: 4, lanesFrom: 'auto', done: 1e9, rateBps: 1e9, ...more });

async function control(p) {
  const group = p.page.getByRole('group', { name: /for this transfer$/ });
  return {
    group,
    more: group.getByRole('button', { name: /^More / }),
    fewer: group.getByRole('button', { name: /^Fewer / }),
    count: () => group.locator('.lanes-count').textContent(),
    note: () => group.locator('.lanes-note').allTextContents(),
  };
}

test('presses apply once, 1.5 s after the last; back where it started sends nothing; reset sends 0', async () => {
  const p = await openPage(browser, { clock: START });
  const { page } = p;
  await page.clock.pauseAt(START + 60000); // time moves only when the test says
  await p.show(s.snapshot({ jobs: [udp()] }));
  let c = await control(p);
  assert.equal(await c.group.getAttribute('aria-label'), 'Lanes for this transfer');
  assert.equal(await c.count(), '4 lanes');

  for (let i = 0; i < 3; i++) {
    await c.more.click();
    await page.clock.runFor(300);
    await p.show(s.snapshot({ jobs: [udp()] })); // a snapshot between presses keeps the pending count
  }
  c = await control(p);
  assert.equal(await c.count(), '7 lanes');
  assert.deepEqual(await c.note(), ['applies in a moment']);
  await page.clock.runFor(1100);
  assert.deepEqual(await p.callsOf('change_lanes'), [], 'not before 1.5 s after the last press');
  await page.clock.runFor(200);
  assert.deepEqual(await p.callsOf('change_lanes'), [{ job: 5, lanes: 7 }]);

  await p.clearCalls();
  await c.more.click();
  await c.fewer.click();
  await page.clock.runFor(2000);
  assert.deepEqual(await p.callsOf('change_lanes'), [], 'back to the start');
  assert.equal(await c.count(), '4 lanes');

  await p.show(s.snapshot({ jobs: [udp({ lanes: 7, lanesRunning: 7, lanesFrom: 'card' })], settings: { lanes: 8 } }));
  c = await control(p);
  await c.group.getByRole('button', { name: 'Reset to 8' }).click();
  assert.deepEqual(await p.callsOf('change_lanes'), [{ job: 5, lanes: 0 }]);
  await p.close();
});

test('inert at 16, at 1 and while the protocol is chosen; the tooltip says why', async () => {
  const p = await openPage(browser, { clock: START });
  const { page } = p;
  await page.clock.pauseAt(START + 60000); // time moves only when the test says
  const cases = [
    [udp({ lanesRunning: 16 }), 'more', '16 lanes is the most a transfer can use.'],
    [udp({ lanesRunning: 1 }), 'fewer', 'A transfer needs at least 1 lane.'],
    [udp({ route: 'https', checking: true, lanesRunning: 8 }), 'more', 'You can change the count after Vantoro chooses the protocol.'],
    [udp({ route: 'https', checking: true, lanesRunning: 8 }), 'fewer', 'You can change the count after Vantoro chooses the protocol.'],
  ];
  for (const [job, which, tip] of cases) {
    await p.show(s.snapshot({ jobs: [job] }));
    const c = await control(p);
    const button = c[which];
    assert.equal(await button.getAttribute('aria-disabled'), 'true', which);
    await button.click({ force: true });
    await page.clock.runFor(2000);
    assert.deepEqual(await p.callsOf('change_lanes'), [], `${which} at ${await c.count()}`);
    assert.equal(await page.locator(`#${await button.getAttribute('aria-describedby')}`).textContent(), tip);
  }
  await p.close();
});

test('the judged effect shows for 15 s; a route change shows none', async () => {
  const p = await openPage(browser, { clock: START });
  const { page } = p;
  await page.clock.pauseAt(START + 60000); // time moves only when the test says
  const tick = async (job, ms = 1000) => {
    await p.show(s.snapshot({ jobs: [job] }));
    await page.clock.runFor(ms);
  };
  const status = () => page.locator('#main .status').textContent();
  const apply = async (to) => {
    const c = await control(p);
    for (let n = 4; n < to; n++) await c.more.click();
    await page.clock.runFor(1500);
  };

  for (const [after, text] of [
    [1.02e9, '8 lanes: about the same speed as with 4'],
    [2.5e9, '8 lanes: 2.5 Gbit/s (was 1.0 Gbit/s with 4)'],
  ]) {
    for (let i = 0; i < 10; i++) await tick(udp());
    await apply(8);
    await tick(udp({ lanesPending: true, lanes: 8, rateBps: 0 }));
    for (let i = 0; i < 11; i++) await tick(udp({ lanes: 8, lanesRunning: 8, lanesFrom: 'card', rateBps: after }));
    const done = udp({ lanes: 8, lanesRunning: 8, lanesFrom: 'card', rateBps: after });
    assert.equal((await status()).endsWith(` · ${text}`), true, await status());
    await tick(done, 13000);
    await tick(done, 2000);
    assert.equal((await status()).endsWith(` · ${text}`), true, 'still shown 14 s after it was judged');
    await tick(done);
    assert.doesNotMatch(await status(), /lanes:/, 'gone after 15 s');
    await p.show(s.snapshot({ jobs: [] }));
  }

  for (let i = 0; i < 10; i++) await tick(udp({ route: 'https', lanesWhy: 'https', lanesRunning: 4 }));
  await apply(8);
  await tick(udp({ route: 'https', lanesWhy: 'https', lanesPending: true, rateBps: 0 }));
  for (let i = 0; i < 25; i++) await tick(udp({ lanes: 8, lanesRunning: 8, lanesFrom: 'card', rateBps: 3e9 }));
  assert.doesNotMatch(await status(), /lanes:|connections:/, 'HTTPS to UDP says nothing about the lanes');
  await p.close();
});

test('a pressed − closes its tip for the change; the count never goes back on the way', async () => {
  for (const width of [480, 1100]) {
    const p = await openPage(browser, { clock: START, viewport: { width, height: 700 } });
    const { page } = p;
    await page.clock.pauseAt(START + 60000); // time moves only when the test says
    await p.show(s.snapshot({ jobs: [udp()] }));
    const tip = page.locator('.lanes-control [data-tip$="-tip-down"] > .tip');
    const status = page.locator('#active .status');
    const c = await control(p);
    await c.fewer.hover();
    assert.equal(await tip.isVisible(), true, `${width}: the tip shows under the pointer`);

    await c.fewer.click();
    // What the core sends while the change goes through: asked, restarting,
    // then running on the new count; the pointer never moves.
    const counts = [];
    const states = [
      udp(), udp(),
      udp({ lanes: 3, lanesPending: true, rateBps: 0 }),
      udp({ lanes: 3, lanesPending: true, rateBps: 0 }),
      udp({ lanes: 3, lanesRunning: 3, lanesFrom: 'card' }),
    ];
    for (const job of states) {
      await p.show(s.snapshot({ jobs: [job] }));
      await page.clock.runFor(1000);
      counts.push(await (await control(p)).count());
      assert.equal(await tip.isVisible(), false, `${width}: no tip over the card while it changes`);
      assert.equal(await status.isVisible(), true);
    }
    assert.deepEqual(counts, Array(states.length).fill('3 lanes'), `${width}`);
    assert.deepEqual(await p.callsOf('change_lanes'), [{ job: 5, lanes: 3 }]);

    // Away and back: the tip speaks again.
    await page.mouse.move(0, 0);
    await c.fewer.hover();
    assert.equal(await tip.isVisible(), true, `${width}: shown again once the pointer came back`);
    await p.close();
  }
});

test('a pinned tooltip survives redraws until a click elsewhere or Escape', async () => {
  const p = await openPage(browser, { clock: START });
  const { page } = p;
  await page.clock.pauseAt(START + 60000); // time moves only when the test says
  await p.show(s.snapshot({ jobs: [udp()] }));
  const info = () => page.getByRole('button', { name: 'About lanes' });
  const about = () => page.locator('.lanes-about');
  const open = async () => (await about().getAttribute('class')).includes('open');

  await info().click();
  assert.equal(await info().getAttribute('aria-expanded'), 'true');
  await page.mouse.move(0, 0);
  for (let i = 0; i < 3; i++) await p.show(s.snapshot({ jobs: [udp({ done: 1e9 + i })] }));
  assert.equal(await open(), true, 'kept across redraws');
  assert.equal(await page.locator('.lanes-about .tip').isVisible(), true);

  await page.locator('.bar').click();
  assert.equal(await open(), false, 'a click elsewhere closes it');

  await info().click();
  await p.show(s.snapshot({ jobs: [udp()] }));
  await page.keyboard.press('Escape');
  assert.equal(await open(), false, 'Escape closes it');
  assert.equal(await info().getAttribute('aria-expanded'), 'false');
  await p.close();
});
