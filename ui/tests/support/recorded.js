// The states the real core published, and the answers it gave, while the
// recorder (a program of the desktop's tests) drove it against the loopback
// test server. CTest runs the recorder before the browser tests; each line is
// {scene, event: "state", payload} or {scene, command, args, value | error}.
// Tests pick what they draw by content, never by position.

import { readFileSync, existsSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const UI = fileURLToPath(new URL('../..', import.meta.url));
export const RECORDED_FILE = process.env.VANTORO_RECORDED_STATES ??
  path.join(process.env.VANTORO_BUILD_DIR ?? path.join(UI, '..', 'build', 'release'), 'ui', 'recorded', 'states.jsonl');

let lines = null;

/** Every recorded line, read once. */
export function recordedLines() {
  if (lines) return lines;
  if (!existsSync(RECORDED_FILE)) {
    throw new Error(`no recorded states at ${RECORDED_FILE}: run the ui-record-states test (vantoro-page-recorder) first`);
  }
  lines = readFileSync(RECORDED_FILE, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
  return lines;
}

/** Every snapshot the page was sent or answered, in the order they came. */
export function snapshots() {
  return recordedLines().flatMap((l) => {
    if (l.event === 'state') return [l.payload];
    if (l.command === 'snapshot' && l.value) return [l.value];
    return [];
  });
}

/** The first recorded snapshot that meets `test`; fails the test when none does. */
export function findSnapshot(test, what) {
  const found = snapshots().find(test);
  if (!found) throw new Error(`the recording has no snapshot with ${what}`);
  return structuredClone(found);
}

/** The first snapshot with a job meeting `test`, and that job. */
export function findJob(test, what) {
  const snap = findSnapshot((s) => s.jobs.some(test), what);
  return { snap, job: snap.jobs.find(test) };
}

/** The first snapshot with an offer meeting `test`, and that offer. */
export function findOffer(test, what) {
  const snap = findSnapshot((s) => s.offers.some(test), what);
  return { snap, offer: snap.offers.find(test) };
}

/** Whether any recorded snapshot meets `test`. */
export const recordedSome = (test) => snapshots().some(test);

/** The recorded answers to one command. */
export function answers(command) {
  return recordedLines().filter((l) => l.command === command);
}
