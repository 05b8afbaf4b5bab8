// The page formats numbers and dates in the computer's locale; the tables are
// written for American English in New York time (a zone with clock changes).
// Run them with LANG=en_US.UTF-8 and TZ=America/New_York, as CTest and
// `npm test` do.
import assert from 'node:assert/strict';

export const LOCALE = 'en-US';
export const TIME_ZONE = 'America/New_York';

const options = new Intl.DateTimeFormat().resolvedOptions();
assert.equal(options.locale, LOCALE, 'run the page tests with LANG=en_US.UTF-8');
assert.equal(options.timeZone, TIME_ZONE, `run the page tests with TZ=${TIME_ZONE}`);
