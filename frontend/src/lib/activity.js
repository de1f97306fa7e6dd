// The Activity page's row logic: the show filter of the most frequent names and the status and
// action of each query-log row.
import { isBlockedState } from './verdict.js';

export function filterDomainRows(rows, show) {
  if (show === 'blocked') return rows.filter((row) => isBlockedState(row.verdict?.state));
  if (show === 'allowed') return rows.filter((row) => !isBlockedState(row.verdict?.state));
  return rows;
}

// The query-log filter for the show setting: action 1 for blocked, 0 for allowed, none for all.
export function logFilter(search, device, show) {
  const filter = { search, client: device, limit: 200 };
  if (show === 'blocked') filter.action = 1;
  if (show === 'allowed') filter.action = 0;
  return filter;
}

// The logged status of a row: {on, text, title} for the fixed cases, else {verdict, title} for
// a VerdictLabel.
export function logStatus(row) {
  const source = row.source ?? '';
  if (row.action === 2) return { on: false, text: 'Home network' };
  if (row.action === 0 && source) return { on: false, text: 'No answer', title: source };
  if (row.action === 1 && source.startsWith('Your rule')) return { on: true, text: 'Blocked by you' };
  if (row.action === 1) return { verdict: { state: 'blocked-by-list', source }, title: source || undefined };
  return { verdict: { state: 'pass' }, title: source || undefined };
}

// Home-network names, failed lookups and rows without a current verdict offer no rule action.
export function logRowHasAction(row) {
  if (row.action === 2) return false;
  if (row.action === 0 && row.source) return false;
  return Boolean(row.now);
}

// The line shown when no row is left: a search that found nothing says so, rather than suggesting
// that nothing has happened yet.
export function emptyText(search) {
  const text = (search ?? '').trim();
  return text === '' ? 'Nothing here yet' : `No sites or companies match “${text}”`;
}
