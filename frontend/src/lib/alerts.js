// Home's alerts, grouped so that a flood of one kind cannot bury the page: each kind shows its
// first few alerts and folds the rest under one line that shows them all or dismisses them all.

// How many alerts of one kind show while the kind is folded.
export const SHOWN_PER_KIND = 3;

// A summary of the alerts held back in an hour names no site; a kind's summaries come first.
function isSummary(alert) {
  return (alert.kind === 'request' || alert.kind === 'security') && !alert.domain;
}

// The groups in the order their kinds first appear: {kind, alerts (all of the kind, summaries
// first, the rest in the order received), shown (those on screen), folded (how many are not),
// foldable (whether the kind has enough alerts to fold, open or not)}.
// open: the kinds the user unfolded.
export function alertGroups(alerts, open = new Set()) {
  const byKind = new Map();
  for (const alert of alerts ?? []) {
    if (!byKind.has(alert.kind)) byKind.set(alert.kind, []);
    byKind.get(alert.kind).push(alert);
  }
  return [...byKind].map(([kind, list]) => {
    const ordered = [...list.filter(isSummary), ...list.filter((alert) => !isSummary(alert))];
    // Folding one alert away would save no room: the fold line takes its place.
    const foldable = ordered.length > SHOWN_PER_KIND + 1;
    const shown = foldable && !open.has(kind) ? ordered.slice(0, SHOWN_PER_KIND) : ordered;
    return { kind, alerts: ordered, shown, folded: ordered.length - shown.length, foldable };
  });
}
