// How numbers, byte counts and times read everywhere in the interface.

let countFormat = null;

// An absent or unreadable count reads 0, never "NaN".
export function formatCount(n) {
  countFormat ??= new Intl.NumberFormat();
  const value = Number(n);
  return countFormat.format(Number.isFinite(value) ? value : 0);
}

// "0 sites", "1 site", "1,200 sites".
export function formatSites(n) {
  const value = Number(n);
  return `${formatCount(value)} ${value === 1 ? 'site' : 'sites'}`;
}

const BYTE_UNITS = ['KB', 'MB', 'GB', 'TB'];

// Steps of 1000. The unit is chosen before rounding, so 999,950 bytes read "1000 KB".
export function formatBytes(n) {
  const bytes = Number(n) || 0;
  if (bytes < 1000) return `${bytes} B`;
  let value = bytes / 1000;
  let unit = 0;
  while (value >= 1000 && unit < BYTE_UNITS.length - 1) {
    value /= 1000;
    unit++;
  }
  const shown = value >= 100 ? String(Math.round(value)) : value.toFixed(1);
  return `${shown} ${BYTE_UNITS[unit]}`;
}

export function formatAgo(t, now = Date.now()) {
  if (t === null || t === undefined) return 'never';
  const s = Math.max(0, Math.round((now - t) / 1000));
  if (s < 60) return 'just now';
  if (s < 3600) return `${Math.floor(s / 60)} min ago`;
  if (s < 86400) return `${Math.floor(s / 3600)} hr ago`;
  return `${Math.floor(s / 86400)} d ago`;
}

export function formatClock(t, withSeconds = false) {
  const options = { hour: 'numeric', minute: '2-digit' };
  if (withSeconds) options.second = '2-digit';
  return new Date(t).toLocaleTimeString([], options);
}

export function formatWeekday(t) {
  return new Date(t).toLocaleDateString([], { weekday: 'short' });
}

export function reducedMotion() {
  return Boolean(globalThis.matchMedia?.('(prefers-reduced-motion: reduce)').matches);
}

export const TIME_RANGES = [
  { hours: 1, label: '1 hour', phrase: 'in the last hour' },
  { hours: 24, label: '24 hours', phrase: 'in the last 24 hours' },
  { hours: 168, label: '7 days', phrase: 'in the last 7 days' },
];

export function rangePhrase(hours) {
  return TIME_RANGES.find((r) => r.hours === hours)?.phrase ?? '';
}

// "1 site", "3 sites".
export function plural(n, one, many) {
  return n === 1 ? one : many;
}
