import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createSiteTest, pickGroups, SITE_TEST_WINDOW_MS } from '../src/lib/siteTest.js';

// A fake clock whose timers run when advanced, and a fake backend that records its commands.
function harness({ hits = [], startAt = 1_000_000, failHits = false } = {}) {
  let now = startAt;
  let pending = [];
  const sent = [];
  const toasts = [];
  let closed = 0;
  let resolveStart = null;
  const api = {
    startSiteTest: () => {
      sent.push(['start_site_test']);
      return new Promise((resolve) => (resolveStart = () => resolve(now)));
    },
    resume: async () => sent.push(['resume']),
    siteTestHits: async (since) => {
      sent.push(['site_test_hits', since]);
      if (failHits) throw new Error('database is locked');
      return hits;
    },
    allowSites: async (domains) => sent.push(['allow_sites', domains]),
    setRule: async (domain, kind) => sent.push(['set_rule', domain, kind]),
  };
  const timers = {
    now: () => now,
    after: (ms, fn) => {
      const timer = { at: now + ms, fn };
      pending.push(timer);
      return () => (pending = pending.filter((t) => t !== timer));
    },
  };
  const test = createSiteTest(
    { api, timers, toast: (t) => toasts.push(t), reloadStatus: () => {}, bump: () => {}, close: () => closed++ },
    () => {},
  );
  const advance = (ms) => {
    const until = now + ms;
    for (;;) {
      const due = pending.filter((t) => t.at <= until).sort((a, b) => a.at - b.at)[0];
      if (!due) break;
      pending = pending.filter((t) => t !== due);
      now = due.at;
      due.fn();
    }
    now = until;
  };
  const started = async () => {
    const running = test.start();
    resolveStart();
    await running;
  };
  return { test, sent, toasts, advance, started, closedCount: () => closed, resolveStart: () => resolveStart() };
}

test('the countdown falls each second and then asks for the reload; the window ends after 3 minutes', async () => {
  const h = harness();
  await h.started();
  assert.equal(h.test.state.step, 'waiting');
  h.advance(9000);
  assert.equal(h.test.state.countdown, 1);
  h.advance(1000);
  assert.equal(h.test.state.step, 'reload');
  assert.equal(h.test.state.ended, false);
  h.advance(SITE_TEST_WINDOW_MS - 10000 - 1);
  assert.equal(h.test.state.ended, false);
  h.advance(1);
  assert.equal(h.test.state.ended, true);
  assert.deepEqual(h.sent, [['start_site_test']]);
});

test('cancelling during the countdown sends resume once and closes', async () => {
  const h = harness();
  await h.started();
  h.advance(3000);
  h.test.close();
  await Promise.resolve();
  h.advance(20000);
  assert.deepEqual(h.sent, [['start_site_test'], ['resume']]);
  assert.equal(h.closedCount(), 1);
});

test('closing while the test is still starting resumes once the start returns', async () => {
  const h = harness();
  const running = h.test.start();
  h.test.close();
  assert.deepEqual(h.sent, [['start_site_test']]);
  h.resolveStart();
  await running;
  assert.deepEqual(h.sent, [['start_site_test'], ['resume']]);
});

test('leaving the sheet by any path resumes a running test once, and sends nothing otherwise', async () => {
  const cases = [
    ['left during the countdown', async (h) => (await h.started(), h.advance(3000), h.test.leave()), 1],
    ['left while starting', async (h) => {
      const running = h.test.start();
      h.test.leave();
      h.resolveStart();
      await running;
    }, 1],
    ['left after Cancel test', async (h) => (await h.started(), h.test.close(), h.test.leave()), 1],
    ['left before starting', async (h) => h.test.leave(), 0],
    ['left after blocking came back', async (h) => (await h.started(), await h.test.stillFails(), h.test.leave()), 1],
  ];
  for (const [what, run, resumes] of cases) {
    const h = harness();
    await run(h);
    await Promise.resolve();
    h.advance(200000);
    assert.equal(h.sent.filter(([command]) => command === 'resume').length, resumes, what);
  }
});

test('it works: hits ticked except the ones blocked by the user; allow and undo', async () => {
  const hits = [
    { domain: 'cdn.shop.example', base: 'shop.example', company: null, blockedByYou: false },
    { domain: 'ads.tracker.example', base: 'tracker.example', company: null, blockedByYou: true },
  ];
  const h = harness({ hits });
  await h.started();
  h.advance(10000);
  await h.test.itWorked();
  assert.equal(h.test.state.step, 'pick');
  assert.deepEqual(h.test.state.ticked, ['cdn.shop.example']);
  h.test.toggle('ads.tracker.example');
  await h.test.allow();
  assert.equal(h.test.state.step, 'done');
  await h.test.undo();
  assert.deepEqual(h.sent.slice(1), [
    ['site_test_hits', 1_000_000],
    ['resume'],
    ['allow_sites', ['cdn.shop.example', 'ads.tracker.example']],
    ['set_rule', 'cdn.shop.example', null],
    ['set_rule', 'ads.tracker.example', 'block'],
  ]);
  assert.deepEqual(h.toasts, [{ text: 'Blocked them again' }]);
  assert.equal(h.closedCount(), 1);
});

test('no hits gives nothing to allow; still failing says it is not us; both resume', async () => {
  const quiet = harness();
  await quiet.started();
  await quiet.test.itWorked();
  assert.equal(quiet.test.state.step, 'nothing');
  assert.equal(quiet.sent.filter(([c]) => c === 'resume').length, 1);

  const broken = harness();
  await broken.started();
  await broken.test.stillFails();
  assert.equal(broken.test.state.step, 'notus');
  assert.deepEqual(broken.sent, [['start_site_test'], ['resume']]);
});

test('a failed hits request shows the error, resumes and closes', async () => {
  const h = harness({ failHits: true });
  await h.started();
  await h.test.itWorked();
  await Promise.resolve();
  assert.deepEqual(h.toasts, [{ text: 'database is locked', error: true }]);
  assert.equal(h.closedCount(), 1);
  assert.deepEqual(h.sent.at(-1), ['resume']);
});

test('a known scam or malware site starts unticked and can still be ticked', async () => {
  const hits = [
    { domain: 'cdn.shop.example', base: 'shop.example', company: null, blockedByYou: false, security: false },
    { domain: 'scam-login.example', base: 'scam-login.example', company: null, blockedByYou: false, security: true },
  ];
  const h = harness({ hits });
  await h.started();
  h.advance(10000);
  await h.test.itWorked();
  assert.deepEqual(h.test.state.ticked, ['cdn.shop.example'], 'only what no security list blocks');
  h.test.toggle('scam-login.example');
  await h.test.allow();
  assert.deepEqual(h.sent.at(-1), ['allow_sites', ['cdn.shop.example', 'scam-login.example']]);
});

test('the pick list groups one company’s names into one row, which ticks them all', async () => {
  const ad = { name: 'DoubleClick', owner: 'Google', purpose: 'Ads' };
  const hits = [
    { domain: 'a.doubleclick.example', base: 'doubleclick.example', company: ad, blockedByYou: false },
    { domain: 'shop-cdn.example', base: 'shop-cdn.example', company: null, blockedByYou: false },
    { domain: 'b.doubleclick.example', base: 'doubleclick.example', company: ad, blockedByYou: false },
    { domain: 'c.doubleclick.example', base: 'doubleclick.example', company: ad, blockedByYou: true },
  ];
  const groups = pickGroups(hits);
  assert.deepEqual(
    groups.map((g) => g.domains),
    [['a.doubleclick.example', 'b.doubleclick.example'], ['shop-cdn.example'], ['c.doubleclick.example']],
    'a name the user blocked stays apart from the ones a list blocks',
  );
  const h = harness({ hits });
  await h.started();
  h.advance(10000);
  await h.test.itWorked();
  h.test.toggleAll(groups[0].domains);
  assert.deepEqual(h.test.state.ticked, ['shop-cdn.example'], 'all ticked: the box unticks them all');
  h.test.toggleAll(groups[0].domains);
  h.test.toggleAll(groups[2].domains);
  assert.deepEqual(h.test.state.ticked, ['shop-cdn.example', 'a.doubleclick.example', 'b.doubleclick.example', 'c.doubleclick.example']);
});
