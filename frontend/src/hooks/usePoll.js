// usePoll(fetch, intervalMs, reloadKey) → {data, error, reload}. fetch keeps its identity while
// what it loads stays the same: a module function, or one memoised with useCallback, whose
// dependency list the hooks rules check in the caller. A new fetch, a change of the interval or a
// change of reloadKey (a counter or other plain value) loads again at once.
import { useCallback, useContext, useEffect, useRef, useState } from 'react';
import { AppContext } from '../context.js';
import { createPoll } from '../lib/poll.js';

export function usePoll(fetch, intervalMs, reloadKey) {
  const [state, setState] = useState({ data: null, error: null });
  const pollRef = useRef(null);

  // reloadKey is read by no code here: its change alone restarts the poll.
  useEffect(() => {
    const poll = createPoll(fetch, (result) =>
      setState((previous) =>
        'error' in result ? { data: previous.data, error: result.error } : { data: result.data ?? null, error: null },
      ),
    );
    pollRef.current = poll;
    poll.start(intervalMs);
    return () => {
      poll.dispose();
      if (pollRef.current === poll) pollRef.current = null;
    };
  }, [fetch, intervalMs, reloadKey]);

  const reload = useCallback(() => pollRef.current?.load(), []);
  // While the program cannot be reached, the page's one notice says so; a "Could not load…" line
  // of every poll beside it would say the same thing again.
  const { gone } = useContext(AppContext);
  return { data: state.data, error: gone ? null : state.error, reload };
}
