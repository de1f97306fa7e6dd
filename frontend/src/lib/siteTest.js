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
        ticked: list.filter((hit) => !hit.blockedByYou).map((hit) => hit.domain),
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
