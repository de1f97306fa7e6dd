import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createPoll } from '../src/lib/poll.js';

// A manual clock and visibility for one poll.
function fakeEnv() {
  const env = {
    timers: new Map(),
    next: 1,
    isHidden: false,
    visible: new Set(),
    setInterval(fn, ms) {
      const id = env.next++;
      env.timers.set(id, { fn, ms });
      return id;
    },
    clearInterval(id) {
      env.timers.delete(id);
    },
    hidden: () => env.isHidden,
    onVisible(fn) {
      env.visible.add(fn);
      return () => env.visible.delete(fn);
    },
    tick() {
      for (const { fn } of [...env.timers.values()]) fn();
    },
    show() {
      env.isHidden = false;
      for (const fn of [...env.visible]) fn();
    },
  };
  return env;
}

// Fetches that the test answers by hand, in any order.
function fakeFetches() {
  const pending = [];
  const fetch = () =>
    new Promise((resolve, reject) => {
      pending.push({ resolve, reject });
    });
  return { fetch, pending };
}

const settle = () => new Promise((resolve) => setImmediate(resolve));

test('only the newest load lands, whatever the order of replies', async () => {
  const env = fakeEnv();
  const { fetch, pending } = fakeFetches();
  const results = [];
  const poll = createPoll(fetch, (r) => results.push(r), env);
  poll.start(0);
  poll.load();
  assert.equal(pending.length, 2);
  pending[1].resolve('new');
  await settle();
  pending[0].resolve('old');
  await settle();
  assert.deepEqual(results, [{ data: 'new' }]);

  // An overtaken failure is ignored too; the newest failure lands as text.
  poll.load();
  poll.load();
  pending[2].reject(new Error('slow failure'));
  pending[3].reject(new Error('store is busy'));
  await settle();
  assert.deepEqual(results.at(-1), { error: 'store is busy' });
  assert.equal(results.length, 2);
});

test('timed ticks skip while hidden or while a load runs; becoming visible loads', async () => {
  const env = fakeEnv();
  const { fetch, pending } = fakeFetches();
  const poll = createPoll(fetch, () => {}, env);
  poll.start(3000);
  assert.equal(pending.length, 1);
  env.tick(); // the first load has not answered: no pile-up
  assert.equal(pending.length, 1);
  pending[0].resolve(1);
  await settle();
  env.tick();
  assert.equal(pending.length, 2);
  pending[1].resolve(2);
  await settle();
  env.isHidden = true;
  env.tick();
  assert.equal(pending.length, 2);
  env.show();
  assert.equal(pending.length, 3);
  pending[2].resolve(3);
  await settle();

  // A new start (a dependency changed) replaces the timer; dispose ends it and drops late replies.
  poll.start(3000);
  assert.equal(env.timers.size, 1);
  const results = [];
  const second = createPoll(fetch, (r) => results.push(r), env);
  second.start(5000);
  second.dispose();
  pending.at(-1).resolve('late');
  await settle();
  assert.deepEqual(results, []);
  assert.equal(env.timers.size, 1);
});

test('a failed load never stops the timed loads', async () => {
  const env = fakeEnv();
  const { fetch, pending } = fakeFetches();
  const results = [];
  const poll = createPoll(fetch, (r) => results.push(r), env);
  poll.start(2000);
  pending[0].resolve('first');
  await settle();

  // A timed load fails: the last data stays, the failure's text shows, and the next tick loads.
  env.tick();
  assert.equal(pending.length, 2);
  pending[1].reject(new Error('backend is gone'));
  await settle();
  assert.deepEqual(results, [{ data: 'first' }, { error: 'backend is gone' }]);
  env.tick();
  assert.equal(pending.length, 3, 'a new load starts after the failure');

  // So does a fetch that throws before it returns a promise, and a failure that is no Error.
  const throwing = createPoll(
    () => {
      throw 'no bridge';
    },
    (r) => results.push(r),
    env,
  );
  throwing.start(2000);
  await settle();
  assert.deepEqual(results.at(-1), { error: 'no bridge' });
  env.tick();
  await settle();
  assert.equal(results.filter((r) => r.error === 'no bridge').length, 2, 'the thrown failure does not stop the ticks');
  throwing.dispose();

  let calls = 0;
  const counted = createPoll(
    () => {
      calls++;
      return Promise.reject(new Error(`failure ${calls}`));
    },
    (r) => results.push(r),
    env,
  );
  counted.start(2000);
  for (let i = 0; i < 3; i++) {
    await settle();
    env.tick();
  }
  await settle();
  assert.equal(calls, 4, 'every tick after a failure loads again');
  assert.deepEqual(results.at(-1), { error: 'failure 4' });
});
