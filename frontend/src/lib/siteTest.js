// The site test's steps, apart from the sheet that shows them, so the timers and the commands
// can be driven with a fake clock: blocking goes off for a short test, the user reloads the
// failing site, and the normally blocked names it used can then be allowed.
import { errorText } from './bridge.js';

export const SITE_TEST_COUNTDOWN = 10;
export const SITE_TEST_WINDOW_MS = 180000;

const realTimers = {
  now: () => Date.now(),
  after: (ms, fn) => {
    const id = setTimeout(fn, ms);
    return () => clearTimeout(id);
  },
};

// Which hits start ticked: not the ones the user blocked personally, and never a known scam or
// malware site (one that a security list blocks): allowing one of those by default would undo the
// protection the user most needs, so the user has to tick it knowingly.
export function tickedAtFirst(hit) {
  return !hit.blockedByYou && !hit.security;
}

// The pick list's rows: hits of one company (and the same kind of block) share one row, the way
// the company rankings group them, so 25 names of one ad network are one choice. Rows keep the
// order of their first hit.
export function pickGroups(hits) {
  const groups = [];
  const byKey = new Map();
  for (const hit of hits) {
    const key = hit.company?.name ? `${hit.company.name}|${Boolean(hit.blockedByYou)}|${Boolean(hit.security)}` : `=${hit.domain}`;
    let group = byKey.get(key);
    if (!group) {
      group = { key, hit, domains: [] };
      byKey.set(key, group);
      groups.push(group);
    }
    group.domains.push(hit.domain);
  }
  return groups;
}

// deps: api (startSiteTest, resume, siteTestHits, allowSites, setRule), toast, reloadStatus,
// bump, close, and optionally timers ({now, after(ms, fn) → cancel}). onChange gets each state.
export function createSiteTest(deps, onChange) {
  const timers = deps.timers ?? realTimers;
  let state = {
    step: 'intro',
    start: 0,
    countdown: SITE_TEST_COUNTDOWN,
    hits: [],
    ticked: [],
    allowed: [],
    ended: false,
    running: false,
  };
  let closed = false;
  let starting = false;
  let cancelTimer = null;

  const fail = (failure) => deps.toast({ text: errorText(failure), error: true });

  function set(patch) {
    state = { ...state, ...patch };
    schedule();
    if (!closed) onChange(state);
  }

  // One timer at a time: the countdown's next second, or the end of the test's window.
  function schedule() {
    cancelTimer?.();
    cancelTimer = null;
    if (closed) return;
    if (state.step === 'waiting') {
      cancelTimer = timers.after(1000, () => {
        const countdown = state.countdown - 1;
        set(countdown <= 0 ? { countdown: 0, step: 'reload' } : { countdown });
      });
    } else if (state.step === 'reload' && state.start && !state.ended) {
      const left = Math.max(0, state.start + SITE_TEST_WINDOW_MS - timers.now());
      cancelTimer = timers.after(left, () => set({ ended: true }));
    }
  }

  // Nothing more is shown; the test is stopped. A test still being started is stopped once its
  // start returns.
  function forget() {
    closed = true;
    cancelTimer?.();
    if (!starting) stopTest().catch(fail);
  }

  async function stopTest() {
    if (!state.running) return;
    state = { ...state, running: false };
    await deps.api.resume();
    deps.reloadStatus();
  }

  return {
    get state() {
      return state;
    },

    close() {
      forget();
      deps.close();
    },

    // The sheet went away by another path than its own buttons (the page under it was replaced):
    // a test that still runs, or is still being started, is stopped all the same.
    leave() {
      if (!closed) forget();
    },

    async start() {
      starting = true;
      let start;
      try {
        start = await deps.api.startSiteTest();
      } catch (failure) {
        fail(failure);
        return;
      } finally {
        starting = false;
      }
      state = { ...state, running: true };
      if (closed) {
        await stopTest().catch(fail);
        return;
      }
      set({ start: Number(start) || timers.now(), ended: false, countdown: SITE_TEST_COUNTDOWN, step: 'waiting' });
      deps.reloadStatus();
    },

    async itWorked() {
      set({ step: 'finding' });
      let hits;
      try {
        hits = await deps.api.siteTestHits(state.start);
      } catch (failure) {
        fail(failure);
        this.close();
        return;
      }
      await stopTest().catch(fail);
      const list = Array.isArray(hits) ? hits : [];
      set({
        hits: list,
        ticked: list.filter(tickedAtFirst).map((hit) => hit.domain),
        step: list.length > 0 ? 'pick' : 'nothing',
      });
    },

    async stillFails() {
      await stopTest().catch(fail);
      set({ step: 'notus' });
    },

    toggle(domain) {
      const ticked = state.ticked.includes(domain) ? state.ticked.filter((d) => d !== domain) : [...state.ticked, domain];
      set({ ticked });
    },

    // A group's box: ticks every name of the group, or unticks them all when all are ticked.
    toggleAll(domains) {
      const all = domains.every((d) => state.ticked.includes(d));
      const rest = state.ticked.filter((d) => !domains.includes(d));
      set({ ticked: all ? rest : [...rest, ...domains] });
    },

    async allow() {
      const names = state.ticked;
      try {
        await deps.api.allowSites(names);
      } catch (failure) {
        fail(failure);
        return;
      }
      deps.bump();
      set({ allowed: names, step: 'done' });
    },

    async undo() {
      const byYou = new Set(state.hits.filter((hit) => hit.blockedByYou).map((hit) => hit.domain));
      try {
        await Promise.all(state.allowed.map((name) => deps.api.setRule(name, byYou.has(name) ? 'block' : null)));
      } catch (failure) {
        fail(failure);
        return;
      }
      deps.bump();
      deps.toast({ text: 'Blocked them again' });
      closed = true;
      cancelTimer?.();
      deps.close();
    },

    // Done on the last step closes without sending anything.
    finish() {
      closed = true;
      cancelTimer?.();
      deps.close();
    },
  };
}

export { formatSites as sitesCount } from './format.js';
