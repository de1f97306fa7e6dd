import { test } from 'node:test';
import assert from 'node:assert/strict';
import { homeBanner, meshHeights, nothingToBlockNotice, overviewSentence, tooltipAnchor, weekSentences } from '../src/lib/home.js';

const clock = () => '14:05';
const status = (fields = {}, protection = {}) => ({
  listening: true,
  bindError: null,
  pausedUntil: null,
  ...fields,
  protection: { supported: true, enabled: true, active: true, busy: false, error: null, ...protection },
});

test('the banner takes the first case that applies', () => {
  const cases = [
    [null, '', null, null],
    [status({ listening: false, bindError: 'Port 53 is in use' }, { busy: true }), 'Brelvane can’t start', 'Port 53 is in use', null],
    [status({ listening: false }), 'Brelvane can’t start', 'Restart Brelvane to try again.', null],
    [status({ listening: false }, { busy: true }), 'Brelvane can’t start', 'Restart Brelvane to try again.', null],
    [status({ listening: null }, { busy: true }), 'Starting Brelvane', null, null],
    [status({}, { busy: true, active: false }), 'Setting up protection', 'Approve the request if your computer asks for permission', null],
    [status({}, { active: false }), 'This Mac isn’t protected', 'Brelvane isn’t blocking ads and trackers on this Mac', 'enable'],
    [status({}, { active: false, supported: false }), 'This Mac isn’t protected', 'Brelvane isn’t blocking ads and trackers on this Mac', null],
    [status({}, { active: false, error: 'Brelvane needs permission' }), 'This Mac isn’t protected', 'Brelvane needs permission', 'enable'],
    [status({ pausedUntil: 1_700_000_000_000 }), 'Protection is paused', 'Blocking starts again at 14:05', 'resume'],
    [status(), 'This Mac is protected', null, 'protected'],
  ];
  for (const [s, headline, lead, action] of cases) {
    assert.deepEqual(homeBanner(s, 'Mac', clock), { headline, lead, action }, headline);
  }
});

test('the overview sentence counts blocks, and security blocks only beside them', () => {
  const phrase = 'in the last 24 hours';
  assert.equal(overviewSentence(null, phrase), null);
  assert.equal(
    overviewSentence({ blocked: 1234, securityBlocked: 2 }, phrase),
    '1,234 ads and trackers blocked in the last 24 hours, including 2 scam or malware attempts',
  );
  assert.equal(overviewSentence({ blocked: 5, securityBlocked: 0 }, phrase), '5 ads and trackers blocked in the last 24 hours');
  assert.equal(
    overviewSentence({ blocked: 0, securityBlocked: 4 }, phrase),
    'Use the web as usual. Blocked ads and trackers will show up here',
  );
});

test('the week sentences and their plurals', () => {
  const week = {
    total: 1000,
    blocked: 250,
    securitySites: 1,
    topCompanies: [{ name: 'Google', count: 90, sites: 3 }],
    busiestApp: { app: 'Safari', sent: 1500, received: 2_000_000 },
    countries: 1,
  };
  assert.deepEqual(weekSentences(week), [
    { text: 'Brelvane blocked 250 of 1,000 requests, mostly from Google.' },
    { text: 'It stopped 1 known scam or malware site.' },
    { text: 'Safari was your busiest app, sending 1.5 KB and receiving 2.0 MB.' },
    { text: 'Your data reached servers in 1 country.', seeWhere: true },
  ]);
  assert.deepEqual(
    weekSentences({ ...week, securitySites: 3, countries: 4, topCompanies: [], busiestApp: null }).map((l) => l.text),
    ['Brelvane blocked 250 of 1,000 requests.', 'It stopped 3 known scam or malware sites.', 'Your data reached servers in 4 countries.'],
  );
  assert.deepEqual(weekSentences({ ...week, securitySites: 0, countries: 0, busiestApp: null }).length, 1);
});

test('mesh heights: every query shows a dot, every block a blocked dot', () => {
  const bucket = (allowed, blocked) => ({ ts: 0, allowed, blocked });
  assert.deepEqual(meshHeights([bucket(1, 0), bucket(10_000, 0)]), [
    { h: 1, b: 0 },
    { h: 12, b: 0 },
  ]);
  // 100 queries with 1 blocked beside a busiest bucket of 240: 5 dots, 1 of them blocked.
  assert.deepEqual(meshHeights([bucket(99, 1), bucket(240, 0)])[0], { h: 5, b: 1 });
  assert.deepEqual(meshHeights([bucket(0, 0), bucket(0, 12), bucket(6, 6), bucket(11, 1)]), [
    { h: 0, b: 0 },
    { h: 12, b: 12 },
    { h: 12, b: 6 },
    { h: 12, b: 1 },
  ]);
  assert.deepEqual(meshHeights([bucket(0, 0)]), [{ h: 0, b: 0 }]);
});

test('the tooltip anchors by column', () => {
  const anchors = Array.from({ length: 8 }, (_, i) => tooltipAnchor(i, 8));
  assert.deepEqual(anchors, ['left', 'left', 'center', 'center', 'center', 'center', 'right', 'right']);
  assert.equal(tooltipAnchor(11, 48), 'left');
  assert.equal(tooltipAnchor(12, 48), 'center');
  assert.equal(tooltipAnchor(35, 48), 'center');
  assert.equal(tooltipAnchor(36, 48), 'right');
});

test('with no list loaded, Home says nothing is blocked until one arrives', () => {
  const on = { listening: true, protection: { active: true }, blocklistDomains: 0, listsRefreshing: false };
  assert.match(nothingToBlockNotice(on), /^No block list has downloaded yet, so no site is blocked/);
  assert.match(nothingToBlockNotice({ ...on, listsRefreshing: true }), /^Downloading the block lists/);
  assert.equal(nothingToBlockNotice({ ...on, blocklistDomains: 1 }), null, 'one list is enough');
  assert.equal(nothingToBlockNotice({ ...on, protection: { active: false } }), null, 'off: the banner speaks');
  assert.equal(nothingToBlockNotice({ ...on, listening: false }), null);
  assert.equal(nothingToBlockNotice(null), null);
});

test('week sentences group the digits of their counts', () => {
  const lines = weekSentences({ total: 2_000_000, blocked: 1_114_000, securitySites: 1234, countries: 1000, topCompanies: [] });
  assert.equal(lines[0].text, 'Brelvane blocked 1,114,000 of 2,000,000 requests.');
  assert.equal(lines[1].text, 'It stopped 1,234 known scam or malware sites.');
  assert.equal(lines[2].text, 'Your data reached servers in 1,000 countries.');
});
