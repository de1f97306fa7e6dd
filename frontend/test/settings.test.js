import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  categoryNote,
  listsLead,
  presentCategories,
  removeListText,
  shortListUrl,
  siteCount,
  splitUpstreams,
  CATEGORIES,
} from '../src/lib/settings.js';

const list = (fields) => ({ id: 1, name: 'x', url: '', enabled: true, domains: 0, updatedAt: null, error: null, category: 'ads', builtIn: false, ...fields });

test('shortListUrl keeps the host and the file', () => {
  const cases = [
    ['https://lists.example/a/b/list.txt', 'lists.example/…/list.txt'],
    ['https://lists.example/list.txt', 'lists.example/list.txt'],
    ['https://lists.example/a/b/hosts', 'lists.example/…/b/hosts'],
    ['https://lists.example/b/hosts', 'lists.example/b/hosts'],
    ['https://lists.example', 'lists.example'],
    ['http://lists.example:8080/', 'lists.example:8080'],
    ['not an address', 'not an address'],
  ];
  for (const [address, shown] of cases) assert.equal(shortListUrl(address), shown, address);
});

test('the DNS servers text splits at commas and white space, keeping empty ends', () => {
  assert.deepEqual(splitUpstreams('1.1.1.1, 9.9.9.9'), ['1.1.1.1', '9.9.9.9']);
  assert.deepEqual(splitUpstreams(' 1.1.1.1'), ['', '1.1.1.1']);
  assert.deepEqual(splitUpstreams('1.1.1.1,\n\t2606:4700::1111 ,'), ['1.1.1.1', '2606:4700::1111', '']);
});

test('categories: present in table order, unknown ones count as ads', () => {
  const lists = [list({ category: 'social' }), list({ category: 'weird' }), list({ category: 'security' })];
  assert.deepEqual(presentCategories(lists), ['ads', 'security', 'social']);
  assert.deepEqual(presentCategories([]), []);
});

test('a category note counts the sites of its enabled lists only', () => {
  const ads = CATEGORIES[0];
  assert.equal(categoryNote(ads, [list({ domains: 1200 }), list({ domains: 300, enabled: false })]), 'Ads, tracking and analytics. 1,200 sites');
  assert.equal(categoryNote(ads, [list({ domains: 0 })]), 'Ads, tracking and analytics');
  assert.equal(categoryNote(ads, [list({ domains: 50, enabled: false })]), 'Ads, tracking and analytics');
  assert.equal(categoryNote(ads, [list({ domains: 1 })]), 'Ads, tracking and analytics. 1 site');
});

test('a number of sites is singular only for one, and an absent one reads 0', () => {
  const cases = [
    [0, '0 sites'],
    [1, '1 site'],
    [2, '2 sites'],
    [1200, '1,200 sites'],
    ['1', '1 site'],
    [undefined, '0 sites'],
    [null, '0 sites'],
    [Number.NaN, '0 sites'],
    ['many', '0 sites'],
  ];
  for (const [n, shown] of cases) assert.equal(siteCount(n), shown, String(n));
});

test('lists lead: the latest update, or the rhythm before any', () => {
  const now = 10 * 86400000;
  assert.equal(listsLead([list({}), list({})], now), 'Where each category gets its sites. Lists update every 3 days');
  assert.equal(
    listsLead([list({ updatedAt: now - 7200000 }), list({ updatedAt: now - 86400000 })], now),
    'Where each category gets its sites. Updated 2 hr ago, then every 3 days',
  );
});

test('removing the only list of a category warns that the category disappears', () => {
  const social = list({ id: 7, category: 'social', builtIn: true });
  const lists = [list({ id: 1 }), list({ id: 2 }), social];
  assert.match(removeListText(social, lists), /^Brelvane stops using this list, and Social media disappears from What to block\. It isn’t added back/);
  assert.match(removeListText(lists[0], lists), /^Brelvane stops using this list\. It isn’t added back by itself/);
});
