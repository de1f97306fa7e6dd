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
  const [update, requests, apps] = alertGroups(alerts);
  assert.deepEqual(
    [update.kind, requests.kind, apps.kind],
    ['update', 'request', 'new_app'],
    'updates first, the other kinds in the order they first appear',
  );
  assert.equal(requests.alerts.length, 31);
  assert.deepEqual(
    requests.shown.map((a) => a.id),
    [4, 100, 99],
    'the summary first, then the newest rows',
  );
  assert.equal(requests.folded, 31 - SHOWN_PER_KIND);
  assert.equal(apps.folded, 0);

  const opened = alertGroups(alerts, new Set(['request']))[1];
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

test('security and updates lead, each kind with its hour\u2019s summary first', () => {
  const device = (id) => ({ id, kind: 'new_device', domain: null, title: 'A new device joined your network' });
  const alerts = [
    ...Array.from({ length: 10 }, (_, i) => device(200 - i)),
    { id: 150, kind: 'new_device', domain: null, title: '12 more new devices joined your network this hour' },
    ...Array.from({ length: 10 }, (_, i) => request(100 - i)),
    { id: 60, kind: 'update', domain: null, title: 'Brelvane 0.5.0 is ready to install' },
    { id: 50, kind: 'security', domain: 'scam.example', title: 'Brelvane stopped a known scam or malware site: scam.example' },
    { id: 40, kind: 'security', domain: null, title: '170 more scam or malware sites stopped this hour' },
  ];
  const groups = alertGroups(alerts);
  assert.deepEqual(
    groups.map((g) => g.kind),
    ['security', 'update', 'new_device', 'request'],
  );
  assert.deepEqual(
    groups.map((g) => g.shown[0].id),
    [40, 60, 150, 100],
    'the summary of security and of new devices shows first',
  );
});
