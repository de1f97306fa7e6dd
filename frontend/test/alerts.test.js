import { test } from 'node:test';
import assert from 'node:assert/strict';
import { alertGroups, SHOWN_PER_KIND } from '../src/lib/alerts.js';

const request = (id, domain = `site${id}.example`) => ({ id, kind: 'request', domain });

test('a flood of one kind folds behind its summary; other kinds keep their place', () => {
  const alerts = [
    ...Array.from({ length: 30 }, (_, i) => request(100 - i)),
    { id: 5, kind: 'new_app', domain: '' },
    { id: 4, kind: 'request', domain: null }, // the hour's summary, older than the rows
    { id: 3, kind: 'update', domain: '' },
  ];
  const [requests, apps, update] = alertGroups(alerts);
  assert.deepEqual(
    [requests.kind, apps.kind, update.kind],
    ['request', 'new_app', 'update'],
    'kinds in the order they first appear',
  );
  assert.equal(requests.alerts.length, 31);
  assert.deepEqual(
    requests.shown.map((a) => a.id),
    [4, 100, 99],
    'the summary first, then the newest rows',
  );
  assert.equal(requests.folded, 31 - SHOWN_PER_KIND);
  assert.equal(apps.folded, 0);

  const opened = alertGroups(alerts, new Set(['request']))[0];
  assert.equal(opened.shown.length, 31);
  assert.equal(opened.folded, 0);
  assert.equal(opened.foldable, true, 'an unfolded kind keeps its line to fold it again');
});

test('a kind folds only when that saves rows', () => {
  for (const [count, folded] of [
    [0, null],
    [SHOWN_PER_KIND, 0],
    [SHOWN_PER_KIND + 1, 0],
    [SHOWN_PER_KIND + 2, 2],
  ]) {
    const groups = alertGroups(Array.from({ length: count }, (_, i) => request(i)));
    assert.equal(groups[0]?.folded ?? null, folded, `${count} alerts`);
  }
  assert.deepEqual(alertGroups(undefined), []);
});
