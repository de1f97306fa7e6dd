import { test } from 'node:test';
import assert from 'node:assert/strict';
import { diskFullWords, railStatus, stillConnectedSentence, welcomeCanOpen } from '../src/lib/status.js';

const status = (listening, active, busy, pausedUntil = null) => ({
  listening,
  pausedUntil,
  protection: { supported: true, enabled: active, active, busy, error: null },
});

test('the rail status line and its dot', () => {
  assert.deepEqual(railStatus(null), { text: '', on: false });
  const cases = [
    [status(true, true, true), 'Starting', true],
    [status(false, false, true), 'Starting', false],
    [status(true, true, false, 1_700_000_000_000), 'Paused', false],
    [status(true, true, false), 'Protected', true],
    [status(true, false, false), 'Not protected', false],
    [status(false, true, false), 'Not protected', false],
    [status(false, false, false, 1_700_000_000_000), 'Not protected', false],
  ];
  for (const [s, text, on] of cases) assert.deepEqual(railStatus(s), { text, on }, text);
});

test('the welcome sheet waits until start-up protection is known', () => {
  const cases = [
    [null, false],
    [status(true, false, true), false],
    [status(true, true, false), true],
    [status(true, false, false), true],
    [status(false, false, false), true],
  ];
  for (const [s, open] of cases) assert.equal(welcomeCanOpen(s), open, JSON.stringify(s));
});

test('the still-connected sentence counts apps and hosts', () => {
  assert.equal(
    stillConnectedSentence([{ app: 'Mail', host: 'ads.example.com' }]),
    'Mail connected to ads.example.com before it was blocked, so it may keep working. Quit and reopen Mail to block it.',
  );
  assert.equal(
    stillConnectedSentence([
      { app: 'Mail', host: 'ads.example.com' },
      { app: 'Notes', host: 'ads.example.com' },
    ]),
    '2 apps connected to ads.example.com before it was blocked, so it may keep working. Quit and reopen those apps to block it.',
  );
  assert.equal(
    stillConnectedSentence([
      { app: 'Mail', host: 'a.com' },
      { app: 'Mail', host: 'b.com' },
      { app: 'Mail', host: 'a.com' },
    ]),
    'Mail connected to 2 blocked sites before it was blocked, so it may keep working. Quit and reopen Mail to block it.',
  );
});

test('a status that keeps failing says Brelvane isn’t running, then recovers', async () => {
  const { GONE_AFTER_MS, goneWords, nextReach, REACHABLE } = await import('../src/lib/status.js');
  let reach = REACHABLE;
  const t0 = 1_000_000;
  reach = nextReach(reach, { ok: false, reach: 'stopped' }, t0);
  assert.equal(reach.gone, null, 'one failure is not announced');
  reach = nextReach(reach, { ok: false, reach: 'stopped' }, t0 + GONE_AFTER_MS - 1);
  assert.equal(reach.gone, null);
  reach = nextReach(reach, { ok: false }, t0 + GONE_AFTER_MS);
  assert.equal(reach.gone, 'stopped', 'a failure without a reason counts as stopped');
  assert.deepEqual(railStatus(status(true, true, false), reach.gone), { text: 'Not running', on: false });
  reach = nextReach(reach, { ok: false, reach: 'refused' }, t0 + GONE_AFTER_MS + 1000);
  assert.equal(reach.gone, 'refused', 'the latest reason counts, from the first failure on');
  assert.equal(railStatus(status(true, true, false), reach.gone).text, 'Not connected');
  reach = nextReach(reach, { ok: true }, t0 + GONE_AFTER_MS + 2000);
  assert.deepEqual(reach, REACHABLE);
  assert.deepEqual(railStatus(status(true, true, false), reach.gone), { text: 'Protected', on: true });

  for (const gone of ['stopped', 'refused']) {
    const words = goneWords(gone);
    for (const text of Object.values(words)) assert.ok(!/'/.test(text) && !/Protected|protected/.test(text), text);
  }
  assert.equal(goneWords('stopped').headline, 'Brelvane isn’t running');
});

test('a full disk is said in plain words, and only while writes fail', () => {
  for (const diskFull of [null, undefined, { full: false }]) assert.equal(diskFullWords(diskFull), null);
  const words = diskFullWords({ full: true, file: '/home/sam/.config/app.brelvane.desktop/brelvane.db', error: 'database or disk is full' });
  assert.match(words.text, /disk is full, so Brelvane can’t save new activity/);
  assert.match(words.text, /Free some space/);
  assert.match(words.text, /nothing needs doing in Brelvane/);
  assert.doesNotMatch(words.text, /database or disk is full/, 'SQLite’s words stay out of it');
  assert.equal(words.file, '/home/sam/.config/app.brelvane.desktop/brelvane.db');
  assert.equal(diskFullWords({ full: true, file: 42 }).file, '', 'a file that is not a text is left out');
});

test('a history that cannot be kept is said in the program’s words, after a full disk', () => {
  const crowded = { crowded: true, file: '/d/brelvane.db', text: 'The history cannot be kept: …' };
  assert.deepEqual(diskFullWords(null, crowded), { text: 'The history cannot be kept: …', file: '/d/brelvane.db' });
  assert.match(diskFullWords({ full: true }, crowded).text, /disk is full/, 'a full disk says more');
  for (const none of [null, { crowded: false, text: 'x' }, { crowded: true, text: '' }, { crowded: true, text: 7 }]) {
    assert.equal(diskFullWords(null, none), null);
  }
});
