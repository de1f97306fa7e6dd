// usePoll(fetch, intervalMs, dependencies) → {data, error, reload}. The fetch used is always the
// one of the latest render; a change of the interval or a dependency loads again at once.
import { useCallback, useEffect, useRef, useState } from 'react';
import { createPoll } from '../lib/poll.js';

export function usePoll(fetch, intervalMs, dependencies = []) {
  const [state, setState] = useState({ data: null, error: null });
  const fetchRef = useRef(fetch);
  fetchRef.current = fetch;
  const pollRef = useRef(null);
  if (pollRef.current === null) {
    pollRef.current = createPoll(
      () => fetchRef.current(),
      (result) =>
        setState((previous) =>
          'error' in result
            ? { data: previous.data, error: result.error }
            : { data: result.data ?? null, error: null },
        ),
    );
  }

  useEffect(() => {
    const poll = pollRef.current;
    poll.start(intervalMs);
    return () => poll.dispose();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [intervalMs, ...dependencies]);

  const reload = useCallback(() => pollRef.current.load(), []);
  return { data: state.data, error: state.error, reload };
}
