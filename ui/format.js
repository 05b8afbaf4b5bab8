// Numbers into the words the window shows: sizes, rates, times, percentages and
// the speed-limit field. Pure: no document, no shell, no clock. Every function
// answers an empty text for a value it cannot show instead of throwing.

export const LIMIT_MAX_MBPS = 1000000;

const SIZE_UNITS = ['B', 'kB', 'MB', 'GB', 'TB', 'PB'];

// Numbers follow the locale of the page (the computer's), with its grouping.
const wholeFmt = new Intl.NumberFormat(undefined, { maximumFractionDigits: 0 });
const oneDecimalFmt = new Intl.NumberFormat(undefined, {
  minimumFractionDigits: 1,
  maximumFractionDigits: 1,
});

/** A whole number with the locale's thousands grouping ("1,204"). */
export function grouped(n) {
  return Number.isFinite(n) ? wholeFmt.format(n) : '';
}

// The number shown for n base units at 1000^k: whole bytes; for larger units
// one decimal, but whole from 100 up. Division by one exact power of ten keeps
// 9.95 from turning into 9.9499999.
function shownSize(n, k) {
  if (k === 0) return { value: Math.round(n), whole: true };
  const tenths = Math.round(n / 10 ** (3 * k - 1)) / 10;
  if (tenths >= 100) return { value: Math.round(n / 10 ** (3 * k)), whole: true };
  return { value: tenths, whole: false };
}

/** A size in bytes: "0 B", "1.0 kB", "48.2 GB", "512 MB". */
export function bytes(n) {
  if (typeof n !== 'number' || !Number.isFinite(n) || n < 0) return '';
  let k = 0;
  let shown = shownSize(n, 0);
  while (shown.value >= 1000 && k < SIZE_UNITS.length - 1) {
    k += 1;
    shown = shownSize(n, k);
  }
  const text = shown.whole ? wholeFmt.format(shown.value) : oneDecimalFmt.format(shown.value);
  return `${text} ${SIZE_UNITS[k]}`;
}

/** A rate in bits per second: "940 Mbit/s", "9.2 Gbit/s", "12 Gbit/s". */
export function rate(bps) {
  if (typeof bps !== 'number' || !Number.isFinite(bps) || bps <= 0) return '';
  if (Math.round(bps / 1e6) >= 1000) {
    const tenths = Math.round(bps / 1e8) / 10;
    if (tenths >= 10) return `${wholeFmt.format(Math.round(bps / 1e9))} Gbit/s`;
    return `${oneDecimalFmt.format(tenths)} Gbit/s`;
  }
  if (Math.round(bps / 1e3) >= 1000) return `${wholeFmt.format(Math.round(bps / 1e6))} Mbit/s`;
  return `${wholeFmt.format(Math.max(1, Math.round(bps / 1e3)))} kbit/s`;
}

/** About how long the rest of a transfer takes at the current rate. */
export function timeLeft(size, done, bps) {
  if (!(size > 0) || !(bps > 0) || !Number.isFinite(size) || !Number.isFinite(bps)) return '';
  const got = Number.isFinite(done) ? done : 0;
  if (got >= size) return '';
  const secs = ((size - got) * 8) / bps;
  if (secs < 60) return 'less than a minute left';
  const m = Math.round(secs / 60);
  if (m < 60) return `${grouped(m)} min left`;
  const h = Math.floor(m / 60);
  const r = m % 60;
  return r === 0 ? `${grouped(h)} h left` : `${grouped(h)} h ${r} min left`;
}

/** How long a finished transfer moved data, and its average rate. */
export function took(secs, movedBytes) {
  if (!(secs >= 1) || !(movedBytes > 0) || !Number.isFinite(secs)) return '';
  const s = Math.round(secs);
  const m = Math.floor(s / 60);
  const h = Math.floor(m / 60);
  let time;
  if (s < 60) time = `${s} s`;
  else if (m < 60) time = s % 60 === 0 ? `${m} min` : `${m} min ${s % 60} s`;
  else time = m % 60 === 0 ? `${grouped(h)} h` : `${grouped(h)} h ${m % 60} min`;
  const avg = rate((movedBytes * 8) / secs);
  return `Took ${time} · ${avg} average`;
}

/** A whole percent that reaches 100 only once the transfer is finished. */
export function percent(size, done, finished) {
  if (finished) return 100;
  if (!(size > 0) || !Number.isFinite(size)) return 0;
  const got = Number.isFinite(done) ? done : 0;
  return Math.max(0, Math.min(99, Math.floor((got / size) * 100)));
}

/** "12.3 GB of 48.2 GB", or the bytes alone when the size is not known. */
export function amount(size, done) {
  const got = bytes(done);
  if (!got) return '';
  return size > 0 && Number.isFinite(size) ? `${got} of ${bytes(size)}` : got;
}

/** The last part of a path with either kind of separator. */
export function baseName(p) {
  if (typeof p !== 'string' || p === '') return '';
  const parts = p.split(/[\\/]/).filter((part) => part !== '');
  return parts.length ? parts[parts.length - 1] : p;
}

const LIMIT_TEXT = /^(\d+(?:\.\d+)?)\s*(m|mbit\/s|mbit|g|gbit\/s|gbit)?$/;

/** A typed speed limit in whole Mbit/s; 0 for none; null when unreadable. */
export function parseLimit(text) {
  const t = String(text ?? '').trim().toLowerCase();
  if (t === '' || t === 'off' || t === '0') return 0;
  const m = LIMIT_TEXT.exec(t);
  if (!m) return null;
  let value = Number(m[1]);
  if (m[2] && m[2].startsWith('g')) value *= 1000;
  if (!Number.isFinite(value) || value < 1 || value > LIMIT_MAX_MBPS) return null;
  return Math.round(value);
}

/** A limit as it is typed back into the field. */
export function limitText(mbps) {
  if (!mbps) return '';
  return mbps % 1000 === 0 ? `${mbps / 1000} Gbit/s` : `${mbps} Mbit/s`;
}

/** The settings' speed control: switched on, the number, and its unit. */
export function limitParts(mbps) {
  if (!mbps) return { on: false, amount: '', unit: 'mbit' };
  if (mbps % 1000 === 0) return { on: true, amount: String(mbps / 1000), unit: 'gbit' };
  return { on: true, amount: String(mbps), unit: 'mbit' };
}

/**
 * The speed control back to Mbit/s: { mbps } or { error }. With the control on
 * an unusable amount is always an error, never "no limit".
 */
export function limitFromParts(on, amount, unit) {
  if (!on) return { mbps: 0 };
  const a = String(amount ?? '').trim();
  if (a === '') return { error: 'Enter a speed.' };
  if (!/^\d+(\.\d+)?$/.test(a)) return { error: 'Enter a number, like 500.' };
  if (/^0+(\.0+)?$/.test(a)) return { error: 'Enter a speed above 0.' };
  const gbit = unit === 'gbit';
  const [whole, fraction = ''] = a.split('.');
  const scale = (gbit ? 3 : 0) - fraction.length;
  if (scale < 0) {
    const value = Number(a) * (gbit ? 1000 : 1);
    return { error: value < 1 ? 'Enter at least 1 Mbit/s.' : 'Enter a whole number of Mbit/s.' };
  }
  // Exact integer arithmetic: a long run of digits must not round into range.
  const digits = (whole + fraction).replace(/^0+/, '') || '0';
  const mbps = BigInt(digits) * 10n ** BigInt(scale);
  if (mbps > BigInt(LIMIT_MAX_MBPS)) return { error: 'Enter at most 1000 Gbit/s.' };
  if (mbps < 1n) return { error: 'Enter at least 1 Mbit/s.' };
  const value = Number(mbps);
  if (parseLimit(`${a} ${gbit ? 'Gbit/s' : 'Mbit/s'}`) !== value) {
    return { error: 'Enter a number, like 500.' };
  }
  return { mbps: value };
}
