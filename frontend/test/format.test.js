import { test } from 'node:test';
import assert from 'node:assert/strict';
import { formatAgo, formatBytes, formatCount } from '../src/lib/format.js';

test('formatCount groups digits and never shows NaN', () => {
  const cases = [
    [0, '0'],
    [1234567, '1,234,567'],
    ['42', '42'],
    [undefined, '0'],
    [null, '0'],
    [Number.NaN, '0'],
    [Infinity, '0'],
    ['many', '0'],
  ];
  for (const [n, text] of cases) assert.equal(formatCount(n), text, String(n));
});

test('formatBytes chooses the unit before rounding', () => {
  const cases = [
    [0, '0 B'],
    [999, '999 B'],
    [1000, '1.0 KB'],
    [1500, '1.5 KB'],
    [99949, '99.9 KB'],
    [99990, '100.0 KB'],
    [100000, '100 KB'],
    [123456, '123 KB'],
    [999950, '1000 KB'],
    [1e6, '1.0 MB'],
    [2.5e12, '2.5 TB'],
    [1.5e15, '1500 TB'],
  ];
  for (const [bytes, text] of cases) assert.equal(formatBytes(bytes), text, `${bytes} bytes`);
});

test('formatAgo rounds to whole seconds, then drops fractions of the unit', () => {
  const now = 1_700_000_000_000;
  const cases = [
    [null, 'never'],
    [now + 60_000, 'just now'],
    [now - 59_400, 'just now'],
    [now - 59_600, '1 min ago'],
    [now - 3_599_000, '59 min ago'],
    [now - 3_600_000, '1 hr ago'],
    [now - 86_399_000, '23 hr ago'],
    [now - 86_400_000, '1 d ago'],
    [now - 9 * 86_400_000, '9 d ago'],
  ];
  for (const [t, text] of cases) assert.equal(formatAgo(t, now), text, `t=${t}`);
});
