// Drives the page in Debian's chromium the way the window shows it: the page's
// files on one fixed origin with the content policy as a header, and a fake
// window.vantoro that logs every command, answers from a table and emits
// events. Any console error, page error, policy violation or request off the
// origin fails the page's close().

import { before, after } from 'node:test';
import { chromium } from 'playwright-core';
import assert from 'node:assert/strict';
import { readFile, mkdir } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { LOCALE, TIME_ZONE } from './locale.js';

export const ORIGIN = 'https://app.vantoro.test';
export const CONTENT_POLICY =
  "default-src 'self'; script-src 'self'; style-src 'self'; font-src 'self'; img-src 'self' data:; connect-src 'none'";

const UI = fileURLToPath(new URL('../..', import.meta.url));
const FONTSOURCE = path.join(UI, 'node_modules', '@fontsource');
const FONT_FILES = {
  'geist-sans-latin-400-normal.woff2': 'geist-sans',
  'geist-sans-latin-500-normal.woff2': 'geist-sans',
  'geist-sans-latin-600-normal.woff2': 'geist-sans',
  'geist-mono-latin-400-normal.woff2': 'geist-mono',
};
const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.woff2': 'font/woff2',
};

export const SCREENSHOTS = path.join(
  process.env.VANTORO_BUILD_DIR ?? path.join(UI, '..', 'build'), 'ui', 'screenshots');

// The page's assets as the shell serves them: the files at the top of ui/,
// the font sheet, and the four fonts the build copies from the npm packages.
function assetFile(pathname) {
  const name = pathname.replace(/^\//, '') || 'index.html';
  if (/^[\w-]+\.(html|js|css)$/.test(name)) return path.join(UI, name);
  if (name === 'fonts/fonts.css') return path.join(UI, 'fonts', 'fonts.css');
  const font = /^fonts\/([\w-]+\.woff2)$/.exec(name)?.[1];
  if (font && FONT_FILES[font]) return path.join(FONTSOURCE, FONT_FILES[font], 'files', font);
  return null;
}

export async function launch() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
}

// Runs in the page before its scripts: the bridge the shell defines.
function fakeBridge(answers) {
  const calls = [];
  const listeners = new Map();
  const deferred = new Map();
  const violations = [];
  let dropHandler = null;
  document.addEventListener('securitypolicyviolation', (e) => {
    violations.push(`${e.violatedDirective} ${e.blockedURI}`);
  });
  window.__fake = {
    calls,
    violations,
    emit(event, payload) {
      for (const handler of listeners.get(event) ?? []) handler(structuredClone(payload));
    },
    /** Emits a payload given as JSON text, parsed once per handler as the window's bridge does. */
    emitText(event, text) {
      for (const handler of listeners.get(event) ?? []) handler(JSON.parse(text));
    },
    listening: (event) => listeners.has(event),
    settle(command, outcome) {
      const waiting = deferred.get(command);
      deferred.delete(command);
      if ('error' in outcome) waiting.reject(outcome.error);
      else waiting.resolve(structuredClone(outcome.value));
    },
    answer(command, spec) { answers[command] = spec; },
    drop(event) { dropHandler?.(event); },
  };
  window.vantoro = {
    invoke(command, args) {
      calls.push({ command, args: structuredClone(args ?? {}), listening: [...listeners.keys()] });
      const spec = answers[command];
      if (spec?.defer) return new Promise((resolve, reject) => deferred.set(command, { resolve, reject }));
      if (spec && 'error' in spec) return Promise.reject(spec.error);
      return Promise.resolve(spec ? structuredClone(spec.value) : null);
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, []);
      listeners.get(event).push(handler);
      return Promise.resolve(() => {});
    },
    onDrop(handler) { dropHandler = handler; },
  };
}

/**
 * Opens the page. answers: command → { value } | { error } | { defer: true }.
 * Options: colorScheme, reducedMotion, viewport, blockFonts, allowErrors (a
 * pattern of console errors the test expects), storage (local storage to
 * start with), wait (false: do not wait for the first snapshot to be asked),
 * clock (a start time: the page runs on playwright's clock).
 */
export async function openPage(browser, opts = {}) {
  const {
    answers = {}, colorScheme = 'light', reducedMotion = 'no-preference',
    viewport = { width: 480, height: 640 }, blockFonts = false, allowErrors = null, storage = null, wait = true,
    clock = null,
  } = opts;
  const context = await browser.newContext({
    viewport, colorScheme, reducedMotion, locale: LOCALE, timezoneId: TIME_ZONE,
  });
  const problems = [];
  await context.route('**/*', async (route) => {
    const url = new URL(route.request().url());
    if (url.origin !== ORIGIN) {
      problems.push(`request off the page's origin: ${url.href}`);
      return route.abort();
    }
    const file = assetFile(url.pathname);
    if (blockFonts && file?.endsWith('.woff2')) return route.abort();
    const headers = { 'content-security-policy': CONTENT_POLICY };
    if (!file || !existsSync(file)) return route.fulfill({ status: 404, headers, body: 'not found' });
    return route.fulfill({
      status: 200,
      headers: { ...headers, 'content-type': TYPES[path.extname(file)] },
      body: await readFile(file),
    });
  });
  await context.addInitScript(fakeBridge, { snapshot: { value: null }, ...answers });
  if (storage) {
    await context.addInitScript((items) => {
      if (sessionStorage.getItem('seeded')) return;
      sessionStorage.setItem('seeded', '1');
      for (const [k, v] of Object.entries(items)) localStorage.setItem(k, v);
    }, storage);
  }
  const page = await context.newPage();
  if (clock !== null) await page.clock.install({ time: clock });
  page.on('console', (msg) => {
    if (msg.type() !== 'error') return;
    if (allowErrors && allowErrors.test(msg.text())) return;
    problems.push(`console error: ${msg.text()}`);
  });
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  page.on('dialog', (dialog) => {
    problems.push(`dialog opened: ${dialog.message()}`);
    dialog.dismiss().catch(() => {});
  });
  await page.goto(`${ORIGIN}/index.html`);
  if (wait) await page.waitForFunction(() => window.__fake.calls.some((c) => c.command === 'snapshot'));

  const handle = {
    page,
    context,
    problems,
    /** Emits an event to the page as the core would. */
    emit: (event, payload) => page.evaluate(([e, p]) => window.__fake.emit(e, p), [event, payload]),
    /** Emits a snapshot and waits for the page's redraw. */
    async show(snap) {
      await handle.emit('state', snap);
    },
    calls: () => page.evaluate(() => window.__fake.calls),
    async callsOf(command) {
      return (await handle.calls()).filter((c) => c.command === command).map((c) => c.args);
    },
    async clearCalls() {
      await page.evaluate(() => { window.__fake.calls.length = 0; });
    },
    async shot(name) {
      await mkdir(SCREENSHOTS, { recursive: true });
      await page.evaluate(() => document.fonts.ready);
      await page.screenshot({ path: path.join(SCREENSHOTS, `${name}.png`) });
    },
    /** One element alone, scrolled into view: a card further down the list. */
    async shotOf(selector, name) {
      await mkdir(SCREENSHOTS, { recursive: true });
      await page.evaluate(() => document.fonts.ready);
      await page.locator(selector).screenshot({ path: path.join(SCREENSHOTS, `${name}.png`) });
    },
    async close() {
      const violations = await page.evaluate(() => window.__fake.violations).catch(() => []);
      await context.close();
      assert.deepEqual([...problems, ...violations.map((v) => `policy violation: ${v}`)], []);
    },
  };
  return handle;
}

/**
 * One browser for the test file, and one page that all its tests share:
 * registers the hooks and answers an object whose `p` is the opened page.
 */
export function sharedPage(opts = {}) {
  const shared = { browser: null, p: null };
  before(async () => {
    shared.browser = await launch();
    shared.p = await openPage(shared.browser, opts);
  });
  after(async () => {
    await shared.p?.close();
    await shared.browser?.close();
  });
  return shared;
}
