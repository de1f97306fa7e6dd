import { test } from 'node:test';
import assert from 'node:assert/strict';
import { emptyText, filterDomainRows, logFilter, logRowHasAction, logStatus } from '../src/lib/activity.js';

test('the status column of the query log', () => {
  const now = { state: 'pass' };
  const cases = [
    [{ action: 2, source: null, now }, { on: false, text: 'Home network' }, false],
    [{ action: 0, source: 'timeout', now }, { on: false, text: 'No answer', title: 'timeout' }, false],
    [{ action: 1, source: 'Your rule for example.com', now }, { on: true, text: 'Blocked by you' }, true],
    [{ action: 1, source: 'Ads', now }, { verdict: { state: 'blocked-by-list', source: 'Ads' }, title: 'Ads' }, true],
    [{ action: 1, source: null, now }, { verdict: { state: 'blocked-by-list', source: '' }, title: undefined }, true],
    [{ action: 0, source: null, now }, { verdict: { state: 'pass' }, title: undefined }, true],
    // Logged as blocked, allowed by a rule since: the logged status, the current verdict's action.
    [{ action: 1, source: 'Ads', now: { state: 'allowed', source: 'x.com' } }, { verdict: { state: 'blocked-by-list', source: 'Ads' }, title: 'Ads' }, true],
    [{ action: 0, source: '' }, { verdict: { state: 'pass' }, title: undefined }, false],
  ];
  for (const [row, status, hasAction] of cases) {
    assert.deepEqual(logStatus(row), status, JSON.stringify(row));
    assert.equal(logRowHasAction(row), hasAction, JSON.stringify(row));
  }
});

test('show filters', () => {
  const rows = [
    { domain: 'a', verdict: { state: 'blocked-by-list' } },
    { domain: 'b', verdict: { state: 'blocked-by-rule' } },
    { domain: 'c', verdict: { state: 'allowed' } },
    { domain: 'd', verdict: { state: 'pass' } },
  ];
  const names = (show) => filterDomainRows(rows, show).map((r) => r.domain).join('');
  assert.equal(names('all'), 'abcd');
  assert.equal(names('blocked'), 'ab');
  assert.equal(names('allowed'), 'cd');
  assert.deepEqual(logFilter('', '', 'all'), { search: '', client: '', limit: 200 });
  assert.equal(logFilter('x', '10.0.0.2', 'blocked').action, 1);
  assert.equal(logFilter('x', '10.0.0.2', 'allowed').action, 0);
});

test('an empty table says whether a search found nothing', () => {
  assert.equal(emptyText(''), 'Nothing here yet');
  assert.equal(emptyText('   '), 'Nothing here yet');
  assert.equal(emptyText(' zzqx '), 'No sites or companies match “zzqx”');
});
