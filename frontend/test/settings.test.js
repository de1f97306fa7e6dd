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

test('a list added to a category that is off says so, in the toast and on its row', async () => {
  const { addedListToast, listOffNote } = await import('../src/lib/settings.js');
  const list = (fields) => ({ id: 9, url: 'https://example.test/l.txt', category: 'gambling', enabled: true, updatedAt: 0, error: null, ...fields });
  const cases = [
    // added row, toast, error toast
    [list({ updatedAt: 1 }), 'Added the list to Gambling sites', undefined],
    [null, 'Added the list to Gambling sites', undefined],
    [list({ error: 'Could not download the list: HTTP status 404' }), 'Added the list to Gambling sites, but it couldn’t be downloaded. The list’s server has no list at this address (HTTP 404)', true],
    [list({ enabled: false }), 'Added the list to Gambling sites, which is off. It downloads when you turn Gambling sites on under What to block', undefined],
  ];
  for (const [added, text, error] of cases) assert.deepEqual(addedListToast('Gambling sites', added), { text, ...(error ? { error } : {}) });

  assert.equal(listOffNote(list({ enabled: false })), 'Off, so not downloaded yet. It downloads when Gambling sites is turned on');
  assert.equal(listOffNote(list({ enabled: false, category: 'other' })), 'Off, so not downloaded yet. It downloads when Ads and trackers is turned on');
  assert.equal(listOffNote(list({ enabled: true })), null, 'on: it downloads');
  assert.equal(listOffNote(list({ enabled: false, updatedAt: 5 })), null, 'downloaded before: the group says Off');
  assert.equal(listOffNote(list({ enabled: false, error: 'HTTP 404' })), null, 'the error says more');
  assert.equal(listOffNote(list({ enabled: false, builtIn: true })), null, 'a built-in list waits for its category');
});

test('a list’s download error is said in the user’s words', async () => {
  const { listErrorText } = await import('../src/lib/settings.js');
  const cases = [
    ['Could not download the list: Could not resolve host: lists.example', 'The list’s address could not be reached. Check the address, or try again when you’re online'],
    ['Could not download the list: Failed to connect to 127.0.0.1 port 9: Connection refused', 'The list’s server could not be reached. Try again later'],
    ['Could not download the list: Operation timed out after 30000 milliseconds', 'The list’s server took too long to answer. Try again later'],
    ['Could not download the list: SSL certificate problem: self-signed certificate', 'The list’s server couldn’t prove who it is, so nothing was downloaded'],
    ['Download interrupted: Recv failure: Connection reset by peer', 'The download broke off. Try again later'],
    ['Could not download the list: Empty reply from server', 'The download broke off. Try again later'],
    ['Could not download the list: HTTP status 404', 'The list’s server has no list at this address (HTTP 404)'],
    ['Could not download the list: HTTP status 410', 'The list’s server has no list at this address (HTTP 410)'],
    ['Could not download the list: HTTP status 503', 'The list’s server refused the download (HTTP 503)'],
    ['The list is larger than the 100 MB limit', 'The list is larger than the 100 MB limit'],
    [null, ''],
  ];
  for (const [raw, text] of cases) assert.equal(listErrorText(raw), text, raw);
});

test('an enabled category whose lists never loaded says it blocks nothing', async () => {
  const { categoryProblem, CATEGORIES } = await import('../src/lib/settings.js');
  const ads = CATEGORIES[0];
  const row = (fields) => ({ id: 1, category: 'ads', enabled: true, domains: 0, updatedAt: 0, error: '', ...fields });
  const cases = [
    [[row({ error: 'Could not resolve host: x' })], false, { text: 'Its lists couldn’t be downloaded, so nothing in it is blocked yet. Brelvane tries again later', error: true }],
    [[row({})], false, { text: 'Its lists haven’t downloaded yet, so nothing in it is blocked yet', error: false }],
    [[row({ error: 'x' })], true, { text: 'Downloading its lists. Nothing in it is blocked until one arrives', error: false }],
    [[row({ error: 'x' }), row({ id: 2, domains: 40 })], false, null],
    [[row({ enabled: false, error: 'x' })], false, null],
  ];
  for (const [lists, refreshing, expected] of cases) assert.deepEqual(categoryProblem(ads, lists, refreshing), expected);
});
