// Home's alerts, grouped so that a flood of one kind cannot bury the page: each kind shows its
// first few alerts and folds the rest under one line that shows them all or dismisses them all.

// How many alerts of one kind show while the kind is folded.
export const SHOWN_PER_KIND = 3;

// A summary of the alerts held back in an hour names no site; new-device alerts name none at
// all, so theirs is told by its title, which counts the hour. A kind's summaries come first.
function isSummary(alert) {
  if (alert.kind === 'new_device') return / this hour$/.test(alert.title ?? '');
  return (alert.kind === 'request' || alert.kind === 'security') && !alert.domain;
}

// Scam sites and updates lead, whatever else floods the hour; the other kinds keep their order.
function kindRank(kind) {
  return kind === 'security' ? 0 : kind === 'update' ? 1 : 2;
}

// The groups, security and updates first, the rest in the order their kinds first appear: {kind,
// alerts (all of the kind, summaries first, the rest in the order received), shown (those on
// screen), folded (how many are not), foldable (whether the kind has enough alerts to fold, open
// or not)}.
// open: the kinds the user unfolded.
export function alertGroups(alerts, open = new Set()) {
  const byKind = new Map();
  for (const alert of alerts ?? []) {
    if (!byKind.has(alert.kind)) byKind.set(alert.kind, []);
    byKind.get(alert.kind).push(alert);
  }
  const kinds = [...byKind].sort(([a], [b]) => kindRank(a) - kindRank(b));
  return kinds.map(([kind, list]) => {
    const ordered = [...list.filter(isSummary), ...list.filter((alert) => !isSummary(alert))];
    // Folding one alert away would save no room: the fold line takes its place.
    const foldable = ordered.length > SHOWN_PER_KIND + 1;
    const shown = foldable && !open.has(kind) ? ordered.slice(0, SHOWN_PER_KIND) : ordered;
    return { kind, alerts: ordered, shown, folded: ordered.length - shown.length, foldable };
  });
}
