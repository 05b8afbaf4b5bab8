import { test } from 'node:test';
import assert from 'node:assert/strict';
import './support/locale.js';
import {
  bytes, rate, timeLeft, took, percent, amount, baseName,
  parseLimit, limitText, limitParts, limitFromParts, LIMIT_MAX_MBPS,
} from '../format.js';

// Each row: arguments, expected answer.
function table(fn, rows) {
  for (const [args, want] of rows) {
    assert.deepEqual(fn(...args), want, `${fn.name}(${args.map((a) => JSON.stringify(a)).join(', ')})`);
  }
}

test('bytes: decimal units, the shown number decides the unit', () => {
  table(bytes, [
    [[0], '0 B'], [[999], '999 B'], [[999.6], '1.0 kB'], [[1000], '1.0 kB'],
    [[99949], '99.9 kB'], [[99950], '100 kB'], [[512e6], '512 MB'],
    [[999499], '999 kB'], [[999500], '1.0 MB'], [[999950], '1.0 MB'], [[123456789], '123 MB'],
    [[48.2e9], '48.2 GB'], [[9.95e12], '10.0 TB'], [[999.95e15], '1,000 PB'], [[5e18], '5,000 PB'],
    [[2 ** 64 - 1], '18,447 PB'],
    [[-1], ''], [[NaN], ''], [[Infinity], ''], [[undefined], ''], [[null], ''], [['12'], ''],
  ]);
});

test('rate: kbit, Mbit and Gbit by the rounded value', () => {
  table(rate, [
    [[200], '1 kbit/s'], [[999499], '999 kbit/s'], [[999500], '1 Mbit/s'], [[940e6], '940 Mbit/s'],
    // Rounding to whole Mbit/s decides the step up, exactly as at the kbit/s edge.
    [[999499999], '999 Mbit/s'], [[999500000], '1.0 Gbit/s'],
    [[9.2e9], '9.2 Gbit/s'], [[9949999999], '9.9 Gbit/s'], [[9.95e9], '10 Gbit/s'], [[12.4e9], '12 Gbit/s'],
    [[1.5e12], '1,500 Gbit/s'],
    [[0], ''], [[-5], ''], [[NaN], ''], [[undefined], ''],
  ]);
});

test('timeLeft: minutes rounded, hours and minutes from an hour', () => {
  const mb = 1e6; // 1 MB at 8 Mbit/s takes one second
  table(timeLeft, [
    [[59 * mb, 0, 8e6], 'less than a minute left'],
    [[89 * mb, 0, 8e6], '1 min left'],
    [[90 * mb, 0, 8e6], '2 min left'],
    [[3570 * mb, 0, 8e6], '1 h left'],
    [[3660 * mb, 0, 8e6], '1 h 1 min left'],
    [[4000 * mb, 400 * mb, 8e6], '1 h left'],
    [[0, 0, 8e6], ''], [[undefined, 0, 8e6], ''], [[10 * mb, 0, 0], ''], [[10 * mb, 0, -1], ''],
    [[10 * mb, 10 * mb, 8e6], ''], [[10 * mb, 11 * mb, 8e6], ''],
  ]);
});

test('took: rounded time with its average rate', () => {
  table(took, [
    [[0.5, 1e6], ''], [[10, 0], ''], [[undefined, 5], ''],
    [[1, 125e6], 'Took 1 s · 1.0 Gbit/s average'],
    [[59.6, 1e6], 'Took 1 min · 134 kbit/s average'],
    [[65, 65 * 117.5e6], 'Took 1 min 5 s · 940 Mbit/s average'],
    [[3599.4, 1e9], 'Took 59 min 59 s · 2 Mbit/s average'],
    [[7200, 1e9], 'Took 2 h · 1 Mbit/s average'],
    [[7260, 1e9], 'Took 2 h 1 min · 1 Mbit/s average'],
  ]);
});

test('percent and amount', () => {
  table(percent, [
    [[100, 99, false], 99], [[100, 100, false], 99], [[100, 150, false], 99], [[1000, 999, false], 99],
    [[100, 0, true], 100], [[0, 50, false], 0], [[undefined, 50, false], 0], [[100, 42.9, false], 42],
    [[100, -5, false], 0],
  ]);
  table(amount, [
    [[48.2e9, 12.3e9], '12.3 GB of 48.2 GB'], [[0, 12.3e9], '12.3 GB'], [[undefined, 500], '500 B'],
  ]);
});

test('baseName: either separator, empty parts dropped', () => {
  table(baseName, [
    [['C:\\Users\\me\\file.txt'], 'file.txt'], [['/a/b/'], 'b'], [['name'], 'name'],
    [['a/b\\c'], 'c'], [['/'], '/'], [[''], ''], [[undefined], ''],
  ]);
});

test('parseLimit: numbers with an optional unit', () => {
  table(parseLimit, [
    [['1.5 G'], 1500], [['500 mbit/s'], 500], [['500'], 500], [[' 2gbit '], 2000], [['3 GBIT/S'], 3000],
    [['1.4'], 1], [['2.5m'], 3], [['1000 g'], LIMIT_MAX_MBPS],
    [[''], 0], [['off'], 0], [['OFF'], 0], [['0'], 0], [[undefined], 0],
    [['0.5'], null], [['2000000'], null], [['1001 g'], null], [['00'], null], [['-5'], null],
    [['1e3'], null], [['.5'], null], [['5.'], null], [['5 kbit'], null], [['5 m m'], null], [['fast'], null],
  ]);
});

test('limitText and limitParts round-trip the field', () => {
  table(limitText, [[[0], ''], [[undefined], ''], [[2000], '2 Gbit/s'], [[1500], '1500 Mbit/s']]);
  table(limitParts, [
    [[0], { on: false, amount: '', unit: 'mbit' }],
    [[null], { on: false, amount: '', unit: 'mbit' }],
    [[2000], { on: true, amount: '2', unit: 'gbit' }],
    [[1500], { on: true, amount: '1500', unit: 'mbit' }],
  ]);
  for (const mbps of [1, 999, 1000, 1500, 25000, LIMIT_MAX_MBPS]) {
    assert.equal(parseLimit(limitText(mbps)), mbps);
    const p = limitParts(mbps);
    assert.deepEqual(limitFromParts(p.on, p.amount, p.unit), { mbps });
  }
});

test('limitFromParts: exact values or the sentence that says what is wrong', () => {
  const err = (error) => ({ error });
  table(limitFromParts, [
    [[false, 'rubbish', 'gbit'], { mbps: 0 }],
    [[true, '1.5', 'gbit'], { mbps: 1500 }],
    [[true, ' 500 ', 'mbit'], { mbps: 500 }],
    [[true, '007', 'mbit'], { mbps: 7 }],
    [[true, '0.001', 'gbit'], { mbps: 1 }],
    [[true, '1000', 'gbit'], { mbps: LIMIT_MAX_MBPS }],
    [[true, '', 'mbit'], err('Enter a speed.')],
    [[true, '  ', 'mbit'], err('Enter a speed.')],
    [[true, '-5', 'mbit'], err('Enter a number, like 500.')],
    [[true, '5 Mbit/s', 'mbit'], err('Enter a number, like 500.')],
    [[true, '1e3', 'mbit'], err('Enter a number, like 500.')],
    [[true, '00.0', 'mbit'], err('Enter a speed above 0.')],
    [[true, '0', 'gbit'], err('Enter a speed above 0.')],
    [[true, '0.0005', 'gbit'], err('Enter at least 1 Mbit/s.')],
    [[true, '0.5', 'mbit'], err('Enter at least 1 Mbit/s.')],
    [[true, '1.25', 'mbit'], err('Enter a whole number of Mbit/s.')],
    [[true, '1.0005', 'gbit'], err('Enter a whole number of Mbit/s.')],
    [[true, '1001', 'gbit'], err('Enter at most 1000 Gbit/s.')],
    [[true, '1000001', 'mbit'], err('Enter at most 1000 Gbit/s.')],
    // Far beyond exact floating-point range: still refused, never rounded into range.
    [[true, '99999999999999999999999', 'mbit'], err('Enter at most 1000 Gbit/s.')],
  ]);
});
