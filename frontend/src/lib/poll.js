// Repeated loading of one piece of data. Only the newest load may land: a load overtaken by a
// newer one is ignored, whatever its outcome. A timed tick is skipped while the document is
// hidden, and also while an earlier load of the same poll still runs, so a backend slower than the
// interval never piles up calls; a load asked for directly (start, reload, the document becoming
// visible) always runs.
import { errorText } from './bridge.js';

// The browser's timers and visibility; tests pass their own.
export const browserEnv = {
  setInterval: (fn, ms) => globalThis.setInterval(fn, ms),
  clearInterval: (id) => globalThis.clearInterval(id),
  hidden: () => globalThis.document?.visibilityState === 'hidden',
  onVisible: (fn) => {
    const listener = () => {
      if (globalThis.document.visibilityState === 'visible') fn();
    };
    globalThis.document.addEventListener('visibilitychange', listener);
    return () => globalThis.document.removeEventListener('visibilitychange', listener);
  },
};

// fetch: returns a promise of the data. onResult receives {data} or {error: text}.
export function createPoll(fetch, onResult, env = browserEnv) {
  let newest = 0;
  let running = 0;
  let stopTimer = null;

  async function load() {
    const mine = ++newest;
    running++;
    try {
      const data = await fetch();
      if (mine === newest) onResult({ data });
    } catch (failure) {
      if (mine === newest) onResult({ error: errorText(failure) });
    } finally {
      running--;
    }
  }

  function stop() {
    if (stopTimer) stopTimer();
    stopTimer = null;
  }

  function start(intervalMs) {
    stop();
    load();
    if (!intervalMs) return;
    const id = env.setInterval(() => {
      if (env.hidden() || running > 0) return;
      load();
    }, intervalMs);
    const offVisible = env.onVisible(() => load());
    stopTimer = () => {
      env.clearInterval(id);
      offVisible();
    };
  }

  // Ends the timer and lets no load that is still running land.
  function dispose() {
    stop();
    newest++;
  }

  return { load, start, stop, dispose };
}
