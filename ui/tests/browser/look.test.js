// The look: layout rules that hold at the window's sizes, the dark palette,
// reduced motion, the fonts and their fallback, and screenshots to look at.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, openPage } from '../support/browser.js';
import * as s from '../support/states.js';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

const LONG = 'a-very-long-file-name-without-any-break-in-it-whatsoever-2026-final-final.mov';

function busy() {
  return s.snapshot({
    notice: 'files.example.com could not be reached: connection refused.',
    jobs: [
      s.job({ id: 1, done: 12.3e9, rateBps: 940e6, route: 'udp', httpsBeside: 1, ticket: s.ticket({ fileName: LONG, host: 'a-rather-long-host-name.transfers.example.com' }) }),
      s.job({ id: 2, step: s.step('verify', 0, 0), done: 0, ticket: s.uploadTicket() }),
      s.job({ id: 3, state: 'queued', startedAt: 1_767_000_100 }),
      s.job({ id: 4, state: 'paused', done: 3e9, resumableHere: true, clashes: [], message: 'Paused by you.' }),
      s.job({ id: 5, state: 'failed', message: 'UDP is blocked on this network.', details: 'lane 0: no answer after 5 s', blockedBy: 'settings', resumableHere: true }),
      s.job({ id: 6, state: 'paused', ticket: s.folderTicket(), clashes: [s.clash({ path: `Reel 2/${LONG}`, localModified: 1767225600, remoteModified: '2026-01-02T00:00:00Z', remoteBytes: 5e9 })] }),
      s.job({ id: 7, state: 'done', verified: true, done: 48.2e9 }),
    ],
  });
}

function composing() {
  return s.snapshot({
    offers: [s.offer({
      id: 1,
      ticket: s.uploadTicket({ host: 'drop.example.com' }),
      local: null,
      firstTime: true,
      items: [
        s.item(),
        s.item({ path: `/home/me/${LONG}`, name: LONG, folder: false, files: 1, size: 5e9 }),
        s.item({ path: '/home/me/notes.txt', name: 'notes.txt', folder: false, files: 1, size: 1200 }),
      ],
      fileCount: 14,
      total: 8.4e9,
      receive: s.receive({
        send: {
          name: 'Quarterly invoices', message: 'Please send the signed invoices for Q3.\nThanks!', ownerName: 'Ada Lovelace',
          senderEmail: 'me@example.com', scanning: true, limits: 'Up to 10 GB per send.', branding: { accent: '#0f766e' },
        },
      }),
    })],
  });
}

function download() {
  return s.snapshot({
    settings: { ifExists: 'compare' },
    offers: [s.offer({
      id: 2,
      existing: 'file',
      compare: 'different',
      clash: s.clash({ localModified: 1767225600, remoteBytes: 48.3e9, remoteModified: '2026-01-02T00:00:00Z' }),
      ticket: s.ticket({ startBy: 1773165900 }),
    })],
  });
}

// A server that is down, in the words the core gives: a retry under way on
// Automatic, failed runs with the protocol forced to HTTPS and on Automatic,
// and links the server no longer takes after it restarted, one pasted and
// one from a web page.
function serverDown() {
  const host = 'files.example.com:8443';
  const t = (fileName) => s.ticket({ fileName, remotePath: `releases/${fileName}`, webPort: 8443 });
  const down = `Vantoro could not reach ${host}. Check that the server is running and that this computer can reach it, then choose Retry.`;
  const gone = `${host} no longer takes this link. A link has to be used before it expires, and one that finished a transfer cannot be used again. What arrived is kept, and a new link for the same files continues it.`;
  return s.snapshot({
    jobs: [
      s.job({ id: 1, ticket: t('retrying.iso'), done: 1.2e9,
        phase: 'Try 2 stopped; starting again in 4 s, keeping what is already there' }),
      s.job({ id: 2, state: 'failed', ticket: t('forced-https.iso'), resumableHere: true, message: down,
        details: `Could not reach ${host}. Check your connection, then try again. (Couldn't connect to server: Failed to connect to files.example.com port 8443 after 0 ms: Couldn't connect to server)` }),
      s.job({ id: 3, state: 'failed', ticket: t('automatic.iso'), done: 3e9, resumableHere: true, message: down,
        details: 'could not reach the server: the server did not answer; ask for a new one: neither Vantoro (UDP) nor Vantoro (TCP) reached 192.0.2.10:40000' }),
      s.job({ id: 4, state: 'failed', ticket: t('after-restart.iso'), done: 3e9, needsNewLink: true, message: gone,
        details: 'This link needs to be opened again from the page you were sent.' }),
      s.job({ id: 5, state: 'failed', ticket: t('from-a-page.iso'), needsNewLink: true, retryAt: host, message: gone,
        details: 'the server did not answer; ask for a new one: no answer from 192.0.2.10:40000 over UDP' }),
    ],
  });
}

// Offer cards of links that name no file, a set without a count, and empty drop zones.
function offers() {
  const nameless = (more) => s.uploadTicket({ remotePath: '', fileName: '', size: 0, ...more });
  return s.snapshot({
    offers: [
      s.offer({ id: 3, ticket: nameless(), local: null }),
      s.offer({ id: 6, ticket: s.folderTicket(), local: null }),
      s.offer({ id: 4, ticket: nameless({ fileName: 'holiday photos.zip', host: '127.0.0.1' }), local: '/home/me/holiday photos.zip' }),
      s.offer({ id: 5, ticket: s.ticket({ set: true, remotePath: 'photos', fileName: 'photos', size: 47.2e6 }) }),
    ],
  });
}

// Running, done and failed cards whose lines are long at a narrow width.
function longLines() {
  return s.snapshot({
    jobs: [
      s.job({ id: 1, done: 12.3e9, reused: 2e9, rateBps: 940e6, route: 'udp', lanesRunning: 8, lanesFrom: 'card', lanes: 8 }),
      s.job({ id: 5, done: 1.3e9, rateBps: 90e6, route: 'tcp', lanesRunning: 8, lanes: 12, lanesPending: true, ticket: s.uploadTicket() }),
      s.job({ id: 2, step: s.step('verify', 0, 0), done: 0, ticket: s.uploadTicket({ fileName: LONG }) }),
      s.job({ id: 3, state: 'done', verified: true, done: 48.2e9, reused: 2e9, movedSecs: 3600, movedBytes: 46.2e9, finishedAt: 1_767_000_000 }),
      s.job({ id: 4, state: 'failed', message: 'UDP is blocked on this network.', resumableHere: true,
        details: `lane 0: no answer after 5 s from a-rather-long-host-name.transfers.example.com:40000 while sending ${LONG}` }),
    ],
  });
}

async function layout(page) {
  return page.evaluate(() => {
    const root = document.scrollingElement;
    const main = document.getElementById('main');
    const bar = document.querySelector('.bar').getBoundingClientRect();
    const paste = document.getElementById('paste-bar').getBoundingClientRect();
    const shownHidden = [...document.querySelectorAll('[hidden]')]
      .filter((node) => getComputedStyle(node).display !== 'none').map((node) => node.id || node.className);
    return {
      pageOverflowX: root.scrollWidth > root.clientWidth,
      mainOverflowX: main.scrollWidth > main.clientWidth,
      bodyScrolls: root.scrollHeight > root.clientHeight || document.body.scrollHeight > document.body.clientHeight,
      barTall: bar.height >= 56,
      pasteAtBottom: Math.round(paste.bottom) === window.innerHeight,
      shownHidden,
    };
  });
}

const FINE = { pageOverflowX: false, mainOverflowX: false, bodyScrolls: false, barTall: true, pasteAtBottom: true, shownHidden: [] };

test('layout at both window sizes: no sideways overflow, the body never scrolls, bars in place', async () => {
  for (const viewport of [{ width: 480, height: 640 }, { width: 400, height: 480 }]) {
    const p = await openPage(browser, { viewport });
    for (const [name, snap] of [['empty', s.snapshot()], ['busy', busy()], ['composing', composing()], ['download', download()]]) {
      await p.show(snap);
      assert.deepEqual(await layout(p.page), FINE, `${name} at ${viewport.width}×${viewport.height}`);
    }
    // Composing: the offer fills the window and only its chosen items scroll.
    const many = Array.from({ length: 30 }, (_, i) => s.item({ path: `/home/me/clip-${i}.mov`, name: `clip-${i}.mov`, folder: false }));
    await p.show(s.snapshot({ offers: [s.offer({ ticket: s.folderTicket(), local: null, items: many, fileCount: 30, total: 9e9 })] }));
    const parts = await p.page.evaluate(async () => {
      await Promise.all(document.getAnimations().map((a) => a.finished));
      const main = document.getElementById('main');
      const picked = document.querySelector('.picked');
      const card = document.querySelector('.offer').getBoundingClientRect();
      return {
        mainScrolls: main.scrollHeight > main.clientHeight,
        pickedScrolls: picked.scrollHeight > picked.clientHeight,
        // Down to the padding at the bottom, or into it when a notice takes room.
        cardFills: Math.round(main.getBoundingClientRect().bottom - card.bottom) <= 16 && card.bottom <= main.getBoundingClientRect().bottom,
      };
    });
    assert.deepEqual(parts, { mainScrolls: false, pickedScrolls: true, cardFills: true }, `composing at ${viewport.width}×${viewport.height}`);
    await p.close();
  }
});

test('dark mode: every token takes its dark value; text on primary and danger buttons stay', async () => {
  const p = await openPage(browser, { colorScheme: 'dark' });
  await p.show(busy());
  const tokens = await p.page.evaluate(() => {
    const css = getComputedStyle(document.documentElement);
    const get = (name) => css.getPropertyValue(name).trim();
    return {
      background: getComputedStyle(document.body).backgroundColor,
      foreground: getComputedStyle(document.body).color,
      primary: get('--primary'),
      primaryForeground: get('--primary-foreground'),
      destructive: get('--destructive'),
      destructiveSolid: get('--destructive-solid'),
      destructiveHover: get('--destructive-hover'),
      card: getComputedStyle(document.querySelector('.card')).backgroundColor,
      primaryButton: getComputedStyle(document.querySelector('button.primary')).color,
    };
  });
  assert.deepEqual(tokens, {
    background: 'rgb(10, 15, 23)',
    foreground: 'rgb(230, 235, 242)',
    primary: '#3563e9',
    primaryForeground: '#ffffff',
    destructive: '#ff7b72',
    destructiveSolid: '#c0271e',
    destructiveHover: '#a21f17',
    card: 'rgb(17, 24, 35)',
    primaryButton: 'rgb(255, 255, 255)',
  });
  await p.close();
});

test('a bar without a percent sweeps its band whatever width was set; reduced motion stops every animation', async () => {
  let p = await openPage(browser);
  await p.show(s.snapshot({ jobs: [s.job({ id: 1, step: s.step('server') })] }));
  const band = () => p.page.evaluate(() => {
    const track = document.querySelector('.bar-track.indeterminate');
    const fill = track.querySelector('.bar-fill');
    return {
      share: Math.round((fill.getBoundingClientRect().width / track.getBoundingClientRect().width) * 100),
      animation: getComputedStyle(fill).animationName,
      spinner: getComputedStyle(document.querySelector('.spinner')).animationName,
      running: document.getAnimations().length > 0,
    };
  });
  assert.deepEqual(await band(), { share: 30, animation: 'sweep', spinner: 'spin', running: true });
  await p.close();

  p = await openPage(browser, { reducedMotion: 'reduce' });
  await p.show(s.snapshot({ jobs: [s.job({ id: 1, step: s.step('server') })], offers: [] }));
  assert.deepEqual(await band(), { share: 30, animation: 'none', spinner: 'none', running: false });
  await p.show(download());
  assert.equal(await p.page.evaluate(() => document.getAnimations().length), 0, 'a new offer appears at once');
  await p.close();
});

test('fonts: the four files load; without them text shows at once in the system font', async () => {
  let p = await openPage(browser);
  await p.show(busy());
  const faces = () => p.page.evaluate(async () => {
    await document.fonts.ready;
    const all = [...document.fonts];
    await Promise.allSettled(all.map((f) => f.load()));
    return all.map((f) => `${f.family} ${f.weight} ${f.display} ${f.status}`).sort();
  });
  assert.deepEqual(await faces(), [
    'Geist 400 swap loaded', 'Geist 500 swap loaded', 'Geist 600 swap loaded', 'Geist Mono 400 swap loaded',
  ]);
  await p.close();

  p = await openPage(browser, { blockFonts: true, allowErrors: /ERR_FAILED|Failed to load resource/ });
  await p.show(s.snapshot());
  assert.deepEqual(await faces(), [
    'Geist 400 swap error', 'Geist 500 swap error', 'Geist 600 swap error', 'Geist Mono 400 swap error',
  ]);
  const title = p.page.getByRole('heading', { name: 'No transfers yet' });
  assert.ok((await title.boundingBox()).width > 50);
  assert.match(await title.evaluate((n) => getComputedStyle(n).fontFamily), /sans-serif$/);
  await p.close();
});

test('long lines keep their parts together; a wide window bounds and centres the content', async () => {
  for (const viewport of [{ width: 400, height: 900 }, { width: 480, height: 900 }, { width: 1400, height: 900 }]) {
    const size = `${viewport.width}×${viewport.height}`;
    const p = await openPage(browser, { viewport, reducedMotion: 'reduce' });
    await p.show(longLines());
    await p.page.getByRole('button', { name: 'Details' }).click();
    await p.page.locator('[data-job="3"]').hover();
    await p.page.locator('[data-key="job-3-expand"]').click();
    const got = await p.page.evaluate(() => {
      const top = (node) => Math.round(node.getBoundingClientRect().top);
      const firstLine = (span) => span.getClientRects()[0];
      const out = { pctAlone: [], markAlone: [], cancelBelow: false, detailsBreakWords: true };
      for (const pct of document.querySelectorAll('.status .pct')) {
        // The text right after the percentage starts on its line.
        const text = pct.nextSibling;
        const range = document.createRange();
        range.setStart(text, 0);
        range.setEnd(text, 3);
        if (Math.round(range.getClientRects()[0].top) !== top(pct)) out.pctAlone.push(pct.closest('[data-job]').dataset.job);
      }
      for (const mark of document.querySelectorAll('.status > .icon, .status > .spinner')) {
        const line = firstLine(mark.nextElementSibling);
        if (line.left < mark.getBoundingClientRect().right || line.top > mark.getBoundingClientRect().bottom) {
          out.markAlone.push(mark.closest('[data-job]').dataset.job);
        }
      }
      for (const id of [1, 5]) {
        const pause = document.querySelector(`[data-key="job-${id}-pause"]`);
        const cancel = document.querySelector(`[data-key="job-${id}-cancel"]`);
        out.cancelBelow ||= top(cancel) !== top(pause);
      }
      // No word of the details is cut in two while the line has room for it.
      const details = document.querySelector('.details');
      out.detailsBreakWords = getComputedStyle(details).wordBreak === 'break-all';
      const card = document.querySelector('.card').getBoundingClientRect();
      out.bounded = card.width <= 720;
      out.centred = Math.abs(card.left - (window.innerWidth - card.right)) <= 16;
      return out;
    });
    // Narrow windows are narrower than the bound; a wide one keeps to it.
    const wide = viewport.width > 800;
    assert.deepEqual(got, {
      pctAlone: [], markAlone: [], cancelBelow: false, detailsBreakWords: false,
      bounded: wide || got.bounded, centred: true,
    }, size);
    await p.page.locator('li.card[data-job="3"]').evaluate((card) => card.scrollIntoView({ block: 'end' }));
    await p.shot(`long-lines-${viewport.width}x${viewport.height}`);
    await p.close();
  }
});

function history() {
  const now = Date.now() / 1000;
  const finished = Array.from({ length: 8 }, (_, i) => s.job({
    id: 20 + i,
    state: i === 3 ? 'cancelled' : 'done',
    verified: i % 2 === 0,
    done: (i + 1) * 1.3e9,
    startedAt: now - 4000 - i * 40000,
    finishedAt: now - 3600 - i * 40000,
    ticket: i === 1 ? s.uploadTicket({ fileName: LONG }) : s.ticket({ fileName: `season-${i + 1}.mkv` }),
  }));
  return s.snapshot({
    jobs: [
      s.job({ id: 1, done: 12.3e9, rateBps: 940e6, route: 'udp', lanesRunning: 8, lanesFrom: 'card', lanes: 8 }),
      ...finished,
    ],
    settings: {
      speedLimitMbps: 2500,
      servers: [
        { host: 'files.example.com', transport: 'udp', lanes: 8, autoUpdate: true, bestBps: 2.4e9, lanesUsed: 8, savedAt: 1 },
        { host: 'nas.example.com', transport: 'auto', lanes: 0, autoUpdate: false, bestBps: 0, lanesUsed: 0, savedAt: 1 },
      ],
      trusted: [{ subject: 'Example Corp Root CA', issuer: 'Example Corp Root CA', isCa: true, notAfter: 1_893_456_000, fingerprint: Array(32).fill('AB').join(':') }],
    },
  });
}

/** The history with a selection and a pinned tooltip, the dialogs, the settings and the servers pane. */
async function controlShots(p, size) {
  const { page } = p;
  const noSideways = async (id) => assert.equal(
    await page.evaluate((i) => { const n = document.getElementById(i); return n.scrollWidth > n.clientWidth; }, id), false, `${id} at ${size}`);
  await p.show(history());
  // An icon-only button names itself beside it, drawn by the page, so no
  // native tooltip outlives a row drawn again.
  const row = page.getByRole('listitem', { name: 'season-1.mkv' });
  await row.hover();
  const remove = row.getByRole('button', { name: 'Remove' });
  await remove.hover();
  assert.deepEqual(await remove.evaluate((b) => [b.title, getComputedStyle(b, '::after').content]), ['', '"Remove"'], size);
  await p.shot(`row-tip-${size}`);
  const about = page.getByRole('button', { name: 'About lanes' });
  await about.click();
  // One tooltip per button: the page's, never a native one beside it.
  assert.deepEqual(await about.evaluate((b) => [b.title, b.dataset.label ?? null]), ['', null]);
  // Narrower than 521px the lane tooltips open above the control's start,
  // inside the window; wider, above their own button.
  const tip = await page.locator('.lanes-about .tip').evaluate((node) => {
    const box = node.getBoundingClientRect();
    const control = node.closest('.lanes-control').getBoundingClientRect();
    return {
      narrow: window.innerWidth <= 520 ? [Math.round(box.left - control.left), Math.round(control.top - box.bottom)] : null,
      inside: box.left >= 0 && box.right <= window.innerWidth && box.bottom <= control.top,
    };
  });
  assert.deepEqual(tip, { narrow: parseInt(size, 10) <= 520 ? [0, 6] : null, inside: true }, `the pinned tooltip at ${size}`);
  await p.shot(`lanes-${size}`);
  await page.keyboard.press('Escape');
  await page.getByRole('listitem', { name: 'season-1.mkv' }).locator('.name').click();
  await page.keyboard.press('Shift+ArrowDown');
  await page.keyboard.press('Shift+ArrowDown');
  await page.evaluate(() => { const main = document.getElementById('main'); main.scrollTop = main.scrollHeight; });
  await noSideways('main');
  await p.shot(`history-selecting-${size}`);
  await page.keyboard.press('Delete');
  await p.shot(`confirm-${size}`);
  await page.keyboard.press('Escape');
  await page.keyboard.press('Escape');
  await p.emit('confirm-quit', 3);
  await p.shot(`quit-${size}`);
  await page.getByRole('button', { name: 'Keep running' }).click();

  await page.getByRole('button', { name: 'Settings' }).click();
  await noSideways('settings');
  const spilling = await page.evaluate(() => [...document.querySelectorAll('#settings .card *')].filter((node) => {
    const box = node.getBoundingClientRect();
    return box.width > 0 && box.right > node.closest('.card').getBoundingClientRect().right + 0.5;
  }).map((node) => node.id || node.textContent.trim()));
  assert.deepEqual(spilling, [], `nothing spills out of a settings card at ${size}`);
  await p.shot(`settings-${size}`);
  await page.evaluate(() => { const view = document.getElementById('settings'); view.scrollTop = view.scrollHeight; });
  await p.shot(`settings-end-${size}`);
  await page.getByRole('button', { name: 'Manage Server Connections' }).click();
  await page.getByRole('button', { name: 'Change the settings for files.example.com' }).click();
  await noSideways('settings');
  await p.shot(`servers-${size}`);
  await page.getByRole('button', { name: 'Back to Settings' }).click();
  await page.getByRole('button', { name: 'Done' }).click();
}

test('screenshots at both window sizes, light and dark', async () => {
  // The busy state comes last: its notice stays shown once it is up.
  const states = { empty: s.snapshot(), portal: composing(), download: download(), offers: offers(), down: serverDown(), transfers: busy() };
  for (const colorScheme of ['light', 'dark']) {
    for (const viewport of [{ width: 480, height: 640 }, { width: 400, height: 480 }, { width: 1400, height: 900 }]) {
      const p = await openPage(browser, { colorScheme, viewport, reducedMotion: 'reduce', clock: Date.now() });
      // Still: a card whose clock ticks is not rebuilt while it is shot.
      await p.page.clock.pauseAt(Date.now() + 1000);
      for (const [name, snap] of Object.entries(states)) {
        await p.show(snap);
        await p.shot(`${name}-${viewport.width}x${viewport.height}-${colorScheme}`);
      }
      // Each card of a server that is down, whole, wherever it sits in the list.
      await p.show(states.down);
      for (const job of states.down.jobs) {
        await p.shotOf(`[data-job="${job.id}"]`, `down-card-${job.id}-${viewport.width}x${viewport.height}-${colorScheme}`);
      }
      await p.show(states.transfers);
      // The cards further down the list.
      await p.page.evaluate(() => { const main = document.getElementById('main'); main.scrollTop = main.scrollHeight; });
      await p.shot(`transfers-end-${viewport.width}x${viewport.height}-${colorScheme}`);
      await controlShots(p, `${viewport.width}x${viewport.height}-${colorScheme}`);
      await p.close();
    }
  }
});
