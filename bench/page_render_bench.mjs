// How long the page takes to draw one published state, in Debian's chromium
// at the window's size, for the two heaviest lists it shows: 1,000 finished
// transfers (30 drawn) and a running folder upload of 10,000 planned files
// with its file list open. Each state arrives as the JSON text the shell
// sends; a run times parsing it, the redraw and the layout it forces, then
// the wait for the next frame. The core publishes once a second, so the figures are
// also given as a share of that period.
//
// Usage (after scripts/setup.sh):
//   LANG=en_US.UTF-8 TZ=America/New_York node bench/page_render_bench.mjs [ROUNDS]
// (the page's test support runs in the locale its tables are written for).

const { launch, openPage } = await import('../ui/tests/support/browser.js');
const s = await import('../ui/tests/support/states.js');

const ROUNDS = Number(process.argv[2] ?? 60);
const NOW = 1_767_000_000;

function finishedJobs(n) {
  return Array.from({ length: n }, (_, i) => s.job({
    id: 10 + i,
    state: i % 9 === 8 ? 'cancelled' : 'done',
    verified: i % 2 === 0,
    done: 1e9 + i,
    startedAt: NOW - 600 - i * 3600,
    finishedAt: NOW - i * 3600,
    movedSecs: 60,
    movedBytes: 1e9,
    ticket: s.ticket({ fileName: `file-${i + 1}.iso`, remotePath: `f/file-${i + 1}.iso`, size: 1e9 + i }),
  }));
}

// The core sends the first 500 planned files of a folder send with its count.
function folderUpload(done) {
  const files = Array.from({ length: 500 }, (_, i) => ({ path: `Reel 2/day ${i % 20}/clip-${i}.mov`, size: 4_000_000 + i }));
  return s.job({
    id: 1,
    ticket: s.folderTicket({ size: 40e9 }),
    done,
    rateBps: 900e6,
    route: 'udp',
    lanesRunning: 8,
    fileCount: 10_000,
    leadBytes: done,
    files,
  });
}

const SCENES = {
  '1,000 finished jobs (30 drawn)': {
    prepare: async () => {},
    state: (i) => s.snapshot({ jobs: [s.job({ id: 1, done: 1e6 * (i + 1), rateBps: 8e6 }), ...finishedJobs(1000)] }),
  },
  'folder upload of 10,000 planned files, file list open': {
    prepare: async (p) => p.page.getByRole('button', { name: 'Show files' }).click(),
    state: (i) => s.snapshot({ jobs: [folderUpload(1e6 * (i + 1))] }),
  },
};

function percentile(sorted, q) {
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
}

const browser = await launch();
const rows = [];
for (const [name, scene] of Object.entries(SCENES)) {
  const p = await openPage(browser, { answers: { snapshot: { value: scene.state(0) } } });
  await p.page.locator('#main [data-job]').first().waitFor();
  await scene.prepare(p);
  const texts = Array.from({ length: ROUNDS + 5 }, (_, i) => JSON.stringify(scene.state(i + 1)));
  const times = await p.page.evaluate(async (all) => {
    const out = [];
    for (const text of all) {
      const t0 = performance.now();
      window.__fake.emitText('state', text);
      document.body.getBoundingClientRect();
      const t1 = performance.now();
      await new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0)));
      out.push([t1 - t0, performance.now() - t0]);
    }
    return out;
  }, texts);
  const warm = times.slice(5);
  const sync = warm.map((t) => t[0]).sort((a, b) => a - b);
  const frame = warm.map((t) => t[1]).sort((a, b) => a - b);
  rows.push({ name, median: percentile(sync, 0.5), p95: percentile(sync, 0.95), frame: percentile(frame, 0.5) });
  await p.close();
}
await browser.close();

console.log('| state | redraw median | redraw p95 | to the next frame (median) | share of 1 s |');
console.log('|---|---|---|---|---|');
for (const r of rows) {
  console.log(`| ${r.name} | ${r.median.toFixed(1)} ms | ${r.p95.toFixed(1)} ms | ${r.frame.toFixed(1)} ms | ${(r.median / 10).toFixed(1)} % |`);
}
